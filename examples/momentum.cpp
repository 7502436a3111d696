// An example strategy that keeps state from turn to turn, as most real ones
// do: it remembers where each hero was in the last state it saw and heads
// the way the fastest of them is moving. Its command for a snapshot depends
// on every snapshot before it, so the same snapshot can get another command.
// It reads the body as the stand-in platform (qk-match) lays it out; see
// nearest_hero.cpp.
//
// Build with it:  cmake --preset native -DQK_POLICY=$PWD/examples/momentum.cpp
#include <array>
#include <cmath>
#include <cstring>

#include "client/decision_policy.h"

namespace qk {
namespace {

struct Point {
    double x, y;
};

Point heroAt(const StateSnapshot& snapshot, int hero) {
    Point position{};
    std::memcpy(&position.x, snapshot.body.data() + 8 + hero * 16, sizeof position.x);
    std::memcpy(&position.y, snapshot.body.data() + 16 + hero * 16, sizeof position.y);
    return position;
}

// What the strategy carries between turns. The turn thread alone calls
// decideCommand, so plain variables need no lock.
struct Memory {
    std::array<Point, 3> lastPositions{};
    bool seenOne = false;
    long statesSeen = 0;
    Point heading{0, 0};
};

Memory memory;

}  // namespace

CommandRecord decideCommand(const StateSnapshot& snapshot) {
    ++memory.statesSeen;
    double fastest = 0;
    for (int hero = 0; hero < 3; ++hero) {
        const Point position = heroAt(snapshot, hero);
        if (memory.seenOne) {
            const Point step{position.x - memory.lastPositions[hero].x, position.y - memory.lastPositions[hero].y};
            const double length = std::hypot(step.x, step.y);
            if (length > fastest && std::isfinite(length)) {
                fastest = length;
                memory.heading = {step.x / length, step.y / length};
            }
        }
        memory.lastPositions[hero] = position;
    }
    memory.seenOne = true;
    CommandRecord command{};  // every byte not set here stays zero
    command.kind = 2;
    command.firstReal = memory.heading.x;
    command.secondReal = static_cast<double>(memory.statesSeen);  // differs on every turn, whatever the snapshot
    if (memory.statesSeen % 1000 == 0) logLine("%ld states seen", memory.statesSeen);
    return command;
}

}  // namespace qk
