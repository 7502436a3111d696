// qk-arithmetic-client: the real client with a strategy that does binary64
// arithmetic on the snapshot's reals (+ - * / and sqrt, which IEEE 754 rounds
// exactly), carrying a sum from state to state, so that a build whose
// intermediates are rounded otherwise (the x87 unit's 80 bits, or its wider
// exponent at a double's precision) answers with other bits. It reads the
// body as the stand-in lays it out: 3 x (binary64 x, binary64 y) from byte 8. Its commands are a function of the states
// served in order, so a replay at the asked pace matches every one on any build that rounds as IEEE 754 says.
#include <cmath>
#include <cstring>

#include "client/decision_policy.h"

namespace qk {
namespace {

double carried = 1.0;  // only the turn thread touches it

double realAt(const StateSnapshot& snapshot, std::size_t offset) {
    double value = 0;
    std::memcpy(&value, snapshot.body.data() + offset, sizeof value);
    return value;
}

}  // namespace

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    double x[3];
    double y[3];
    for (int hero = 0; hero < 3; ++hero) {
        x[hero] = realAt(snapshot, 8 + 16 * static_cast<std::size_t>(hero));
        y[hero] = realAt(snapshot, 16 + 16 * static_cast<std::size_t>(hero));
    }
    // Products summed and divided before any store: where the unit keeps
    // wider intermediates, these are rounded once instead of at each step.
    const double cross = x[0] * y[1] - x[1] * y[0] + x[1] * y[2] - x[2] * y[1] + x[2] * y[0] - x[0] * y[2];
    const double spread = std::sqrt((x[0] - x[1]) * (x[0] - x[1]) + (y[0] - y[1]) * (y[0] - y[1]) +
                                    (x[1] - x[2]) * (x[1] - x[2]) + (y[1] - y[2]) * (y[1] - y[2]));
    // Intermediates beyond binary64's range: its own arithmetic overflows to
    // infinity and loses bits below the normal numbers, where a wider
    // exponent (the x87's, whatever its precision) keeps them.
    const double wide = x[2] * 1e306 * 10.0 / 1e307;
    const double tiny = x[1] * 1e-310 * 1e300;
    carried = carried * 0.999 + cross / (1.0 + spread) / 3.0;
    CommandRecord command{};
    command.kind = 1;
    command.firstReal = carried;
    command.secondReal = spread / (x[0] + y[2] + 0.1) + cross * 1e-3 / 7.0 + (wide < 1e3 ? wide : 1e3) + tiny;
    return command;
}

}  // namespace qk
