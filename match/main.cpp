// qk-match: the local stand-in for the contest's match platform.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "match/options.h"
#include "match/engine/engine.h"
#include "match/outputs/outputs.h"
#include "os/platform_side.h"
#include "text/unicode.h"

namespace {

// Begun first, so that a page that cannot be written stops the run before
// it starts. Returns why it cannot be written, or nothing.
std::string beginPage(const std::string& path, qk::OutputFile& page) {
    if (path.empty()) return {};
    return page.begin(path, "the report");
}

// A page that could not be written whole is the run's output failure,
// unless an earlier output failed first.
void writePage(qk::OutputFile& page, const std::string& html, std::string& outputFailure) {
    page.write(html);
    if (std::string failure = page.finish(); !failure.empty() && outputFailure.empty()) {
        outputFailure = std::move(failure);
    }
}

// Whether the file would stand in the folder, whether or not either exists yet.
bool inFolder(const std::string& file, const std::string& folder) {
    std::error_code error;
    const auto resolved = [&](const std::filesystem::path& path) {
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error).lexically_normal();
    };
    return resolved(std::filesystem::path{file}.parent_path().empty()
                        ? "."
                        : std::filesystem::path{file}.parent_path()) == resolved(folder);
}

// The recorded match as the recording tells it, whatever the replay did (a
// client that never connected, a fault found on the way), beside the
// replay's comparison. A recording read only in part is drawn to the fault;
// one that cannot be opened draws empty, with the replay's reason.
std::string recordingPageOf(const qk::ReplayReport& report) {
    qk::RecordedMatch measured;
    (void)qk::measureRecordingFile(report.recording, measured);  // its reason is the replay's, in the report
    return qk::recordingPage(report.recording, measured, &report);
}

// One recording: its line (or JSON) and its status. A folder: a line for each
// recording and a total; the status is the worst of theirs.
int runReplay(const qk::MatchCommand& command) {
    std::error_code error;
    const bool folder = std::filesystem::is_directory(command.replay, error);
    const qk::MatchOptions& options = command.options;
    if (folder && (!options.session.traceFile.empty() || !options.session.recordFile.empty() || command.stateToShow)) {
        std::fprintf(stderr, "qk-match: --trace, --record and --state take one replay, not a folder of them\n");
        return 2;
    }
    if (folder && !options.reportFile.empty() && inFolder(options.reportFile, command.replay)) {
        std::fprintf(stderr,
                     "qk-match: --report names a file in the folder replayed, where it would be taken for a "
                     "recording: name one outside it\n");
        return 2;
    }
    qk::OutputFile page;
    if (const std::string failure = beginPage(options.reportFile, page); !failure.empty()) {
        std::fprintf(stderr, "qk-match: %s\n", failure.c_str());
        return 2;
    }
    const qk::SessionSettings settings = options.session;
    if (folder && !qk::replaysCanRunSideBySide(settings)) {
        std::fprintf(stderr,
                     "qk-match: the client is not given exactly one argument, so the replays would share one "
                     "pipe: they run one at a time\n");
    }
    std::vector<qk::ReplayReport> reports =
        folder ? qk::replayFolder(settings, command.replay, options.progress, command.pace, command.exact)
               : std::vector<qk::ReplayReport>{qk::replayRecording(settings, command.replay, options.progress,
                                                                   command.pace, command.stateToShow, command.exact)};
    if (const auto interrupt = qk::os::interruption(); interrupt && folder) {
        std::fprintf(stderr, "qk-match: interrupted by %s: the replays begun are reported, the rest never ran\n",
                     interrupt->name);
        if (reports.empty()) return interrupt->exitStatus;
    }
    if (folder && reports.empty()) {
        std::fprintf(stderr, "qk-match: no recording in %s\n", command.replay.c_str());
        return 2;
    }
    int status = 0;
    if (page && folder) {
        std::string failure;
        writePage(page, qk::replayIndexPage(command.replay, reports), failure);
        if (!failure.empty()) {
            std::fprintf(stderr, "qk-match: %s\n", failure.c_str());
            status = 2;
        }
    } else if (page) {
        qk::ReplayReport& report = reports.front();
        writePage(page, recordingPageOf(report), report.outputFailure);
    }
    std::int64_t matching = 0, compared = 0, close = 0;
    for (const qk::ReplayReport& report : reports) {
        status = std::max(status, qk::replayExitStatus(report));
        matching += report.commandsMatching;
        compared += report.commandsCompared;
        close += report.commandsClose;
        if (!command.json) std::printf("%s\n%s", qk::replayLine(report).c_str(), qk::shownStateText(report).c_str());
    }
    if (command.json) {
        std::fputs(qk::replayJsonText(reports).c_str(), stdout);
    } else if (folder) {
        std::printf(
            "total: %zu recordings, %" PRId64 " of %" PRId64 " commands match%s\n", reports.size(), matching, compared,
            close > 0 ? (", " + std::to_string(close) + " more differ only in a real's last bits").c_str() : "");
    }
    return status;
}

int runMatchCommand(const std::vector<std::u16string>& arguments) {
    const qk::MatchCommand command = qk::parseMatchCommand(arguments, qk::os::standardErrorIsTerminal());
    if (command.help) {
        std::fputs(qk::matchUsage().c_str(), stdout);
        return 0;
    }
    if (!command.refusal.empty()) {
        std::fprintf(stderr, "qk-match: %s\n", command.refusal.c_str());
        return 2;
    }
    qk::os::cleanUpOnInterrupt();
    if (!command.replay.empty()) return runReplay(command);
    qk::OutputFile page;
    if (const std::string failure = beginPage(command.options.reportFile, page); !failure.empty()) {
        std::fprintf(stderr, "qk-match: %s\n", failure.c_str());
        return 2;
    }
    qk::MatchReport report = qk::runMatch(command.options);
    if (page) writePage(page, qk::htmlReport(command.options, report), report.outputFailure);
    if (command.json) {
        std::fputs(qk::jsonText(command.options, report).c_str(), stdout);
    } else if (!report.failure.empty() && report.interruption) {
        std::fprintf(stderr, "qk-match: interrupted by %s before the match began\n", report.interruption->name);
    } else if (!report.failure.empty()) {
        std::fprintf(stderr, "qk-match: %s\n", report.failure.c_str());
    } else {
        std::fputs(qk::summaryText(command.options, report).c_str(), stdout);
        if (!report.outputFailure.empty()) std::fprintf(stderr, "qk-match: %s\n", report.outputFailure.c_str());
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
