#include "match/engine/replay_folder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "match/engine/client_output.h"
#include "os/platform_side.h"
#include "protocol/recording.h"
#include "text/unicode.h"

namespace qk {
namespace {

// Workers take the next recording until none is left.
struct FolderWork {
    const SessionSettings& settings;
    const std::vector<std::string>& paths;
    std::vector<ReplayReport>& reports;
    ReplayPace pace;
    bool exact = false;
    bool progress = false;  // the folder's line is on the terminal: the clients' lines go through files
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
};

// False for a file whose first bytes are not a recording's (a page, a
// note): one that cannot be read, or is no file, goes on to its replay,
// which names it as not replayed and says why.
bool mayBeARecording(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return true;
    std::ifstream file{path, std::ios::binary};
    if (!file) return true;
    std::array<char, recordingMagic.size()> start{};
    file.read(start.data(), static_cast<std::streamsize>(start.size()));
    const auto got = static_cast<std::size_t>(file.gcount());
    return std::equal(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(got), recordingMagic.begin());
}

void replayWorker(void* context) {
    auto& work = *static_cast<FolderWork*>(context);
    for (std::size_t index = work.next++; index < work.paths.size() && !os::interruption(); index = work.next++) {
        SessionSettings settings = settingsForReplay(work.settings, index);
        settings.clientLinesThroughFile = work.progress;
        if (!mayBeARecording(work.paths[index])) {
            work.reports[index].recording = work.paths[index];
            work.reports[index].passedOver = true;
            ++work.finished;
            continue;
        }
        work.reports[index] = replayRecording(settings, work.paths[index], false, work.pace, std::nullopt, work.exact);
        ++work.finished;
    }
}

// On standard error, as a match's progress line.
void showProgress(const FolderWork& work, bool last) {
    char line[120];
    std::snprintf(line, sizeof line, "\r  replayed %zu of %zu recordings   %s", work.finished.load(), work.paths.size(),
                  last ? "\n" : "");
    showOnStandardError(line);
}

// Every entry of the folder, in the order of their names. One that cannot
// be read as a recording (a folder, a pipe, a looping link, a file this user
// may not read) goes no further than its replay's opening, which names it as
// not replayed and says why; the others are replayed all the same. Returns
// why the folder itself could not be read through, or nothing.
std::string recordingsIn(const std::string& folder, std::vector<std::string>& paths) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry{folder, error}, end; !error && entry != end;
         entry.increment(error)) {
        paths.push_back(entry->path().string());
    }
    std::ranges::sort(paths);
    if (!error) return {};
    return "cannot read the folder " + escapedForDisplay(utf8ToUtf16Escaped(folder)) + ": " + error.message();
}

}  // namespace

// The block is named from the argument up to its first '-', so the replay's
// mark goes in before that '-': a mark at the end would leave every replay's
// block the same.
SessionSettings settingsForReplay(const SessionSettings& settings, std::size_t index) {
    SessionSettings own = settings;
    if (own.client.arguments.empty()) return own;
    std::u16string& argument = own.client.arguments[0];
    const std::size_t blockPartEnd = std::min(argument.find(u'-'), argument.size());
    argument.insert(blockPartEnd, utf8ToUtf16Escaped("r" + std::to_string(index)));
    return own;
}

bool replaysCanRunSideBySide(const SessionSettings& settings) { return settings.client.arguments.size() == 1; }

std::vector<ReplayReport> replayFolder(const SessionSettings& settings, const std::string& folder, bool progress,
                                       ReplayPace pace, bool exact) {
    std::vector<std::string> paths;
    if (std::string failure = recordingsIn(folder, paths); !failure.empty()) {
        ReplayReport unread;
        unread.recording = folder;
        unread.failure = std::move(failure);
        return {unread};
    }
    std::vector<ReplayReport> reports(paths.size());
    FolderWork work{settings, paths, reports, pace, exact, progress};
    std::vector<os::ThreadHandle> threads;
    // Each replay holds a block, a pipe and a client, which an interrupt must
    // be able to clean up from a table of fixed size: 64 at once at most.
    const unsigned side = replaysCanRunSideBySide(settings) ? std::min(os::processorCount(), 64u) : 1;
    const unsigned count = std::max(1u, std::min(side, static_cast<unsigned>(paths.size())));
    for (unsigned i = 0; i < count; ++i) {
        const os::Result<os::ThreadHandle> thread = os::startThread(replayWorker, &work);
        if (thread.ok()) threads.push_back(thread.value);
    }
    if (threads.empty()) replayWorker(&work);
    // Each replay bounds its own waits, so a worker always finishes.
    for (const os::ThreadHandle thread : threads) {
        while (!os::waitThread(thread, os::Deadline::in(std::chrono::milliseconds{100}))) {
            if (progress) showProgress(work, false);
        }
        os::closeThread(thread);
    }
    if (progress) showProgress(work, true);
    // After an interrupt, the recordings no worker came to are left out.
    std::erase_if(reports, [](const ReplayReport& report) { return report.recording.empty(); });
    return reports;
}

}  // namespace qk
