# The win32 thread model: the shipped client starts its one thread with
# CreateThread itself, and this model's C++ runtime needs no pthreads layer,
# which would bring in system calls the client never makes. Everything is
# linked statically, so no runtime DLL ships.
set(CMAKE_C_COMPILER ${QK_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${QK_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${QK_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
