// qk-match: the local stand-in for the contest's match platform.
#include <cstdio>
#include <string_view>
#include <vector>

#include "match/options.h"
#include "os/platform_side.h"
#include "protocol/unicode.h"

namespace {

int runMatchCommand(const std::vector<std::u16string>& arguments) {
    const qk::MatchCommand command = qk::parseMatchCommand(arguments, qk::os::standardErrorIsTerminal());
    if (command.help) {
        std::fputs(qk::matchUsage().c_str(), stdout);
        return 0;
    }
    if (!command.error.empty()) {
        std::fprintf(stderr, "qk-match: %s\n", command.error.c_str());
        return 2;
    }
    qk::os::cleanUpOnInterrupt();
    const qk::MatchReport report = qk::runMatch(command.options);
    if (command.json) {
        std::fputs(qk::jsonText(command.options, report).c_str(), stdout);
    } else if (!report.failure.empty()) {
        std::fprintf(stderr, "qk-match: %s\n", report.failure.c_str());
    } else {
        std::fputs(qk::summaryText(command.options, report).c_str(), stdout);
    }
    return qk::matchExitStatus(report);
}

}  // namespace

#if defined(_WIN32)

int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view argument{argv[i]};
        arguments.emplace_back(argument.begin(), argument.end());
    }
    return runMatchCommand(arguments);
}

#else

int main(int argc, char** argv) {
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(qk::utf8ToUtf16Escaped(argv[i]));
    return runMatchCommand(arguments);
}

#endif
