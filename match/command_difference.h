// How a command sent differs from the one recorded for the same state.
#pragma once

#include <cstddef>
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

}  // namespace qk
