// What the hostile strategy (hostile_policy.cpp) and its harness
// (tests/hostile_test.cpp) share: the variable that holds its plan, how its
// lines are written, and what each command tells the platform of the lines
// logged so far, so that the harness knows which lines the log owes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/match_protocol.h"

namespace qk::testing::hostile {

// The plan, read once at start: behaviours separated by spaces, each
// WHAT[:PARAMETER][@STATE] (hostile_policy.cpp lists them).
inline constexpr const char* planVariable = "QK_TEST_HOSTILE";

// The strategy's own threads that log, as many as a command can report.
inline constexpr std::size_t mostLoggingThreads = 10;

// In the bytes of each command that follow its reals: the state it answers,
// and how many lines each logging thread of the strategy's own had logged
// when the turn thread looked, just before it answered. Those lines were
// logged before the command was sent, so before any end that follows it.
struct LinesReport {
    std::uint32_t magic;
    std::int32_t counter;
    std::uint32_t threads;
    std::uint32_t unused;
    std::array<std::uint64_t, mostLoggingThreads> logged;
};
static_assert(sizeof(LinesReport) == sizeof(CommandRecord::unusedAfterReals));
inline constexpr std::uint32_t reportMagic = 0x4C545348;  // "HSTL"

inline void putReport(CommandRecord& command, const LinesReport& report) {
    std::memcpy(command.unusedAfterReals.data(), &report, sizeof report);
}

inline bool takeReport(const CommandRecord& command, LinesReport& report) {
    std::memcpy(&report, command.unusedAfterReals.data(), sizeof report);
    return report.magic == reportMagic && report.threads <= mostLoggingThreads;
}

// The text after a line's numbers, which the harness computes again to see
// that each line came whole: its length and its letters follow from the
// numbers, from a few bytes to most of the longest line the log keeps.
// Written into `out` (room for 203 bytes and a NUL), with no allocation, for
// a thread the platform may freeze; returns its length.
inline constexpr std::size_t longestFiller = 202;
inline std::size_t writeFiller(char* out, unsigned thread, std::uint64_t line) {
    const std::size_t length = 3 + static_cast<std::size_t>((line * 7 + std::uint64_t{thread} * 13) % 200);
    for (std::size_t at = 0; at < length; ++at) out[at] = static_cast<char>('a' + (line + thread + at) % 26);
    out[length] = '\0';
    return length;
}
inline std::string fillerFor(unsigned thread, std::uint64_t line) {
    char filler[longestFiller + 1];
    return {filler, writeFiller(filler, thread, line)};
}

// The filler's thread number for the turn thread's lines.
inline constexpr unsigned turnThreadFiller = mostLoggingThreads;

// "own THREAD LINE FILLER": a line of one of the strategy's own threads.
// "turn STATE": the turn thread's first line on each state, and
// "turn STATE LINE FILLER" each line more it logs on that state.
inline constexpr const char* ownLinePrefix = "own ";
inline constexpr const char* turnLinePrefix = "turn ";

}  // namespace qk::testing::hostile
