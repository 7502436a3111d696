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
    StateNumber lastCounter = noCounterYet;
    for (;;) {
        const std::uint32_t obeyedWhenAsked = recording ? lettersObeyed(*context.recording) : 0;
        // A failed write shows as a closed pipe at the next read, which ends the loop.
        (void)os::writePipe(pipe, std::span{&stateRequestMessage, 1});
        if (!readSnapshot(pipe, snapshot)) return;
        // Handed over before the strategy answers, so that the state a
        // strategy crashes on is in the recording. The letters obeyed go
        // first, by time: a repeat read after 'R' must not be counted with
        // those before 'S'.
        if (recording) {
            const std::int64_t now = recordingMicroseconds(*context.recording);
            const bool letters = batchObeyedLetters(handOver, now, obeyedWhenAsked);
            const bool laidOut = batchSnapshot(handOver.batch, snapshot, now);
            if (letters || laidOut) handOverBatch(handOver, snapshot.counter, laidOut, false);
        }
        if (snapshot.counter == lastCounter) continue;
        context.crash->answering.store(snapshot.counter, std::memory_order_relaxed);
        const CommandRecord command = decideCommand(snapshot);
        // The strategy may have shut suspensions out (its signal mask): a
        // pause it held off takes hold here, before the command goes.
        os::letSuspensionsIn();
        // Handed over before it is sent: a pause between the two that the
        // match ends in would otherwise leave a command the platform took
        // out of the recording.
        if (recording) {
            const std::int64_t now = recordingMicroseconds(*context.recording);
            batchObeyedLetters(handOver, now);
            batchCommand(handOver.batch, command, now);
            handOverBatch(handOver, snapshot.counter, false, true);
        }
        (void)os::writePipe(pipe, std::span{&commandTagMessage, 1});
        (void)os::writePipe(pipe, bytesOf(command));
        lastCounter = snapshot.counter;
    }
}

}  // namespace qk
