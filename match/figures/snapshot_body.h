// The body the stand-in puts in its snapshots, from the seed and the state
// alone. Layout (offsets in the body, which starts at byte 4 of the snapshot):
//   0  uint32  state number
//   4  uint32  low 32 bits of the seed
//   8  3 x (binary64 x, binary64 y)  hero positions in [0, 100)
//  56  the field, 2748 bytes
// As a game's state (SnapshotBodies::game), it changes little from one state
// to the next: each hero moves a step along a path of its own, and the field
// is the seed's, the same in every state. For the worst case a recording can
// meet (SnapshotBodies::random) the heroes stand anywhere and every byte of
// the field is new in each state.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/match_protocol.h"

namespace qk {

enum class SnapshotBodies { game, random };

void fillSnapshotBody(std::span<std::byte, snapshotBodyBytes> body, std::uint64_t seed, StateNumber state,
                      SnapshotBodies bodies = SnapshotBodies::game);

// That layout in words, for the trace.
std::string describeSnapshotBody(std::span<const std::byte, snapshotBodyBytes> body);

}  // namespace qk
