// What a team's strategy is given, and what it may call.
#pragma once

#include "os/printf_rules.h"
#include "protocol/match_protocol.h"

namespace qk {

// Chooses the command that answers a new state. This is the one function a
// team replaces to play a strategy of its own (the build's QK_POLICY setting
// names the file). It runs on the turn thread, which the platform may
// suspend at any instruction: take no lock in it and allocate nothing, or the
// client can hang while paused. The tests expect it to answer the same
// snapshot with the same command.
CommandRecord decideCommand(const StateSnapshot& snapshot);

// Writes one line of the strategy's own, with a printf format, to standard
// error, or appended to the file named by the environment variable QK_LOG.
// Safe on the turn thread at any rate: there it takes no lock and allocates
// nothing, and the client's writer writes the lines out within a few
// milliseconds, whole and in order. A thread of the strategy's own may call
// it too: its lines are whole and in its order, those of two such threads
// copied in one at a time. A line longer than 255 bytes is cut and
// ends in "..."; when lines come faster than they are written out,
// whole lines are dropped and the next line written says how many.
[[gnu::format(QK_PRINTF_RULES, 1, 2)]] void logLine(const char* format, ...);

}  // namespace qk
