// An example strategy that reads the clock, as one that budgets its think
// time does: it answers with how long it has played and how long since its
// last turn, so no two runs give the same commands. It ignores the body.
//
// Build with it:  cmake --preset native -DQK_POLICY=$PWD/examples/clock_watch.cpp
#include <chrono>

#include "client/decision_policy.h"

namespace qk {
namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    Clock::time_point firstTurn;
    Clock::time_point lastTurn;
    bool started = false;
};

Timing timing;  // the turn thread alone calls decideCommand

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    const Clock::time_point now = Clock::now();
    if (!timing.started) {
        timing = {now, now, true};
    }
    CommandRecord command{};  // every byte not set here stays zero
    command.kind = 3;
    command.firstReal = millisecondsBetween(timing.firstTurn, now);
    command.secondReal = millisecondsBetween(timing.lastTurn, now);
    timing.lastTurn = now;
    if (snapshot.counter > 0 && snapshot.counter % 1000 == 0) {
        logLine("state %d after %.1f ms", static_cast<int>(snapshot.counter), command.firstReal);
    }
    return command;
}

}  // namespace qk
