// Which rules a printf-style function of this program follows, for the
// compiler's format checks: [[gnu::format(QK_PRINTF_RULES, 1, 2)]].
//
// On Windows the C runtime's own printf follows Microsoft's rules, but a
// mingw build of C++ links the C99 formatting in its place (%zu, %lld, %ls
// as everywhere else), and says so in __MINGW_PRINTF_FORMAT. Checking the
// Microsoft rules there warns about correct lines and lets mistakes by.
#pragma once

#include <cstdio>

#if defined(__MINGW_PRINTF_FORMAT)
#define QK_PRINTF_RULES __MINGW_PRINTF_FORMAT
#else
#define QK_PRINTF_RULES printf
#endif
