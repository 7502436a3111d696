// An example strategy that reads its snapshot: it heads from the middle of
// the field towards the nearest hero. It reads the body as the stand-in
// platform (qk-match) lays it out:
//   offset 0   uint32   state number
//   offset 4   uint32   low 32 bits of the seed
//   offset 8   3 x (binary64 x, binary64 y), hero positions in [0, 100)
// The contest's platform has a layout of its own: read that one in yours.
//
// Build with it:  cmake --preset native -DQK_POLICY=$PWD/examples/nearest_hero.cpp
#include <cmath>
#include <cstring>

#include "client/decision_policy.h"

namespace qk {
namespace {

struct Point {
    double x, y;
};

constexpr Point middle{50.0, 50.0};

Point heroAt(const StateSnapshot& snapshot, int hero) {
    Point position{};
    std::memcpy(&position.x, snapshot.body.data() + 8 + hero * 16, sizeof position.x);
    std::memcpy(&position.y, snapshot.body.data() + 16 + hero * 16, sizeof position.y);
    return position;
}

}  // namespace

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    Point nearest = middle;
    double nearestDistance = INFINITY;
    for (int hero = 0; hero < 3; ++hero) {
        const Point position = heroAt(snapshot, hero);
        const double distance = std::hypot(position.x - middle.x, position.y - middle.y);
        if (distance < nearestDistance) {
            nearest = position;
            nearestDistance = distance;
        }
    }
    CommandRecord command{};  // every byte not set here stays zero
    command.kind = 1;
    if (nearestDistance > 0 && std::isfinite(nearestDistance)) {
        command.firstReal = (nearest.x - middle.x) / nearestDistance;  // a unit step towards it
        command.secondReal = (nearest.y - middle.y) / nearestDistance;
    }
    if (snapshot.counter > 0 && snapshot.counter % 1000 == 0) {
        logLine("state %d: nearest hero at (%.1f, %.1f)", static_cast<int>(snapshot.counter), nearest.x, nearest.y);
    }
    return command;
}

}  // namespace qk
