/*
 * Writes the match to a recording entry by entry: the record functions put an entry in the batch,
 * and writeBatch takes the batch, puts it in the file's form and writes it. openRecorder comes
 * first, as it sets the start that times count from; finishRecorder comes last, to write what is
 * still counted and close the file. Without a file no entry is made. A failed write stops later
 * ones and is reported only at the end.
 */
#include "match/engine/recorder.h"

#include "match/figures/figures.h"
#include "recording_files/recording_file.h"
#include "text/unicode.h"

namespace qk {
namespace {

std::string shownPath(const std::string& path) { return escapedForDisplay(utf8ToUtf16Escaped(path)); }

std::int64_t microsecondsSinceStart(const MatchRecorder& recorder, std::int64_t at) {
    return microsecondsIn(std::chrono::nanoseconds{at - recorder.startedAt});
}

std::int64_t microsecondsSinceStart(const MatchRecorder& recorder) {
    return microsecondsSinceStart(recorder, os::monotonicNanoseconds());
}

// The batch is taken even after a failed write. The deltas carry over from one batch to the next,
// so batches must pass through here in the order they were made.
void writeBatch(MatchRecorder& recorder) {
    const std::span<const std::byte> bytes = takeBatch(recorder.batch);
    // After a failure, a later entry would stand in the wrong place.
    if (!recorder.failed.ok() || bytes.empty()) return;
    std::array<std::byte, largestTurnBytes> form;
    recorder.failed = os::writeFile(recorder.file.get(), inFileForm(recorder.deltas, bytes, form));
}

}  // namespace

std::string openRecorder(const std::string& path, std::int64_t startedAt, MatchRecorder& recorder) {
    recorder.startedAt = startedAt;
    recorder.path = path;
    if (path.empty()) return {};
    const os::Result<os::FileHandle> file = startRecordingFile(utf8ToUtf16Escaped(path), RecordingSide::platform);
    if (!file.ok()) return "cannot write the recording " + shownPath(path) + ": " + os::errorText(file.error);
    recorder.file.reset(file.value);
    return {};
}

void recordSnapshot(MatchRecorder& recorder, const StateSnapshot& snapshot, std::int64_t sentAt) {
    // Kept even when nothing is recorded or the snapshot is a repeat, since recordClientEnd stores
    // the last counter sent.
    recorder.lastCounter = snapshot.counter;
    if (recorder.file && batchSnapshot(recorder.batch, snapshot, microsecondsSinceStart(recorder, sentAt))) {
        writeBatch(recorder);
    }
}

void recordCommand(MatchRecorder& recorder, const CommandRecord& command, std::int64_t cameAt) {
    if (!recorder.file) return;
    batchCommand(recorder.batch, command, microsecondsSinceStart(recorder, cameAt));
    writeBatch(recorder);
}

void recordLetter(MatchRecorder& recorder, std::uint8_t letter) {
    if (!recorder.file) return;
    batchLetter(recorder.batch, letter, microsecondsSinceStart(recorder));
    writeBatch(recorder);
}

void recordRegistration(MatchRecorder& recorder, const TeamInfo& team) {
    if (!recorder.file) return;
    batchRegistration(recorder.batch, registrationRecordOf(team), microsecondsSinceStart(recorder));
    writeBatch(recorder);
}

void recordClientEnd(MatchRecorder& recorder, const os::ProcessEnd& end, ClientEndWay way) {
    if (!recorder.file) return;
    // The code is the crash code after a crash and the exit status otherwise; a status of -1 is
    // stored as 4294967295.
    const ClientEndRecord record{way, end.crashed ? end.crashSource : CrashSource{},
                                 end.crashed ? end.crashCode : static_cast<std::uint32_t>(end.exitStatus),
                                 recorder.lastCounter};
    batchClientEnd(recorder.batch, record, microsecondsSinceStart(recorder));
    writeBatch(recorder);
}

std::string finishRecorder(MatchRecorder& recorder) {
    if (!recorder.file) return {};
    // Repeats are only counted as they come, so those after the last written entry would be
    // missing without this.
    batchRepeats(recorder.batch);
    writeBatch(recorder);
    recorder.file.reset();
    if (recorder.failed.ok()) return {};
    return "cannot write the recording " + shownPath(recorder.path) + ": " + os::errorText(recorder.failed) +
           "; it is cut short there";
}

}  // namespace qk
