// What the logging strategy of the tests does on which counter.
#pragma once

#include <cstdint>

namespace qk::testing {

inline constexpr std::int32_t longLineCounter = 1'000'000;
inline constexpr int longLineLength = 600;
inline constexpr std::int32_t floodCounter = 2'000'000;
inline constexpr int floodLines = 200'000;

}  // namespace qk::testing
