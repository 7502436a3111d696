// The turn thread: asks for the state again and again, with no pause, and
// answers every new state with one command. It may be suspended at any
// instruction, so it takes no lock and allocates nothing: its records live
// on its own stack.
#include "client/client.h"
#include "client/client_recording.h"
#include "client/decision_policy.h"
#include "protocol/recording.h"

namespace qk {

namespace {

std::int64_t recordingMicroseconds(const TurnContext& context) {
    return (os::monotonicNanoseconds() - context.recording->startedAt) / 1000;
}

// To the main thread, which writes the file: a new state costs the turn loop
// a copy, a state asked for again only a count.
void handOverBatch(const TurnContext& context, RecordingBatch& batch) {
    const std::span<const std::byte> bytes = takeBatch(batch);
    if (!bytes.empty()) handOver(*context.recording, bytes);
}

}  // namespace

// Write failures are not examined: a broken pipe shows at the next read.
void runTurnLoop(const TurnContext& context) {
    const os::PipeHandle pipe = context.pipe;
    const bool recording = context.recording != nullptr;
    StateSnapshot snapshot;
    RecordingBatch batch;
    std::int32_t lastCounter = noCounterYet;
    for (;;) {
        os::writePipe(pipe, std::span{&stateRequestMessage, 1});
        if (!readSnapshot(pipe, snapshot)) return;
        if (recording) batchSnapshot(batch, snapshot, recordingMicroseconds(context));
        if (snapshot.counter == lastCounter) {
            if (recording) handOverBatch(context, batch);
            continue;
        }
        const CommandRecord command = decideCommand(snapshot);
        os::writePipe(pipe, std::span{&commandTagMessage, 1});
        os::writePipe(pipe, bytesOf(command));
        if (recording) {
            batchCommand(batch, command, recordingMicroseconds(context));
            handOverBatch(context, batch);
        }
        lastCounter = snapshot.counter;
    }
}

}  // namespace qk
