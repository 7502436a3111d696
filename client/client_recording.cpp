#include "client/client_recording.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/client_notices.h"
#include "protocol/control_block.h"
#include "recording_files/recording_file.h"

namespace qk {

ClientRecording openClientRecording(const TeamInfo& team) {
    const auto path = os::environmentVariable(u"QK_RECORD");
    if (!path) return {};
    os::Result<os::FileHandle> file = startRecordingFile(*path, RecordingSide::client);
    if (file.ok()) {
        std::array<std::byte, sizeof(RecordingEntry) + sizeof(RegistrationRecord)> entry;
        const RegistrationRecord registration = registrationRecordOf(team);
        if (const os::Error error =
                os::writeFile(file.value, encodeEntry(entry, EntryKind::registration, 0, bytesOf(registration)));
            !error.ok()) {
            os::closeFile(file.value);
            file = {os::FileHandle::invalid, error};
        }
    }
    if (file.ok()) {
        // Touched whole now, so that the client's memory stays flat through the match.
        auto* ring = new RecordingRing{};
        ring->startedAt = os::monotonicNanoseconds();
        ring->writerWake.handle = os::makeWake().value;
        auto* form = new RecordingFileForm{};
        return {file.value, ring, form, shownPath(*path)};
    }
    sayFileFailure("cannot record to QK_RECORD", shownPath(*path).view(), file.error, "playing on without recording");
    return {};
}

namespace {

// Both counts only grow, so head - writtenOut is what still waits. The acquire pairs with the
// writer's release: room it shows has been read out and may be overwritten.
bool fits(const RecordingRing& ring, std::uint64_t head, std::size_t bytes) {
    return head + bytes - ring.writtenOut.load(std::memory_order_acquire) <= RecordingRing::capacity;
}

void put(RecordingRing& ring, std::uint64_t& head, std::span<const std::byte> bytes) {
    if (bytes.empty()) return;  // no gap to say: memcpy may not be given its null pointer
    // A run that meets the end of the array goes on at its start: with 2 bytes left before the
    // end, 5 bytes go in as 2 and 3, and head grows by 5.
    const std::size_t at = head % RecordingRing::capacity;
    const std::size_t first = std::min(bytes.size(), RecordingRing::capacity - at);
    std::memcpy(ring.bytes.data() + at, bytes.data(), first);
    std::memcpy(ring.bytes.data(), bytes.data() + first, bytes.size() - first);
    head += bytes.size();
}

// The turn thread's, off its normal path. Each of the slot's values is
// stored with release, so that a reader that sees one of them sees the
// version moved on before it too, and finds the version changed when it
// looks again.
void publishOwed(RecordingRing& ring, const GapRecord& gap, std::uint64_t at) {
    OwedGap& owed = ring.owed;
    const std::uint64_t version = owed.version.load(std::memory_order_relaxed);
    OwedGap::Slot& slot = owed.slots[(version + 1) % owed.slots.size()];
    slot.statesMissing.store(gap.statesMissing, std::memory_order_release);
    slot.commandsMissing.store(gap.commandsMissing, std::memory_order_release);
    slot.firstCounter.store(gap.firstCounter, std::memory_order_release);
    slot.lastCounter.store(gap.lastCounter, std::memory_order_release);
    slot.at.store(at, std::memory_order_release);
    owed.version.store(version + 1, std::memory_order_release);
}

void countMissing(RecordingHandOver& handOver, StateNumber counter, bool hasSnapshot, bool hasCommand) {
    GapRecord& missing = handOver.missing;
    if (hasSnapshot) {
        if (missing.statesMissing++ == 0) missing.firstCounter = counter;
        handOver.missingBeforeLast = missing.lastCounter;
        missing.lastCounter = counter;
    }
    if (hasCommand) ++missing.commandsMissing;
    publishOwed(*handOver.ring, missing, handOver.ring->handedOver.load(std::memory_order_relaxed));
}

}  // namespace

void handOverBatch(RecordingHandOver& handOver, StateNumber counter, bool hasSnapshot, bool hasCommand) {
    RecordingRing& ring = *handOver.ring;
    const std::span<const std::byte> bytes = takeBatch(handOver.batch);
    if (bytes.empty()) return;
    const bool gap = handOver.missing.statesMissing != 0 || handOver.missing.commandsMissing != 0;
    std::array<std::byte, sizeof(RecordingEntry) + sizeof(GapRecord)> gapEntry;
    std::span<const std::byte> gapBytes;
    if (gap) {
        const std::int64_t microseconds = recordingMicroseconds(ring);
        gapBytes = encodeEntry(gapEntry, EntryKind::gap, microseconds, bytesOf(handOver.missing));
    }
    std::uint64_t head = ring.handedOver.load(std::memory_order_relaxed);
    // A command whose snapshot is missing goes with it: a reader would find it answering the state before.
    const bool orphan = hasCommand && !hasSnapshot && handOver.snapshotDropped;
    if (orphan || !fits(ring, head, gapBytes.size() + bytes.size())) {
        countMissing(handOver, counter, hasSnapshot, hasCommand);
        forgetLastSnapshot(handOver.batch);
        if (hasSnapshot) handOver.snapshotDropped = true;
        return;
    }
    if (hasSnapshot) handOver.snapshotDropped = false;
    put(ring, head, gapBytes);
    put(ring, head, bytes);
    if (gap) {
        handOver.missing = {0, 0, noCounterYet, noCounterYet};
        handOver.missingBeforeLast = noCounterYet;
        // No longer owed once the gap is in the ring: cleared before the ring
        // says so, so that a reader that writes the gap out from the ring
        // finds the version changed and does not write it twice.
        publishOwed(ring, handOver.missing, head);
    }
    ring.handedOver.store(head, std::memory_order_seq_cst);  // for wakeWriter
    wakeWriter(ring.writerWake);
}

void recordObeyedLetter(RecordingRing& ring, std::uint8_t letter, bool& pauseRecorded) {
    ObeyedLetters& letters = ring.letters;
    // A pause skips the exchange; any other letter passes only if a pause was recorded before it,
    // and uses that mark up.
    if (letter != pauseLetter && !std::exchange(pauseRecorded, false)) return;
    const std::uint32_t obeyed = letters.obeyed.load(std::memory_order_relaxed);
    // The unsigned difference stays right when the counts wrap, and 64 divides 2^32, so the slots
    // stay in order too.
    if (obeyed - letters.taken.load(std::memory_order_acquire) >= ObeyedLetters::capacity) return;
    letters.letters[obeyed % ObeyedLetters::capacity] = {letter, recordingMicroseconds(ring)};
    // Stored after the slot is filled, so that the acquire in batchObeyedLetters cannot show a
    // letter half written.
    letters.obeyed.store(obeyed + 1, std::memory_order_release);
    if (letter == pauseLetter) pauseRecorded = true;
}

bool batchObeyedLetters(RecordingHandOver& handOver, std::int64_t now, std::optional<std::uint32_t> obeyedWhenAsked) {
    ObeyedLetters& letters = handOver.ring->letters;
    std::uint32_t taken = letters.taken.load(std::memory_order_relaxed);
    const std::uint32_t obeyed = letters.obeyed.load(std::memory_order_acquire);
    constexpr std::uint32_t mostABatch = 2;
    std::uint32_t laidOut = 0;
    for (; taken != obeyed && laidOut < mostABatch; ++taken, ++laidOut) {
        const ObeyedLetters::Obeyed& letter = letters.letters[taken % ObeyedLetters::capacity];
        if (letter.microseconds > now) break;  // after the entry about to be laid out: it goes after it
        // Letters count from 0, so with 4 obeyed at the asking, letter 4 and later ones came after
        // it; an 'R' among them is marked.
        const bool askedBefore = letter.letter == resumeLetter && obeyedWhenAsked && taken >= *obeyedWhenAsked;
        batchLetter(handOver.batch, letter.letter, letter.microseconds, askedBefore);
    }
    // The release comes after the slots are read, as recordObeyedLetter may then reuse them.
    if (laidOut != 0) letters.taken.store(taken, std::memory_order_release);
    return laidOut != 0;
}

namespace {

// After a failed write a later entry would stand in the wrong place: the
// recording ends at the failure, where a reader takes it up to the cut.
void stopWriting(ClientRecording& recording, os::Error error) {
    os::closeFile(recording.file);
    // From here on writeOutRecording discards what is handed over, and recordCrash returns at
    // once.
    recording.file = os::FileHandle::invalid;
    sayFileFailure("cannot write the recording to QK_RECORD", recording.path.view(), error,
                   "it ends here and the match plays on");
}

}  // namespace

bool recordingWaiting(const ClientRecording& recording) {
    return recording.ring != nullptr && recording.ring->handedOver.load(std::memory_order_seq_cst) !=
                                            recording.ring->writtenOut.load(std::memory_order_relaxed);
}

namespace {

os::Error writeOutForm(ClientRecording& recording) {
    RecordingFileForm& form = *recording.form;
    const os::Error error = os::writeFile(recording.file, std::span{form.out}.first(std::exchange(form.used, 0)));
    return error;
}

// The bytes handed over from `at` on, at most as many as `across` takes,
// put together there over the ring's end.
std::span<const std::byte> putTogether(const RecordingRing& ring, std::uint64_t at, std::uint64_t head,
                                       std::span<std::byte> across) {
    const std::size_t count = std::min<std::uint64_t>(head - at, across.size());
    const std::size_t offset = at % RecordingRing::capacity;
    const std::size_t first = std::min(count, RecordingRing::capacity - offset);
    std::memcpy(across.data(), ring.bytes.data() + offset, first);
    std::memcpy(across.data() + first, ring.bytes.data(), count - first);
    return across.first(count);
}

// Writes out what was handed over before `head`, which the turn thread
// published, in the file's form; false when there was nothing. The turn
// thread hands over whole entries only, so every entry before `head` is
// whole, though one may run over the ring's end.
bool writeOutUpTo(ClientRecording& recording, std::uint64_t head) {
    RecordingRing& ring = *recording.ring;
    const std::uint64_t tail = ring.writtenOut.load(std::memory_order_relaxed);
    if (head <= tail) return false;
    if (recording.file == os::FileHandle::invalid) {
        ring.writtenOut.store(head, std::memory_order_release);
        return true;
    }
    RecordingFileForm& form = *recording.form;
    os::Error error;
    for (std::uint64_t at = tail; at < head && error.ok();) {
        // Room for the largest entry is left at every step: the form is never longer than what it puts in it.
        const std::size_t offset = at % RecordingRing::capacity;
        const std::span<const std::byte> ahead =
            std::span{ring.bytes}.subspan(offset, std::min<std::uint64_t>(head - at, RecordingRing::capacity - offset));
        std::size_t taken = wholeEntriesIn(ahead, form.out.size() - form.used);
        std::span<const std::byte> entries = ahead.first(taken);
        if (taken == 0) {
            entries = putTogether(ring, at, head, form.across);
            taken = laidOutEntryBytes(entries);
            if (taken != 0 && taken <= entries.size()) entries = entries.first(taken);
            taken = entries.size();  // were they not entries, they go as they are rather than be lost
        }
        form.used += inFileForm(form.deltas, entries, std::span{form.out}.subspan(form.used)).size();
        at += taken;
        if (form.out.size() - form.used < wholeSnapshotEntryBytes) error = writeOutForm(recording);
    }
    if (error.ok() && form.used != 0) error = writeOutForm(recording);
    form.used = 0;
    // The ring is emptied all the same, so that the turn thread never loses more to a file that is gone.
    ring.writtenOut.store(head, std::memory_order_release);
    if (!error.ok()) stopWriting(recording, error);
    return true;
}

}  // namespace

bool writeOutRecording(ClientRecording& recording) {
    if (recording.ring == nullptr) return false;
    return writeOutUpTo(recording, recording.ring->handedOver.load(std::memory_order_acquire));
}

namespace {

std::optional<GapRecord> gapIn(const GapRecord& gap) {
    if (gap.statesMissing == 0 && gap.commandsMissing == 0) return std::nullopt;
    return gap;
}

os::Error writeGap(ClientRecording& recording, const GapRecord& gap) {
    std::array<std::byte, sizeof(RecordingEntry) + sizeof(GapRecord)> entry;
    return os::writeFile(recording.file,
                         encodeEntry(entry, EntryKind::gap, recordingMicroseconds(*recording.ring), bytesOf(gap)));
}

}  // namespace

void writeOutWithTheGapOwed(ClientRecording& recording) {
    if (recording.ring == nullptr) return;
    RecordingRing& ring = *recording.ring;
    const OwedGap& owed = ring.owed;
    // The turn thread publishes only when a batch does not fit, and once
    // more as the gap goes in with the next that does, each in a few
    // stores: a few looks find a version that held still while it was read.
    constexpr int looks = 100;
    for (int look = 0; look < looks; ++look) {
        const std::uint64_t version = owed.version.load(std::memory_order_acquire);
        const OwedGap::Slot& slot = owed.slots[version % owed.slots.size()];
        const GapRecord gap{
            slot.statesMissing.load(std::memory_order_acquire), slot.commandsMissing.load(std::memory_order_acquire),
            slot.firstCounter.load(std::memory_order_acquire), slot.lastCounter.load(std::memory_order_acquire)};
        const std::uint64_t at = slot.at.load(std::memory_order_acquire);
        if (owed.version.load(std::memory_order_relaxed) != version) continue;
        if (const std::optional<GapRecord> owing = gapIn(gap)) {
            // The recording ends where the gap stands: what the turn thread
            // handed over before it, then the gap. Whatever it does after
            // the look is past the end.
            writeOutUpTo(recording, at);
            if (recording.file == os::FileHandle::invalid) return;
            if (const os::Error error = writeGap(recording, *owing); !error.ok()) stopWriting(recording, error);
            return;
        }
        // Nothing owed at the look: everything handed over up to a head read
        // after it, unless a drop came in between.
        const std::uint64_t head = ring.handedOver.load(std::memory_order_acquire);
        if (owed.version.load(std::memory_order_acquire) != version) continue;
        writeOutUpTo(recording, head);
        return;
    }
    writeOutRecording(recording);
}

namespace {

// What the ring dropped of the turn the strategy crashed on: the gap before
// the state (less the state itself, which follows it whole), then the state.
os::Error recordDroppedCrashState(ClientRecording& recording, const RecordingHandOver& handOver,
                                  const StateSnapshot& answered) {
    const std::int64_t microseconds = recordingMicroseconds(*recording.ring);
    GapRecord before = handOver.missing;
    before.statesMissing -= 1;
    before.lastCounter = handOver.missingBeforeLast;
    if (before.statesMissing == 0) before.firstCounter = before.lastCounter = noCounterYet;
    if (const std::optional<GapRecord> gap = gapIn(before)) {
        if (const os::Error error = writeGap(recording, *gap); !error.ok()) return error;
    }
    std::array<std::byte, wholeSnapshotEntryBytes> state;
    return os::writeFile(recording.file, wholeSnapshotEntry(recording.form->deltas, state, answered, microseconds));
}

}  // namespace

void recordCrash(ClientRecording& recording, const RecordingHandOver* handOver, const StateSnapshot* answered,
                 const CrashRecord& crash) {
    if (recording.ring == nullptr || recording.file == os::FileHandle::invalid) return;
    recording.lastEntryWritten = true;
    if (handOver == nullptr) writeOutWithTheGapOwed(recording);
    if (recording.file == os::FileHandle::invalid) return;
    const bool stateDropped = handOver != nullptr && answered != nullptr && handOver->snapshotDropped &&
                              handOver->missing.statesMissing > 0 && handOver->missing.lastCounter == crash.counter;
    if (stateDropped) {
        if (const os::Error error = recordDroppedCrashState(recording, *handOver, *answered); !error.ok()) {
            stopWriting(recording, error);
            return;
        }
    }
    // The state a strategy crashed on is whole in the file: it is what a team looks at first.
    std::array<std::byte, wholeSnapshotEntryBytes> restated;
    if (const std::span<const std::byte> again =
            restatedLastSnapshot(recording.form->deltas, restated, recordingMicroseconds(*recording.ring));
        !again.empty()) {
        if (const os::Error error = os::writeFile(recording.file, again); !error.ok()) {
            stopWriting(recording, error);
            return;
        }
    }
    std::array<std::byte, sizeof(RecordingEntry) + sizeof(CrashRecord)> entry;
    if (const os::Error error =
            os::writeFile(recording.file,
                          encodeEntry(entry, EntryKind::crash, recordingMicroseconds(*recording.ring), bytesOf(crash)));
        !error.ok()) {
        stopWriting(recording, error);
    }
}

void recordClientEnd(ClientRecording& recording, const ClientEndRecord& end) {
    if (recording.ring == nullptr || recording.file == os::FileHandle::invalid || recording.lastEntryWritten) return;
    recording.lastEntryWritten = true;
    writeOutWithTheGapOwed(recording);
    if (recording.file == os::FileHandle::invalid) return;
    std::array<std::byte, sizeof(RecordingEntry) + sizeof(ClientEndRecord)> entry;
    if (const os::Error error = os::writeFile(
            recording.file,
            encodeEntry(entry, EntryKind::clientEnd, recordingMicroseconds(*recording.ring), bytesOf(end)));
        !error.ok()) {
        stopWriting(recording, error);
    }
}

void closeClientRecording(ClientRecording& recording) {
    // After the last entry, what the turn thread hands over is past the end.
    if (!recording.lastEntryWritten) writeOutWithTheGapOwed(recording);
    os::closeFile(recording.file);
    recording.file = os::FileHandle::invalid;
}

}  // namespace qk
