// qk-echo-client: the real client with the tests' strategy of the snapshot alone.
#include "client/decision_policy.h"
#include "tests/support/echo_policy.h"

namespace qk {

CommandRecord decideCommand(const StateSnapshot& snapshot) { return testing::echoCommand(snapshot); }

}  // namespace qk
