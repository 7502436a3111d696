// --record: the match as the platform's side saw it, in the recording format
// that the client writes too and that --replay plays back.
#pragma once

#include <cstdint>
#include <string>

#include "os/platform_side.h"
#include "protocol/recording.h"

namespace qk {

struct MatchRecorder {
    std::string path;
    os::OwnedFile file;  // none when nothing is recorded
    std::int64_t startedAt = 0;
    RecordingBatch batch;
    SnapshotDeltas deltas;                   // the file's form: each snapshot mostly as what changed
    os::Error failed;                        // the first write that failed: the recording is cut there
    StateNumber lastCounter = noCounterYet;  // of the last snapshot sent
};

// No file when path is empty. Returns why the file cannot be written, so that
// the match is refused before it starts, or nothing.
[[nodiscard]] std::string openRecorder(const std::string& path, std::int64_t startedAt, MatchRecorder& recorder);

// A snapshot that repeats the last one is only counted, as the client does.
// Each is recorded at the time the session read for it (commandNanoseconds):
// the snapshot's before its write, the command's as its last byte came.
void recordSnapshot(MatchRecorder& recorder, const StateSnapshot& snapshot, std::int64_t sentAt);
void recordCommand(MatchRecorder& recorder, const CommandRecord& command, std::int64_t cameAt);
void recordLetter(MatchRecorder& recorder, std::uint8_t letter);
// Who registered; the passcode is kept as its length alone.
void recordRegistration(MatchRecorder& recorder, const TeamInfo& team);
// How the client's process ended, with the state last served: the last entry.
void recordClientEnd(MatchRecorder& recorder, const os::ProcessEnd& end, ClientEndWay way);
// Writes the repeats still counted, the recording's last entries, and closes
// the file. Returns why the recording is not whole, or nothing.
[[nodiscard]] std::string finishRecorder(MatchRecorder& recorder);

}  // namespace qk
