#include "client/client_recording.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/recording_file.h"

namespace qk {

ClientRecording openClientRecording() {
    const auto path = os::environmentVariable(u"QK_RECORD");
    if (!path) return {};
    const os::Result<os::FileHandle> file = startRecordingFile(*path, RecordingSide::client);
    if (file.ok()) {
        // Touched whole now, so that the client's memory stays flat through the match.
        auto* ring = new RecordingRing{};
        ring->startedAt = os::monotonicNanoseconds();
        return {file.value, ring};
    }
    const std::string line =
        "qk-client: cannot record to QK_RECORD (" + os::errorText(file.error) + "); playing on without recording\n";
    os::writeStandardError(std::as_bytes(std::span{line}));
    return {};
}

void handOver(RecordingRing& ring, std::span<const std::byte> bytes) {
    const std::uint64_t head = ring.handedOver.load(std::memory_order_relaxed);
    while (head + bytes.size() - ring.writtenOut.load(std::memory_order_acquire) > RecordingRing::capacity) {
    }
    const std::size_t at = head % RecordingRing::capacity;
    const std::size_t first = std::min(bytes.size(), RecordingRing::capacity - at);
    std::memcpy(ring.bytes.data() + at, bytes.data(), first);
    std::memcpy(ring.bytes.data(), bytes.data() + first, bytes.size() - first);
    ring.handedOver.store(head + bytes.size(), std::memory_order_release);
}

namespace {

// After a failed write a later entry would stand in the wrong place: the
// recording ends at the failure, where a reader takes it up to the cut.
void stopWriting(ClientRecording& recording, os::Error error) {
    os::closeFile(recording.file);
    recording.file = os::FileHandle::invalid;
    const std::string line = "qk-client: cannot write the recording to QK_RECORD any more (" + os::errorText(error) +
                             "); it ends here and the match plays on\n";
    os::writeStandardError(std::as_bytes(std::span{line}));
}

}  // namespace

void writeOutRecording(ClientRecording& recording) {
    if (recording.ring == nullptr) return;
    RecordingRing& ring = *recording.ring;
    const std::uint64_t tail = ring.writtenOut.load(std::memory_order_relaxed);
    const std::uint64_t head = ring.handedOver.load(std::memory_order_acquire);
    if (head == tail) return;
    if (recording.file == os::FileHandle::invalid) {
        ring.writtenOut.store(head, std::memory_order_release);
        return;
    }
    const std::size_t at = tail % RecordingRing::capacity;
    const std::size_t count = head - tail;
    const std::size_t first = std::min(count, RecordingRing::capacity - at);
    os::Error error = os::writeFile(recording.file, std::span{ring.bytes}.subspan(at, first));
    if (!error && count > first) error = os::writeFile(recording.file, std::span{ring.bytes}.first(count - first));
    // The ring is emptied all the same, so that the turn thread never waits on a file that is gone.
    ring.writtenOut.store(head, std::memory_order_release);
    if (error) stopWriting(recording, error);
}

void closeClientRecording(ClientRecording& recording, bool turnThreadFinished) {
    writeOutRecording(recording);
    os::closeFile(recording.file);
    recording.file = os::FileHandle::invalid;
    if (turnThreadFinished) delete recording.ring;
    recording.ring = nullptr;
}

}  // namespace qk
