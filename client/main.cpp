// The program's entry. Windows hands over the command line as UTF-16, POSIX
// systems as bytes; both become one CommandLine here, once.
//
// The client's own setup runs before the strategy's static initialisers:
// a constructor of this file's, at the first priority a program may take,
// comes before every initialiser of the default priority, so that the pipe
// is opened and the platform's 'E' and its going are obeyed while a long
// one of the strategy's runs. An initialiser that orders itself before it
// (a priority of the strategy's own, or a library's) still runs first; the
// C and C++ runtime's own must, since the setup allocates and reads the
// environment. Where the compiler orders none (MSVC), main makes the setup.
#include <cstdlib>
#include <string_view>

#include "client/client.h"
#include "text/unicode.h"

#if defined(__SANITIZE_THREAD__)
// The client ends with its threads wherever they stand, on purpose, and
// joins none: a thread that finished before the end, unjoined, is no leak.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace {

#if defined(_WIN32)

static_assert(sizeof(wchar_t) == sizeof(char16_t));

qk::CommandLine commandLineOf(int argc, wchar_t** argv) {
    qk::CommandLine commandLine{argc > 1 ? static_cast<std::size_t>(argc - 1) : 0, {}};
    if (argc > 1) {
        const std::wstring_view argument{argv[1]};
        commandLine.launchArgument.assign(argument.begin(), argument.end());
    }
    return commandLine;
}

#if defined(__GNUC__)
// The C runtime has parsed the command line for wmain before any constructor runs.
__attribute__((constructor(101))) void setUpBeforeTheStrategy() {
    qk::setUpBeforeTheStrategy(commandLineOf(__argc, __wargv));
}
#endif

#else

qk::CommandLine commandLineOf(int argc, char** argv) {
    qk::CommandLine commandLine{argc > 1 ? static_cast<std::size_t>(argc - 1) : 0, {}};
    if (argc > 1) commandLine.launchArgument = qk::utf8ToUtf16Escaped(argv[1]);
    return commandLine;
}

// The C library hands each constructor the arguments main gets.
__attribute__((constructor(101))) void setUpBeforeTheStrategy(int argc, char** argv, char**) {
    qk::setUpBeforeTheStrategy(commandLineOf(argc, argv));
}

#endif

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) { return qk::runClient(commandLineOf(argc, argv)); }
#else
int main(int argc, char** argv) { return qk::runClient(commandLineOf(argc, argv)); }
#endif
