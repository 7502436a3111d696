# The team's texts become u"" literals that compile, warnings as errors,
# to exactly the UTF-16 units the text holds, whatever it holds: quote,
# backslash, a control character, a letter past ASCII, a character past
# the Basic Multilingual Plane (two units), and an unpaired right-to-left
# override, which the compiler refuses when it stands raw in a source.
# Run as: cmake -DCOMPILER=... -DWORK=folder -P team_literal_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/utf16-literal.cmake)

string(ASCII 226 128 174 right_to_left_override)
string(ASCII 9 tab)
# Each case: the text, then its UTF-16 units.
set(texts "\"Zo\\ë\"" "ünter${right_to_left_override}" "a${tab}b" "🦉 Eule")
set(units "0x22,0x5A,0x6F,0x5C,0xEB,0x22" "0xFC,0x6E,0x74,0x65,0x72,0x202E" "0x61,0x09,0x62"
          "0xD83E,0xDD89,0x20,0x45,0x75,0x6C,0x65")

set(source "#include <string_view>\n")
set(index 0)
foreach(text IN LISTS texts)
  list(GET units ${index} expected)
  qk_utf16_literal(CASE_${index} "${text}" literal)
  string(APPEND source
    "constexpr char16_t expected${index}[] = {${expected}};\n"
    "static_assert(std::u16string_view{u\"${literal}\"} == "
    "std::u16string_view{expected${index}, sizeof expected${index} / sizeof(char16_t)}, \"case ${index}\");\n")
  math(EXPR index "${index} + 1")
endforeach()
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/team_literals.cpp "${source}")
execute_process(COMMAND ${COMPILER} -std=c++20 -Wall -Werror -fsyntax-only ${WORK}/team_literals.cpp
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the literals do not compile to the texts' units:\n${errors}")
endif()

# A text that is not UTF-8 stops the configuration, naming its setting.
string(ASCII 255 not_utf8)
file(WRITE ${WORK}/not_utf8.cmake
  "include(${CMAKE_CURRENT_LIST_DIR}/../cmake/utf16-literal.cmake)\n"
  "qk_utf16_literal(QK_USER_NAME \"a${not_utf8}\" literal)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -P ${WORK}/not_utf8.cmake RESULT_VARIABLE status ERROR_VARIABLE errors)
if(status EQUAL 0 OR NOT errors MATCHES "QK_USER_NAME is not UTF-8 text")
  message(FATAL_ERROR "a text that is not UTF-8 was taken: ${errors}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "every literal compiles to its text's units")
