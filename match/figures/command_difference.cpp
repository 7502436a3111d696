#include "match/figures/command_difference.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "match/figures/formatting.h"

namespace qk {

std::optional<CommandDifference> differenceBetween(const CommandRecord& expected, const CommandRecord& actual) {
    const auto want = bytesOf(expected);
    const auto got = bytesOf(actual);
    std::vector<std::size_t> offsets;
    for (std::size_t offset = 0; offset < want.size(); ++offset) {
        if (want[offset] != got[offset]) offsets.push_back(offset);
    }
    if (offsets.empty()) return std::nullopt;
    const auto touches = [&](std::size_t offset, std::size_t size) {
        return std::ranges::any_of(offsets, [&](std::size_t o) { return o >= offset && o < offset + size; });
    };
    std::string text;
    if (touches(offsetof(CommandRecord, kind), sizeof expected.kind)) {
        text += formatted("kind %" PRId32 " instead of %" PRId32 "; ", actual.kind, expected.kind);
    }
    if (touches(offsetof(CommandRecord, firstReal), sizeof expected.firstReal)) {
        text += "firstReal " + realText(actual.firstReal) + " instead of " + realText(expected.firstReal) + "; ";
    }
    if (touches(offsetof(CommandRecord, secondReal), sizeof expected.secondReal)) {
        text += "secondReal " + realText(actual.secondReal) + " instead of " + realText(expected.secondReal) + "; ";
    }
    text += "bytes";
    for (std::size_t i = 0; i < offsets.size() && i < 16; ++i) text += " " + std::to_string(offsets[i]);
    if (offsets.size() > 16) text += " and " + std::to_string(offsets.size() - 16) + " more";
    return CommandDifference{text + " differ", std::move(offsets)};
}

std::optional<std::uint64_t> unitsInTheLastPlaceApart(double first, double second) {
    if (!std::isfinite(first) || !std::isfinite(second)) return std::nullopt;
    // Sign and magnitude: the magnitudes of finite values count the
    // representable values from zero, so values of one sign are as many
    // units apart as their magnitudes, and of two signs as their sum.
    constexpr std::uint64_t magnitude = ~(std::uint64_t{1} << 63);
    const auto bitsOf = [](double value) { return std::bit_cast<std::uint64_t>(value); };
    const std::uint64_t a = bitsOf(first) & magnitude;
    const std::uint64_t b = bitsOf(second) & magnitude;
    if (std::signbit(first) != std::signbit(second)) return a + b;
    return a > b ? a - b : b - a;
}

std::optional<std::uint64_t> closeInTheLastBits(const CommandRecord& expected, const CommandRecord& actual) {
    CommandRecord realsAlike = actual;
    realsAlike.firstReal = expected.firstReal;
    realsAlike.secondReal = expected.secondReal;
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the bytes are what is compared
    if (std::memcmp(&realsAlike, &expected, sizeof expected) != 0) return std::nullopt;  // more than the reals
    const auto first = unitsInTheLastPlaceApart(expected.firstReal, actual.firstReal);
    const auto second = unitsInTheLastPlaceApart(expected.secondReal, actual.secondReal);
    if (!first || !second) return std::nullopt;
    const std::uint64_t most = std::max(*first, *second);
    // The same bytes are no difference at all; -0 against +0 is zero units apart.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the bytes are what is compared
    if (most > closeUnitsMost || std::memcmp(&actual, &expected, sizeof expected) == 0) return std::nullopt;
    return most;
}

}  // namespace qk
