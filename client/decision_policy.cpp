/*
 * Answers every state alike, with a command of kind 1 and zero reals.
 */
#include "client/decision_policy.h"

namespace qk {

CommandRecord decideCommand(const StateSnapshot& /*snapshot*/) {
    CommandRecord command{};
    command.kind = 1;
    command.firstReal = 0.0;
    command.secondReal = 0.0;
    return command;
}

}  // namespace qk
