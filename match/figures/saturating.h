// Arithmetic on numbers read from a file, which can be anything its bytes
// say: a result beyond the range of std::int64_t stops at its end instead of
// overflowing.
#pragma once

#include <cstdint>
#include <limits>

namespace qk {

inline constexpr std::int64_t int64Most = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t int64Least = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t saturatingDifference(std::int64_t later, std::int64_t earlier) {
    if (earlier < 0 && later > int64Most + earlier) return int64Most;
    if (earlier > 0 && later < int64Least + earlier) return int64Least;
    return later - earlier;
}

// `factor` is at least 1.
constexpr std::int64_t saturatingProduct(std::int64_t value, std::int64_t factor) {
    if (value > int64Most / factor) return int64Most;
    if (value < int64Least / factor) return int64Least;
    return value * factor;
}

static_assert(saturatingDifference(int64Most, -1) == int64Most);
static_assert(saturatingDifference(int64Least, 1) == int64Least);
static_assert(saturatingDifference(5, 3) == 2);
static_assert(saturatingProduct(int64Most / 2, 1000) == int64Most);
static_assert(saturatingProduct(int64Least / 2, 1000) == int64Least);
static_assert(saturatingProduct(-7, 1000) == -7000);

}  // namespace qk
