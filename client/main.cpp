// The program's entry. Windows hands over the command line as UTF-16, POSIX
// systems as bytes; both become one CommandLine here, once.
#include <string_view>

#include "client/client.h"
#include "text/unicode.h"

#if defined(__SANITIZE_THREAD__)
// The client ends with its threads wherever they stand, on purpose, and
// joins none: a thread that finished before the end, unjoined, is no leak.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

#if defined(_WIN32)

static_assert(sizeof(wchar_t) == sizeof(char16_t));

int wmain(int argc, wchar_t** argv) {
    qk::CommandLine commandLine{argc > 1 ? static_cast<std::size_t>(argc - 1) : 0, {}};
    if (argc > 1) {
        const std::wstring_view argument{argv[1]};
        commandLine.launchArgument.assign(argument.begin(), argument.end());
    }
    return qk::runClient(commandLine);
}

#else

int main(int argc, char** argv) {
    qk::CommandLine commandLine{argc > 1 ? static_cast<std::size_t>(argc - 1) : 0, {}};
    if (argc > 1) commandLine.launchArgument = qk::utf8ToUtf16Escaped(argv[1]);
    return qk::runClient(commandLine);
}

#endif
