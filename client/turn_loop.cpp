// The turn thread: asks for the state again and again, with no pause, and
// answers every new state with one command. It may be suspended at any
// instruction, so it takes no lock and allocates nothing: its records live
// on its own stack.
#include "client/client.h"
#include "client/decision_policy.h"
#include "protocol/recording.h"

namespace qk {

namespace {

// One entry with the system's own write: no C runtime lock that a pause could
// leave held. The buffer is the thread's own, on its stack.
void record(const TurnContext& context, std::span<std::byte, largestEntryBytes> buffer, EntryKind kind,
            std::span<const std::byte> bytes) {
    if (context.recording == os::FileHandle::invalid) return;
    const std::int64_t microseconds = (os::monotonicNanoseconds() - context.recordingStartedAt) / 1000;
    os::writeFile(context.recording, encodeEntry(buffer, kind, microseconds, bytes));
}

}  // namespace

// Write failures are not examined: a broken pipe shows at the next read.
void runTurnLoop(const TurnContext& context) {
    const os::PipeHandle pipe = context.pipe;
    StateSnapshot snapshot;
    std::array<std::byte, largestEntryBytes> entry;
    std::int32_t lastCounter = noCounterYet;
    for (;;) {
        os::writePipe(pipe, std::span{&stateRequestMessage, 1});
        if (!readSnapshot(pipe, snapshot)) return;
        record(context, entry, EntryKind::snapshot, recordBytes(snapshot));
        if (snapshot.counter == lastCounter) continue;
        const CommandRecord command = decideCommand(snapshot);
        os::writePipe(pipe, std::span{&commandTagMessage, 1});
        os::writePipe(pipe, recordBytes(command));
        record(context, entry, EntryKind::command, recordBytes(command));
        lastCounter = snapshot.counter;
    }
}

}  // namespace qk
