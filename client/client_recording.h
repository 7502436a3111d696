// The client's own recording of a match, asked for by QK_RECORD. The turn
// thread lays out each new state's entries and hands them over through a
// ring of bytes; the client's writer writes them to the file. The turn loop
// thus makes no system call for the recording and never waits on the file,
// and one producer and one consumer need no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "client/client_notices.h"
#include "client/writer_wake.h"
#include "os/os.h"
#include "protocol/recording.h"

namespace qk {

// The letters the watch obeyed, on their way to the turn thread, which lays
// each out among its own entries by its time: one producer and one consumer,
// as the ring below. The turn thread cannot record while it is suspended, so
// a few pauses' worth is room enough; a pause with no room is not recorded.
struct ObeyedLetters {
    static constexpr std::uint32_t capacity = 64;
    struct Obeyed {
        std::uint8_t letter;
        std::int64_t microseconds;
    };
    std::array<Obeyed, capacity> letters{};
    alignas(cacheLineBytes) std::atomic<std::uint32_t> obeyed{0};  // put in by the watch, in all
    alignas(cacheLineBytes) std::atomic<std::uint32_t> taken{0};   // taken out by the turn thread, in all
};

// The gap the turn thread owes the file: what it dropped since the last
// gap entry it handed over, which only a batch that fits would carry. The
// turn thread publishes it on the drop path alone (and clears it as the gap
// goes into the ring), so that the end can write it out whether the turn
// thread runs on, stands in a read or is frozen: it fills the slot the
// version does not name, then moves the version on, so the slot the version
// names is always whole, and a reader that finds the version unchanged
// after reading it read no half-written gap.
struct OwedGap {
    struct Slot {
        std::atomic<std::uint32_t> statesMissing{0};
        std::atomic<std::uint32_t> commandsMissing{0};
        std::atomic<StateNumber> firstCounter{noCounterYet};
        std::atomic<StateNumber> lastCounter{noCounterYet};
        std::atomic<std::uint64_t> at{0};  // the bytes handed over before the gap, in all
    };
    std::array<Slot, 2> slots;
    std::atomic<std::uint64_t> version{0};  // slots[version % 2] holds the gap owed
};

struct RecordingRing {
    // Large enough for the play of many writer passes at full speed, even
    // where a 1 ms sleep lasts a whole timer tick (15.6 ms on Windows).
    static constexpr std::size_t capacity = std::size_t{2} << 20;
    std::array<std::byte, capacity> bytes;
    // The turn thread's count and the writer's each on a cache line of their own.
    alignas(cacheLineBytes) std::atomic<std::uint64_t> handedOver{0};  // bytes the turn thread has put in, in all
    std::int64_t startedAt = 0;                                        // the recording's clock starts here
    alignas(cacheLineBytes) std::atomic<std::uint64_t> writtenOut{0};  // bytes the writer has taken out, in all
    WriterWake writerWake;  // each batch handed over wakes the writer, if it sleeps
    ObeyedLetters letters;
    alignas(cacheLineBytes) OwedGap owed;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The recording's clock: microseconds since the ring was made.
inline std::int64_t recordingMicroseconds(const RecordingRing& ring) {
    return (os::monotonicNanoseconds() - ring.startedAt) / 1000;
}

// The writer's own: the entries handed over, put in the file's form (each
// snapshot mostly as what changed since the one before), gathered for few
// writes. The turn thread never touches it.
struct RecordingFileForm {
    SnapshotDeltas deltas;
    std::array<std::byte, wholeSnapshotEntryBytes> across;  // an entry over the ring's end, put together
    static constexpr std::size_t capacity = std::size_t{256} << 10;
    std::array<std::byte, capacity> out;
    std::size_t used = 0;
};

struct ClientRecording {
    os::FileHandle file = os::FileHandle::invalid;
    RecordingRing* ring = nullptr;      // null when nothing is recorded; released with the process
    RecordingFileForm* form = nullptr;  // the writer's, with the ring
    ShownPath path;                     // for a line saying a write failed
    bool lastEntryWritten = false;      // a crash or the client's end: nothing may follow it
};

// When the environment variable QK_RECORD names a file: the file, emptied,
// with the recording's header and the team's registration written, and a
// ring for the turn thread. A
// file that cannot be written gives one line on standard error and no
// recording. Called before the turn thread starts: it allocates.
ClientRecording openClientRecording(const TeamInfo& team);

// The turn thread's side: the turn's entries as laid out in the batch, or,
// when the ring has no room for them, a count of what is missing, which
// goes into the ring as a gap entry ahead of the next batch that fits, and
// is owed (RecordingRing::owed) until then. Never waits, allocates nothing
// and takes no lock.
struct RecordingHandOver {
    RecordingRing* ring = nullptr;
    RecordingBatch batch;
    GapRecord missing{0, 0, noCounterYet, noCounterYet};
    StateNumber missingBeforeLast = noCounterYet;  // the state missing before missing.lastCounter
    bool snapshotDropped = false;                  // the last snapshot laid out did not fit
};
void handOverBatch(RecordingHandOver& handOver, StateNumber counter, bool hasSnapshot, bool hasCommand);

// The watch's side: the letter it has just obeyed, 'S' once the turn thread
// is suspended, 'R' before it is let go, so that no entry of the turn
// thread's from inside the pause comes before 'S' or after 'R' by time. An
// 'R' whose 'S' found no room is left out with it (`pauseRecorded` is the
// watch's to keep). Never waits and allocates nothing.
void recordObeyedLetter(RecordingRing& ring, std::uint8_t letter, bool& pauseRecorded);

// How many letters the watch has obeyed so far: the turn thread's, as it asks
// for a state, so that an 'R' obeyed after it can say so.
inline std::uint32_t lettersObeyed(const RecordingRing& ring) {
    return ring.letters.obeyed.load(std::memory_order_acquire);
}

// The turn thread's side, before it lays out an entry of time `now`: lays out
// in the batch the letters obeyed by then, at most two, so that the batch
// never fills. Before a snapshot, `obeyedWhenAsked` is lettersObeyed() as it
// was asked for: an 'R' obeyed since says the snapshot was asked for before
// it. True when it laid out any: the batch must be handed over.
bool batchObeyedLetters(RecordingHandOver& handOver, std::int64_t now,
                        std::optional<std::uint32_t> obeyedWhenAsked = std::nullopt);

// Whether something handed over is not yet written out. The writer's.
bool recordingWaiting(const ClientRecording& recording);

// The writer's side: writes out everything handed over whole so far; false
// when nothing was. Allocates nothing.
// Frozen: safe.
bool writeOutRecording(ClientRecording& recording);

// The recording's last write-out: everything handed over whole, or, when
// the turn thread owes a gap, what it handed over before the gap and then
// the gap. The turn thread may run on, stand in a read or be frozen: what
// it hands over or drops after the look is past the end. Allocates
// nothing: safe while the turn thread is frozen.
void writeOutWithTheGapOwed(ClientRecording& recording);

// After a crash, and after a last writeOutRecording: the recording ends
// with the crash. When the turn thread itself crashed while answering
// `answered` (`handOver` is its own, stopped in its crash), that state is
// recorded whatever the ring could not take: when the state itself was
// dropped, the states dropped before it go in a gap entry, then the state,
// then the crash. For a crash elsewhere both are null, since the turn thread
// may still be changing them: the gap it owes is written before the crash.
void recordCrash(ClientRecording& recording, const RecordingHandOver* handOver, const StateSnapshot* answered,
                 const CrashRecord& crash);

// The recording ends with how the client ended, when it ended otherwise than
// as the platform asked or by a crash: everything handed over and the gap
// owed first. Nothing is written after it.
void recordClientEnd(ClientRecording& recording, const ClientEndRecord& end);

// A last write-out, with the gap owed unless a crash or the client's end
// was the last entry, then the file is closed.
void closeClientRecording(ClientRecording& recording);

}  // namespace qk
