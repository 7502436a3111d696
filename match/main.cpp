// qk-match: the local stand-in for the contest's match platform.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "match/options.h"
#include "match/outputs.h"
#include "match/replay_folder.h"
#include "os/platform_side.h"
#include "protocol/unicode.h"

namespace {

// One recording: its line (or JSON) and its status. A folder: a line for each
// recording and a total; the status is the worst of theirs.
int runReplay(const qk::MatchCommand& command) {
    std::error_code error;
    const bool folder = std::filesystem::is_directory(command.replay, error);
    if (folder && (!command.options.traceFile.empty() || !command.options.recordFile.empty())) {
        std::fprintf(stderr, "qk-match: --trace and --record take one replay, not a folder of them\n");
        return 2;
    }
    const qk::SessionSettings settings = qk::sessionSettingsOf(command.options);
    const std::vector<qk::ReplayReport> reports =
        folder ? qk::replayFolder(settings, command.replay)
               : std::vector<qk::ReplayReport>{qk::replayRecording(settings, command.replay)};
    if (folder && reports.empty()) {
        std::fprintf(stderr, "qk-match: no recording in %s\n", command.replay.c_str());
        return 2;
    }
    int status = 0;
    std::int64_t matching = 0, compared = 0;
    for (const qk::ReplayReport& report : reports) {
        status = std::max(status, qk::replayExitStatus(report));
        matching += report.commandsMatching;
        compared += report.commandsCompared;
        if (!command.json) std::printf("%s\n", qk::replayLine(report).c_str());
    }
    if (command.json) {
        std::fputs(qk::replayJsonText(reports).c_str(), stdout);
    } else if (folder) {
        std::printf("total: %zu recordings, %" PRId64 " of %" PRId64 " commands match\n", reports.size(), matching,
                    compared);
    }
    return status;
}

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
    if (!command.replay.empty()) return runReplay(command);
    // Opened first, so that a page that cannot be written stops the match before it starts.
    std::ofstream page;
    if (!command.options.reportFile.empty()) {
        page.open(command.options.reportFile, std::ios::binary);
        if (!page) {
            std::fprintf(stderr, "qk-match: cannot write the report %s: %s\n", command.options.reportFile.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    const qk::MatchReport report = qk::runMatch(command.options);
    if (page.is_open()) page << qk::htmlReport(command.options, report);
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
