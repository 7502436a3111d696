// The turn thread: asks for the state again and again, with no pause, and
// answers every new state with one command. It may be suspended at any
// instruction, so it takes no lock and allocates nothing: its records live
// on its own stack.
#include "client/client.h"
#include "client/decision_policy.h"

namespace qk {

bool readSnapshot(PipeHandle pipe, StateSnapshot& snapshot) {
    std::span<std::byte> missing = recordBytes(snapshot);
    while (!missing.empty()) {
        const ReadResult result = platformReadPipe(pipe, missing);
        if (result.status == ReadStatus::closed) return false;
        if (result.status == ReadStatus::data) missing = missing.subspan(result.count);
    }
    return true;
}

void runTurnLoop(PipeHandle pipe) {
    StateSnapshot snapshot;
    std::int32_t lastCounter = noCounterYet;
    for (;;) {
        platformWritePipe(pipe, std::span{&stateRequestMessage, 1});
        if (!readSnapshot(pipe, snapshot)) return;
        if (snapshot.counter == lastCounter) continue;
        const CommandRecord command = decideCommand(snapshot);
        platformWritePipe(pipe, std::span{&commandTagMessage, 1});
        platformWritePipe(pipe, recordBytes(command));
        lastCounter = snapshot.counter;
    }
}

void turnThreadBody() { runTurnLoop(platformPipe); }

}  // namespace qk
