// The client's own recording of a match, asked for by QK_RECORD. The turn
// thread lays out each new state's entries and hands them over through a
// ring of bytes; the main thread writes them to the file on each pass of its
// watch and once more at the end. The turn loop thus makes no system call
// for the recording, and one writer and one reader need no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "os/os.h"

namespace qk {

struct RecordingRing {
    // Large enough for the play of one watch pass at full speed, even where
    // a 1 ms sleep lasts a whole timer tick (15.6 ms on Windows).
    static constexpr std::size_t capacity = std::size_t{2} << 20;
    std::array<std::byte, capacity> bytes;
    std::atomic<std::uint64_t> handedOver{0};  // bytes the turn thread has put in, in all
    std::atomic<std::uint64_t> writtenOut{0};  // bytes the main thread has taken out, in all
    std::int64_t startedAt = 0;                // the recording's clock starts here
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

struct ClientRecording {
    os::FileHandle file = os::FileHandle::invalid;
    RecordingRing* ring = nullptr;  // null when nothing is recorded
};

// When the environment variable QK_RECORD names a file: the file, emptied,
// with the recording's header written, and a ring for the turn thread. A
// file that cannot be written gives one line on standard error and no
// recording.
ClientRecording openClientRecording();

// The turn thread's side. Waits, without sleeping, only while the ring is
// full, that is while the file cannot take the recording as fast as the
// match goes. Allocates nothing and takes no lock.
void handOver(RecordingRing& ring, std::span<const std::byte> bytes);

// The main thread's side: writes out everything handed over whole so far.
// Safe while the turn thread is frozen.
void writeOutRecording(ClientRecording& recording);

// A last write-out, then the file is closed. The ring is released only when
// the turn thread has finished; else it may still stand on it, and the end
// of the process releases it.
void closeClientRecording(ClientRecording& recording, bool turnThreadFinished);

}  // namespace qk
