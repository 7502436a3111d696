// A strategy that logs, for the tests of logLine: a line for every new
// state, and on two counters of the test's choosing a line longer than a slot
// or a flood of lines far faster than they can be written out.
#include <cstring>

#include "client/decision_policy.h"
#include "tests/support/logging_policy.h"

namespace qk {

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    if (snapshot.counter == testing::longLineCounter) {
        char text[testing::longLineLength + 1];
        std::memset(text, 'L', testing::longLineLength);
        text[testing::longLineLength] = '\0';
        logLine("long %s", text);
    } else if (snapshot.counter == testing::floodCounter) {
        for (int line = 0; line < testing::floodLines; ++line) logLine("flood %d", line);
    } else {
        logLine("turn %d", static_cast<int>(snapshot.counter));
    }
    CommandRecord command{};
    command.kind = 1;
    return command;
}

}  // namespace qk
