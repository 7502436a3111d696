#include "match/figures/snapshot_body.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "match/figures/formatting.h"

namespace qk {
namespace {

std::uint64_t mix(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

template <typename Value>
void put(std::span<std::byte> body, std::size_t offset, Value value) {
    std::memcpy(body.data() + offset, &value, sizeof value);
}

template <typename Value>
Value get(std::span<const std::byte> body, std::size_t offset) {
    Value value;
    std::memcpy(&value, body.data() + offset, sizeof value);
    return value;
}

}  // namespace

std::string describeSnapshotBody(std::span<const std::byte, snapshotBodyBytes> body) {
    return formatted("state=%" PRIu32 " seed=%" PRIu32 " heroes=(%.3f, %.3f) (%.3f, %.3f) (%.3f, %.3f)",
                     get<std::uint32_t>(body, 0), get<std::uint32_t>(body, 4), get<double>(body, 8),
                     get<double>(body, 16), get<double>(body, 24), get<double>(body, 32), get<double>(body, 40),
                     get<double>(body, 48));
}

void fillSnapshotBody(std::span<std::byte, snapshotBodyBytes> body, std::uint64_t seed, StateNumber state) {
    std::ranges::fill(body, std::byte{0});
    put(body, 0, static_cast<std::uint32_t>(state));
    put(body, 4, static_cast<std::uint32_t>(seed));
    std::uint64_t random = mix(seed ^ mix(static_cast<std::uint64_t>(state)));
    for (std::size_t coordinate = 0; coordinate < 6; ++coordinate) {
        random = mix(random);
        const double unit = static_cast<double>(random >> 11) / 9007199254740992.0;  // [0, 1)
        put(body, 8 + coordinate * sizeof(double), unit * 100.0);
    }
}

}  // namespace qk
