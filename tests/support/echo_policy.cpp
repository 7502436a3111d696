// qk-echo-client: the real client with the tests' strategy of the snapshot
// alone. With QK_TEST_THINK_EVERY=K it also thinks longThinkMilliseconds
// over every state whose counter is a multiple of K, as a strategy with a
// long search now and then does; its commands stay the same.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/decision_policy.h"
#include "tests/support/echo_policy.h"

namespace qk {
namespace {

long thinkEvery = -1;  // read on the first state; only the turn thread asks

}  // namespace

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    if (thinkEvery < 0) {
        const char* every = std::getenv("QK_TEST_THINK_EVERY");
        thinkEvery = every != nullptr ? std::strtol(every, nullptr, 10) : 0;
    }
    if (thinkEvery > 0 && snapshot.counter > 0 && snapshot.counter % thinkEvery == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds{testing::longThinkMilliseconds});
    }
    return testing::echoCommand(snapshot);
}

}  // namespace qk
