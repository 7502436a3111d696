// Words and figures that every output of the stand-in shares: printf into a
// string, the spread of a set of times and a change in it, a command in words.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/printf_rules.h"
#include "protocol/match_protocol.h"

namespace qk {

// printf into a string (up to 511 characters).
[[gnu::format(QK_PRINTF_RULES, 1, 2)]] std::string formatted(const char* pattern, ...);

// The one rank rule of every figure the stand-in gives (the summary, the
// JSON, the pages, a recording's figures and the benchmark): a quantile of
// `count` values sorted in increasing order is the one at the rank nearest
// fraction * (count - 1), so that a page's median is the summary's.
inline std::size_t quantileRank(std::size_t count, double fraction) {
    if (count == 0) return 0;
    const double rank = std::round(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(count - 1));
    return static_cast<std::size_t>(rank);
}

// That quantile of values already sorted; of none, a value of zero.
template <typename Value>
Value quantileOfSorted(std::span<const Value> sorted, double fraction) {
    return sorted.empty() ? Value{} : sorted[quantileRank(sorted.size(), fraction)];
}

// The same of values in any order.
template <typename Value>
Value quantileOf(std::vector<Value> values, double fraction) {
    std::ranges::sort(values);
    return quantileOfSorted(std::span<const Value>{values}, fraction);
}

// Median, 99th percentile and maximum, each divided by `scale`; none for no values.
struct Spread {
    double median, p99, max;
};
std::optional<Spread> spreadOf(std::vector<std::int64_t> values, double scale);

// A quantile of a set of times (`fraction` 0.5 for the median, 0.99 for the
// p99) with the 95% interval in which the true one lies, whatever the times'
// shape: the values at the ranks a binomial count puts around it. Divided by
// `scale`; none for no values.
struct QuantileInterval {
    double value, low, high;
};
std::optional<QuantileInterval> quantileInterval(std::vector<std::int64_t> values, double fraction, double scale);

// How one set of times compares with another: the ratio of the quantiles,
// the ratio's interval from theirs, and "slower", "faster" or "within noise"
// (the two intervals overlap). No ratio when the first quantile is zero.
struct TimeChange {
    std::optional<double> ratio, low, high;
    const char* verdict;
};
TimeChange timeChange(const QuantileInterval& before, const QuantileInterval& after);

// Bytes in mebibytes (2^20 bytes), the one unit every output gives memory in.
inline double mebibytesOf(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// A real as the fewest digits that read back as the same double, so that
// two reals that differ never read alike: "0.1", "1e-300", "-0", "nan".
std::string realText(double value);

// "kind=1 firstReal=0.5 secondReal=0", its reals as realText gives them.
std::string describeCommand(const CommandRecord& command);

// A word a POSIX shell takes as it is, whatever it holds: in single quotes,
// each quote in it closed, escaped and opened again.
std::string shellQuoted(std::string_view word);

// The command that shows one state of a recording whole, its path quoted.
std::string stateCommand(std::string_view recording, StateNumber counter);

// A time in seconds since 1970 as "2026-12-14 09:30:00 UTC"; none for zero
// (not known) and for a time outside the years 1970 to 9999, which a file
// can claim but no recording was made at.
std::optional<std::string> utcDate(std::int64_t unixSeconds);

}  // namespace qk
