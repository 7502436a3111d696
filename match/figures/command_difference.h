// How a command sent differs from the one recorded for the same state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/match_protocol.h"

namespace qk {

struct CommandDifference {
    std::string what;                  // in words: the fields that differ, decoded, and the bytes
    std::vector<std::size_t> offsets;  // the differing byte offsets in the record
};

// Nothing when the two are the same byte for byte.
std::optional<CommandDifference> differenceBetween(const CommandRecord& expected, const CommandRecord& actual);

// How many binary64 values apart two reals are (one unit in the last place
// is the step to the next); nothing when either is not finite.
std::optional<std::uint64_t> unitsInTheLastPlaceApart(double first, double second);

// Two C runtimes may compute a library function (a sine, a power) otherwise
// in its last bits: a command whose reals differ by at most this many units
// in the last place, and in nothing else, is counted apart from a command
// that really differs (unless the replay is asked to be exact).
inline constexpr std::uint64_t closeUnitsMost = 4;

// The most units in the last place the two commands' reals lie apart, when
// that is all they differ in and it is at most closeUnitsMost; nothing
// otherwise (the same bytes, or any other difference).
std::optional<std::uint64_t> closeInTheLastBits(const CommandRecord& expected, const CommandRecord& actual);

}  // namespace qk
