// A recording of a match: what crossed the pipe (and, from the platform's
// side, the control letters written), in order, with the time of each. The
// client writes one when QK_RECORD names a file; qk-match writes one with
// --record and plays one back with --replay.
//
// Layout, little-endian:
//   RecordingHeader (32 bytes), then entries until the end of the file.
//   Each entry: RecordingEntry (16 bytes), then its record's bytes as they
//   crossed the pipe: a StateSnapshot (2808) for 'S', a CommandRecord (128)
//   for 'C', nothing for 'L' (the letter is in the entry).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/match_protocol.h"

namespace qk {

inline constexpr std::array<char, 8> recordingMagic{'Q', 'K', 'R', 'E', 'C', 'O', 'R', 'D'};
inline constexpr std::uint32_t recordingVersion = 1;

enum class RecordingSide : std::uint32_t { client = 1, platform = 2 };

struct RecordingHeader {
    std::array<char, 8> magic;
    std::uint32_t version;
    std::uint32_t snapshotBytes;  // sizeof(StateSnapshot), so a reader can tell a different layout
    std::uint32_t commandBytes;   // sizeof(CommandRecord)
    RecordingSide side;
    std::uint64_t reserved;  // zero
};
static_assert(sizeof(RecordingHeader) == 32);
static_assert(offsetof(RecordingHeader, magic) == 0);
static_assert(offsetof(RecordingHeader, version) == 8);
static_assert(offsetof(RecordingHeader, snapshotBytes) == 12);
static_assert(offsetof(RecordingHeader, commandBytes) == 16);
static_assert(offsetof(RecordingHeader, side) == 20);
static_assert(offsetof(RecordingHeader, reserved) == 24);

enum class EntryKind : std::uint8_t { snapshot = 'S', command = 'C', letter = 'L' };

struct RecordingEntry {
    EntryKind kind;
    std::uint8_t letter;  // the control letter, for EntryKind::letter; zero otherwise
    std::array<std::uint8_t, 6> reserved;
    std::int64_t microseconds;  // since the recording began
};
static_assert(sizeof(RecordingEntry) == 16);
static_assert(offsetof(RecordingEntry, kind) == 0);
static_assert(offsetof(RecordingEntry, letter) == 1);
static_assert(offsetof(RecordingEntry, microseconds) == 8);

RecordingHeader makeRecordingHeader(RecordingSide side);

// The largest entry, head and record together, for a buffer that takes any.
inline constexpr std::size_t largestEntryBytes = sizeof(RecordingEntry) + sizeof(StateSnapshot);

// Lays an entry and its record out in `buffer` and returns the bytes to
// write. Allocates nothing: the turn thread records with it.
std::span<const std::byte> encodeEntry(std::span<std::byte, largestEntryBytes> buffer, EntryKind kind,
                                       std::int64_t microseconds, std::span<const std::byte> record,
                                       std::uint8_t letter = 0);

// One entry as read back.
struct RecordedEntry {
    EntryKind kind;
    std::uint8_t letter;
    std::int64_t microseconds;
    std::vector<std::byte> record;
};

struct Recording {
    RecordingSide side = RecordingSide::client;
    std::vector<RecordedEntry> entries;
    // Where the last entry was cut short (a process can end in the middle of
    // a write); that entry is left out and the rest is read.
    std::optional<std::size_t> cutShortAt;
};

struct RecordingRead {
    Recording recording;
    std::string error;  // a malformation, with its offset; empty when the file could be used
};

RecordingRead parseRecording(std::span<const std::byte> bytes);

}  // namespace qk
