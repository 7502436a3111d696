// What the logging strategy of the tests does on which counter.
#pragma once

#include <cstdint>

namespace qk::testing {

inline constexpr std::int32_t longLineCounter = 1'000'000;
inline constexpr int longLineLength = 600;
inline constexpr std::int32_t floodCounter = 2'000'000;
inline constexpr int floodLines = 200'000;
// On this counter the strategy starts threads of its own that log as the
// turn thread goes on logging: each its lines "thread T line K", then
// "thread T done".
inline constexpr std::int32_t threadsCounter = 3'000'000;
inline constexpr int loggingThreads = 4;
inline constexpr int linesAThread = 2000;

}  // namespace qk::testing
