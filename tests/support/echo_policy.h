// The strategy of the tests that replay a recording and expect every command
// to match: its command is a function of the snapshot alone, so the same
// snapshot gets the same command in every run. The team's own strategy may
// keep state or read the clock, so those tests never play it.
#pragma once

#include "protocol/match_protocol.h"

namespace qk::testing {

inline constexpr std::int32_t echoKind = 5;
// How long it thinks over a state when QK_TEST_THINK_EVERY asks it to.
inline constexpr int longThinkMilliseconds = 25;

constexpr CommandRecord echoCommand(const StateSnapshot& snapshot) {
    CommandRecord command{};
    command.kind = echoKind;
    command.firstReal = snapshot.counter;
    return command;
}

}  // namespace qk::testing
