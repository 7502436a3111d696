// Recordings for tests, laid out by the same batches a writer uses, so that a
// test's file holds exactly what a match would have written.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "match/recordings/recorded_match.h"
#include "protocol/match_protocol.h"
#include "protocol/recording.h"
#include "scripted_platform/scripted_platform.h"

namespace qk {

// The largest entry, head and payload together, for a buffer that takes any.
inline constexpr std::size_t largestEntryBytes = sizeof(RecordingEntry) + sizeof(StateSnapshot);

// A recording's bytes: its header, then what each batch laid out.
struct RecordingLayout {
    explicit RecordingLayout(RecordingSide side) {
        const RecordingHeader header = makeRecordingHeader(side, 0);
        bytes.assign(bytesOf(header).begin(), bytesOf(header).end());
    }

    // Appends what the batch holds and empties it, as a writer writes it out.
    void take() {
        const std::span<const std::byte> laid = takeBatch(batch);
        bytes.insert(bytes.end(), laid.begin(), laid.end());
    }

    // The same, as a writer writes it to the file: each snapshot mostly as what changed.
    void takeInFileForm() {
        std::array<std::byte, largestTurnBytes> form;
        const std::span<const std::byte> written = inFileForm(deltas, takeBatch(batch), form);
        bytes.insert(bytes.end(), written.begin(), written.end());
    }

    RecordingBatch batch;
    SnapshotDeltas deltas;
    std::vector<std::byte> bytes;
};

// A recording read whole, for a test to look at entry by entry, through the
// one reader every user of the format calls.
struct Recording {
    RecordingSide side = RecordingSide::client;
    bool holdsLetters = true;
    std::int64_t startedUnixSeconds = 0;
    std::vector<RecordedEntry> entries;
    // Where the last entry was cut short; that entry is left out.
    std::optional<std::size_t> cutShortAt;
};

// Returns what is malformed, with its offset, or nothing when the bytes can be used.
[[nodiscard]] inline std::string parseRecording(std::span<const std::byte> bytes, Recording& recording) {
    recording = {};
    RecordingReader reader{[&bytes](std::span<std::byte> buffer) {
        const std::size_t count = std::min(buffer.size(), bytes.size());
        std::memcpy(buffer.data(), bytes.data(), count);
        bytes = bytes.subspan(count);
        return count;
    }};
    if (std::string error = reader.readHeader(); !error.empty()) return error;
    recording.side = reader.side();
    recording.holdsLetters = reader.holdsLetters();
    recording.startedUnixSeconds = reader.startedUnixSeconds();
    for (RecordedEntry entry; reader.next(entry);) recording.entries.push_back(std::move(entry));
    recording.cutShortAt = reader.cutShortAt();
    return reader.error();
}

// The heads of a file's entries as they stand in its bytes, for a test to
// see what a writer chose (a snapshot whole or as runs); the reader is what
// every user of the format reads with.
inline std::vector<RecordingEntry> entryHeadsIn(std::span<const std::byte> bytes) {
    std::vector<RecordingEntry> heads;
    for (std::size_t at = sizeof(RecordingHeader); at + sizeof(RecordingEntry) <= bytes.size();) {
        RecordingEntry head;
        std::memcpy(&head, bytes.data() + at, sizeof head);
        heads.push_back(head);
        const std::size_t entryBytes =
            head.kind == EntryKind::delta ? sizeof head + head.repeats : laidOutEntryBytes(bytes.subspan(at));
        if (entryBytes == 0) break;
        at += entryBytes;
    }
    return heads;
}

// What the recorded match's page measures of it.
inline RecordedMatch measureRecording(const Recording& recording) {
    std::size_t taken = 0;
    RecordedMatch match = measureEntries(recording.side, recording.holdsLetters, [&](RecordedEntry& entry) {
        if (taken == recording.entries.size()) return false;
        entry = recording.entries[taken++];
        return true;
    });
    match.cutShortAt = recording.cutShortAt;
    match.startedUnixSeconds = recording.startedUnixSeconds;
    return match;
}

}  // namespace qk
