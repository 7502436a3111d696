// The bytes that cross the pipe between the client and the match platform.
// Every record here is written and read byte for byte, so its size and each
// field's offset are part of the wire format and are pinned by static_assert.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace qk {

static_assert(std::endian::native == std::endian::little,
              "records are sent in memory order, which must be little-endian");
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

// The wide text "i" with its NUL unit: 4 bytes, unlike the one-byte letters.
inline constexpr std::array<std::byte, 4> helloMessage{std::byte{0x69}, std::byte{0}, std::byte{0}, std::byte{0}};
inline constexpr std::byte stateRequestMessage{0x72};  // 'r'
inline constexpr std::byte commandTagMessage{0x77};    // 'w'

inline constexpr std::size_t teamSlotUnits = 20;
using TeamSlot = std::array<char16_t, teamSlotUnits>;

struct TeamInfo {
    TeamSlot teamName;
    TeamSlot heroName1;
    TeamSlot heroName2;
    TeamSlot heroName3;
    TeamSlot userName;
    TeamSlot passcode;
};
static_assert(sizeof(TeamInfo) == 240);
static_assert(offsetof(TeamInfo, teamName) == 0);
static_assert(offsetof(TeamInfo, heroName1) == 40);
static_assert(offsetof(TeamInfo, heroName2) == 80);
static_assert(offsetof(TeamInfo, heroName3) == 120);
static_assert(offsetof(TeamInfo, userName) == 160);
static_assert(offsetof(TeamInfo, passcode) == 200);

inline constexpr std::size_t snapshotBodyBytes = 2804;

// A state's number, as the snapshot's counter carries it: the wire decides
// its width, and every side that names a particular state holds it so.
using StateNumber = std::int32_t;

struct StateSnapshot {
    StateNumber counter;
    std::array<std::byte, snapshotBodyBytes> body;
};
static_assert(sizeof(StateSnapshot) == 2808);
static_assert(offsetof(StateSnapshot, counter) == 0);
static_assert(offsetof(StateSnapshot, body) == 4);

struct CommandRecord {
    std::int32_t kind;
    std::array<std::byte, 12> unusedAfterKind;
    double firstReal;
    double secondReal;
    std::array<std::byte, 96> unusedAfterReals;
};
static_assert(sizeof(CommandRecord) == 128);
static_assert(offsetof(CommandRecord, kind) == 0);
static_assert(offsetof(CommandRecord, unusedAfterKind) == 4);
static_assert(offsetof(CommandRecord, firstReal) == 16);
static_assert(offsetof(CommandRecord, secondReal) == 24);
static_assert(offsetof(CommandRecord, unusedAfterReals) == 32);

// The sizes of the two messages a client sends: the hello with its team, and
// a command behind its tag.
inline constexpr std::size_t registrationMessageBytes = helloMessage.size() + sizeof(TeamInfo);
inline constexpr std::size_t commandMessageBytes = 1 + sizeof(CommandRecord);

// The counter a client remembers before it has answered anything.
inline constexpr StateNumber noCounterYet = -1;

// A state's number from a wider figure (a schedule's arithmetic, a count of
// states): nothing when the counter cannot hold it, so that none wraps.
constexpr std::optional<StateNumber> stateNumberOf(std::int64_t value) {
    if (!std::in_range<StateNumber>(value)) return std::nullopt;
    return static_cast<StateNumber>(value);
}

// Copies text into a slot and zeroes the rest, so that a slot never carries
// stale bytes. Returns false, leaving the slot empty, when text and its NUL
// unit do not fit.
bool fillTeamSlot(TeamSlot& slot, std::u16string_view text);

// The text in a slot up to its NUL unit, or the whole slot if it has none.
std::u16string_view teamSlotText(const TeamSlot& slot);

// The bytes of a fixed-size record (or header, or entry), exactly as they
// are written to the pipe or a file.
template <typename Fixed>
std::span<const std::byte, sizeof(Fixed)> bytesOf(const Fixed& fixed) {
    return std::span<const std::byte, sizeof(Fixed)>{reinterpret_cast<const std::byte*>(&fixed), sizeof(Fixed)};
}

template <typename Fixed>
std::span<std::byte, sizeof(Fixed)> bytesOf(Fixed& fixed) {
    return std::span<std::byte, sizeof(Fixed)>{reinterpret_cast<std::byte*>(&fixed), sizeof(Fixed)};
}

}  // namespace qk
