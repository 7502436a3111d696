// A strategy that logs, for the tests of logLine: a line for every new
// state, and on two counters of the test's choosing a line longer than a slot
// or a flood of lines far faster than they can be written out. Its commands
// are its own (kind 7), so replaying a recording against it finds them changed.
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
    // Unlike any real strategy's, so that a replay against this client differs.
    CommandRecord command{};
    command.kind = 7;
    command.firstReal = snapshot.counter;
    return command;
}

}  // namespace qk
