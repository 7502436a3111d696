// Recordings for tests, laid out by the same batches a writer uses, so that a
// test's file holds exactly what a match would have written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/match_protocol.h"
#include "protocol/recording.h"

namespace qk {

// A snapshot with this counter and a zero body, as the tests send it.
inline StateSnapshot snapshotWithCounter(std::int32_t counter) {
    StateSnapshot snapshot{};
    snapshot.counter = counter;
    return snapshot;
}

// A recording's bytes: its header, then what each batch laid out.
struct RecordingLayout {
    explicit RecordingLayout(RecordingSide side) {
        const RecordingHeader header = makeRecordingHeader(side);
        bytes.assign(bytesOf(header).begin(), bytesOf(header).end());
    }

    // Appends what the batch holds and empties it, as a writer writes it out.
    void take() {
        const std::span<const std::byte> laid = takeBatch(batch);
        bytes.insert(bytes.end(), laid.begin(), laid.end());
    }

    RecordingBatch batch;
    std::vector<std::byte> bytes;
};

}  // namespace qk
