// The turn thread: asks for the state again and again, with no pause, and
// answers every new state with one command. It may be suspended at any
// instruction, so it takes no lock and allocates nothing: its records live
// on its own stack.
#include "client/client.h"
#include "client/decision_policy.h"

namespace qk {

// Write failures are not examined: a broken pipe shows at the next read.
void runTurnLoop(os::PipeHandle pipe) {
    StateSnapshot snapshot;
    std::int32_t lastCounter = noCounterYet;
    for (;;) {
        os::writePipe(pipe, std::span{&stateRequestMessage, 1});
        if (!readSnapshot(pipe, snapshot)) return;
        if (snapshot.counter == lastCounter) continue;
        const CommandRecord command = decideCommand(snapshot);
        os::writePipe(pipe, std::span{&commandTagMessage, 1});
        os::writePipe(pipe, recordBytes(command));
        lastCounter = snapshot.counter;
    }
}

}  // namespace qk
