// The turn thread: asks for the state again and again, with no pause, and
// answers every new state with one command. It may be suspended at any
// instruction, so it takes no lock and allocates nothing: its records live
// on its own stack.
#include "client/client.h"
#include "client/client_recording.h"
#include "client/decision_policy.h"
#include "protocol/recording.h"

namespace qk {

// Write failures are not examined: a broken pipe shows at the next read.
void runTurnLoop(const TurnContext& context) {
    const os::PipeHandle pipe = context.pipe;
    const bool recording = context.recording != nullptr;
    StateSnapshot snapshot;
    RecordingHandOver handOver;
    handOver.ring = context.recording;
    context.crash->answered = &snapshot;
    context.crash->handOver = &handOver;
    std::int32_t lastCounter = noCounterYet;
    for (;;) {
        os::writePipe(pipe, std::span{&stateRequestMessage, 1});
        if (!readSnapshot(pipe, snapshot)) return;
        // Handed over before the strategy answers, so that the state a
        // strategy crashes on is in the recording.
        if (recording && batchSnapshot(handOver.batch, snapshot, recordingMicroseconds(*context.recording))) {
            handOverBatch(handOver, snapshot.counter, true, false);
        }
        if (snapshot.counter == lastCounter) continue;
        context.crash->answering.store(snapshot.counter, std::memory_order_relaxed);
        const CommandRecord command = decideCommand(snapshot);
        os::writePipe(pipe, std::span{&commandTagMessage, 1});
        os::writePipe(pipe, bytesOf(command));
        if (recording) {
            batchCommand(handOver.batch, command, recordingMicroseconds(*context.recording));
            handOverBatch(handOver, snapshot.counter, false, true);
        }
        lastCounter = snapshot.counter;
    }
}

}  // namespace qk
