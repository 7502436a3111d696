// A strategy that thinks a known time over each state: it spins on the
// clock for QK_TEST_SPIN_US microseconds (60 unless it says) before it
// answers, so that whatever a system's timer does, no state is answered
// sooner. For the tests that every way the stand-in times a command (live,
// recorded, replayed at either pace) reports at least that. Its command is
// the echo strategy's, so that a replay of its own recording matches.
#include <chrono>
#include <cstdlib>

#include "client/decision_policy.h"
#include "tests/support/echo_policy.h"

namespace qk {
namespace {

std::chrono::microseconds spinFromEnvironment() {
    const char* said = std::getenv("QK_TEST_SPIN_US");
    return std::chrono::microseconds{said != nullptr ? std::strtol(said, nullptr, 10) : 60};
}

volatile unsigned spins = 0;

}  // namespace

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    static const std::chrono::microseconds spin = spinFromEnvironment();
    const auto until = std::chrono::steady_clock::now() + spin;
    while (std::chrono::steady_clock::now() < until) spins = spins + 1;
    return testing::echoCommand(snapshot);
}

}  // namespace qk
