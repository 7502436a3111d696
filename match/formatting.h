// Words and figures that every output of the stand-in shares: printf into a
// string, the spread of a set of times, a command in words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/printf_rules.h"
#include "protocol/match_protocol.h"

namespace qk {

// printf into a string (up to 511 characters).
[[gnu::format(QK_PRINTF_RULES, 1, 2)]] std::string formatted(const char* pattern, ...);

// Median, 99th percentile and maximum, each divided by `scale`; none for no values.
struct Spread {
    double median, p99, max;
};
std::optional<Spread> spreadOf(std::vector<std::int64_t> values, double scale);

std::string describeCommand(const CommandRecord& command);

// A time in seconds since 1970 as "2026-12-14 09:30:00 UTC"; none for zero
// (not known) and for a time outside the years 1970 to 9999, which a file
// can claim but no recording was made at.
std::optional<std::string> utcDate(std::int64_t unixSeconds);

}  // namespace qk
