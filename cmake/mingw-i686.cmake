# 32-bit Windows, cross-built with mingw-w64: the program that ships.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QK_MINGW_TRIPLE i686-w64-mingw32)
# Binary64 arithmetic in SSE2, as the 64-bit and Linux builds do it: the x87
# unit's 80-bit intermediates would round a strategy's reals otherwise than
# the Linux build of the same strategy, so a match's recording would not
# replay the same there. Every machine the contest runs on has SSE2.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
