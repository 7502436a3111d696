#pragma once

#include "protocol/match_protocol.h"

namespace qk {

// Chooses the command that answers a new state. This is the one function a
// team replaces to play a strategy of its own; it runs on the turn thread,
// which may be suspended at any instruction, so it must take no lock.
CommandRecord decideCommand(const StateSnapshot& snapshot);

}  // namespace qk
