// --record: the match as the platform's side saw it, in the recording format
// that the client writes too and that --replay plays back.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "os/os.h"
#include "protocol/recording.h"

namespace qk {

struct MatchRecorder {
    os::FileHandle file = os::FileHandle::invalid;  // invalid when nothing is recorded
    std::int64_t startedAt = 0;
    std::array<std::byte, largestEntryBytes> buffer{};
};

// No file when path is empty. A file that cannot be written gives the reason
// in failure, so that the match is refused before it starts.
MatchRecorder openRecorder(const std::string& path, std::int64_t startedAt, std::string& failure);
void recordEntry(MatchRecorder& recorder, EntryKind kind, std::span<const std::byte> record, std::uint8_t letter = 0);
void closeRecorder(MatchRecorder& recorder);

}  // namespace qk
