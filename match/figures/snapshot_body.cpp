/*
 * Fills a snapshot's body with repeatable contents and describes its start in words. The state and
 * the seed's low 32 bits come first, then six doubles from byte 8, then filler from byte 56 to the
 * end. Everything is computed from the arguments through mix, with no state kept, so the same
 * seed, state and kind of body give the same bytes again.
 */
#include "match/figures/snapshot_body.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "match/figures/formatting.h"

namespace qk {
namespace {

// Each step can be undone, so different inputs never give the same result. Changing a constant
// changes the bodies of every seed.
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

// The offsets repeat the layout fillSnapshotBody writes, so the two must change together.
std::string describeSnapshotBody(std::span<const std::byte, snapshotBodyBytes> body) {
    return formatted("state=%" PRIu32 " seed=%" PRIu32 " heroes=(%.3f, %.3f) (%.3f, %.3f) (%.3f, %.3f)",
                     get<std::uint32_t>(body, 0), get<std::uint32_t>(body, 4), get<double>(body, 8),
                     get<double>(body, 16), get<double>(body, 24), get<double>(body, 32), get<double>(body, 40),
                     get<double>(body, 48));
}

namespace {

constexpr std::size_t heroesAt = 8;
constexpr std::size_t fieldAt = heroesAt + 6 * sizeof(double);

// The top 53 bits fit a double exactly, and dividing by 2^53 keeps even the largest below 1.
double unitOf(std::uint64_t random) { return static_cast<double>(random >> 11) / 9007199254740992.0; }  // [0, 1)

// Each coordinate swings on a path of the seed's between 5 and 95, a step
// of at most 0.18 a state.
double onItsPath(std::uint64_t seed, std::size_t coordinate, std::int64_t state) {
    constexpr double twoPi = 6.283185307179586;
    // Coordinate 0 draws from 1 and 2, coordinate 1 from 3 and 4, so no two paths share a draw.
    const double phase = twoPi * unitOf(mix(seed ^ mix(2 * coordinate + 1)));
    // Below 0.004 radians a state, which times the swing of 45 gives the 0.18 bound.
    const double perState = 0.002 + 0.002 * unitOf(mix(seed ^ mix(2 * coordinate + 2)));
    return 50.0 + 45.0 * std::sin(perState * static_cast<double>(state) + phase);
}

}  // namespace

void fillSnapshotBody(std::span<std::byte, snapshotBodyBytes> body, std::uint64_t seed, StateNumber state,
                      SnapshotBodies bodies) {
    put(body, 0, static_cast<std::uint32_t>(state));
    put(body, 4, static_cast<std::uint32_t>(seed));
    if (bodies == SnapshotBodies::game) {
        for (std::size_t coordinate = 0; coordinate < 6; ++coordinate) {
            put(body, heroesAt + coordinate * sizeof(double), onItsPath(seed, coordinate, state));
        }
        // Started from the seed alone, so the filler stays the same from state to state; in the
        // other kind of body the state goes into the chain and everything after the seed changes.
        std::uint64_t field = mix(seed ^ 0x6669656C64ULL);
        for (std::size_t at = fieldAt; at < body.size(); at += sizeof field) {
            field = mix(field);
            // The last copy takes only the bytes left when the rest is no multiple of eight.
            std::memcpy(body.data() + at, &field, std::min(sizeof field, body.size() - at));
        }
        return;
    }
    std::uint64_t random = mix(seed ^ mix(static_cast<std::uint64_t>(state)));
    for (std::size_t coordinate = 0; coordinate < 6; ++coordinate) {
        random = mix(random);
        put(body, heroesAt + coordinate * sizeof(double), unitOf(random) * 100.0);
    }
    for (std::size_t at = fieldAt; at < body.size(); at += sizeof random) {
        random = mix(random);
        std::memcpy(body.data() + at, &random, std::min(sizeof random, body.size() - at));
    }
}

}  // namespace qk
