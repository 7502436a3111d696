// Words and figures that every output of the stand-in shares: printf into a
// string, the spread of a set of times, a command in words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/match_protocol.h"

namespace qk {

// printf into a string (up to 511 characters).
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* pattern, ...);

// Median, 99th percentile and maximum, each divided by `scale`; none for no values.
struct Spread {
    double median, p99, max;
};
std::optional<Spread> spreadOf(std::vector<std::int64_t> values, double scale);

std::string describeCommand(const CommandRecord& command);

}  // namespace qk
