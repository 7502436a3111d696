/*
 * Writes and reads match recordings, a header followed by timed entries, and puts crashes and
 * client ends into words. The batch functions lay entries into a RecordingBatch and fold equal
 * snapshots into a count, takeBatch hands the bytes over, and inFileForm turns their snapshots
 * into differences from the one before. A reader calls readHeader first, then next until it
 * returns false, and gets every snapshot back whole. Order matters throughout: a delta is applied
 * to the snapshot before it in the file, so one SnapshotDeltas must see all of a file's snapshots
 * in the order they are written.
 */
#include "protocol/recording.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace qk {
namespace {

// The size follows from the kind and, for a crash, from the file's version: a version 7 file holds
// crashRecordBytesBeforeVersion8, a version 4 file crashRecordBytesBeforeVersion5. The zero for a
// delta is no real size, so callers must treat that kind apart.
std::size_t payloadBytesOf(EntryKind kind, std::uint32_t version) {
    switch (kind) {
        case EntryKind::snapshot: return sizeof(StateSnapshot);
        case EntryKind::command: return sizeof(CommandRecord);
        case EntryKind::crash:
            return version >= 8   ? sizeof(CrashRecord)
                   : version >= 5 ? crashRecordBytesBeforeVersion8
                                  : crashRecordBytesBeforeVersion5;
        case EntryKind::gap: return sizeof(GapRecord);
        case EntryKind::registration: return sizeof(RegistrationRecord);
        case EntryKind::clientEnd: return sizeof(ClientEndRecord);
        case EntryKind::letter:
        case EntryKind::again:
        case EntryKind::delta: return 0;  // a 'D' entry says its own
    }
    return 0;
}

// The kind is a raw byte, perhaps from a damaged file, so values outside the enumeration fall
// through to false. A kind counts only from the version that allows it: a delta in a version 9
// file is as unknown as a stray byte.
bool isKnownKind(std::uint8_t kind, std::uint32_t version) {
    switch (static_cast<EntryKind>(kind)) {
        case EntryKind::snapshot:
        case EntryKind::command:
        case EntryKind::letter: return true;
        case EntryKind::again: return version >= 2;
        case EntryKind::crash:
        case EntryKind::gap: return version >= 3;
        case EntryKind::registration: return version >= 4;
        case EntryKind::clientEnd: return version >= 6;
        case EntryKind::delta: return version >= 10;
    }
    return false;
}

std::string at(std::size_t offset, const std::string& what) {
    return "at byte " + std::to_string(offset) + ": " + what;
}

// Returns an empty string for a header that can be read. The magic comes first because the other
// fields mean nothing without it. The record sizes must equal this program's own, since
// payloadBytesOf sizes snapshots and commands by sizeof and not by the header.
std::string checkHeader(const RecordingHeader& header) {
    if (header.magic != recordingMagic) return at(0, "not a match recording (the magic is wrong)");
    if (header.version < oldestReadableRecordingVersion || header.version > recordingVersion) {
        return at(offsetof(RecordingHeader, version),
                  "format version " + std::to_string(header.version) + ", this program reads versions " +
                      std::to_string(oldestReadableRecordingVersion) + " to " + std::to_string(recordingVersion));
    }
    if (header.snapshotBytes != sizeof(StateSnapshot)) {
        return at(offsetof(RecordingHeader, snapshotBytes), "snapshots of " + std::to_string(header.snapshotBytes) +
                                                                " bytes, not " + std::to_string(sizeof(StateSnapshot)));
    }
    if (header.commandBytes != sizeof(CommandRecord)) {
        return at(offsetof(RecordingHeader, commandBytes), "commands of " + std::to_string(header.commandBytes) +
                                                               " bytes, not " + std::to_string(sizeof(CommandRecord)));
    }
    if (header.side != RecordingSide::client && header.side != RecordingSide::platform) {
        return at(offsetof(RecordingHeader, side), "recorded by an unknown side");
    }
    return {};
}

}  // namespace

RecordingHeader makeRecordingHeader(RecordingSide side, std::int64_t startedUnixSeconds) {
    return {recordingMagic, recordingVersion, sizeof(StateSnapshot), sizeof(CommandRecord), side, startedUnixSeconds};
}

// The passcode's text is left out of the record and only its length is kept. The count stops at
// the first NUL unit or at the slot's end, so "abc" gives 3 and a slot filled without a NUL gives
// 20.
RegistrationRecord registrationRecordOf(const TeamInfo& team) {
    RegistrationRecord record{team.teamName, team.heroName1, team.heroName2, team.heroName3, team.userName, 0, 0};
    while (record.passcodeUnits < team.passcode.size() && team.passcode[record.passcodeUnits] != u'\0') {
        ++record.passcodeUnits;
    }
    return record;
}

// The buffer must hold the head and the payload together; nothing here checks it. The result is a
// view into that buffer, valid until the buffer is written again.
std::span<const std::byte> encodeEntry(std::span<std::byte> buffer, EntryKind kind, std::int64_t microseconds,
                                       std::span<const std::byte> payload, std::uint8_t letter) {
    const RecordingEntry entry{kind, letter, 0, 0, 0, microseconds};
    std::memcpy(buffer.data(), &entry, sizeof entry);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty())
        std::memcpy(buffer.data() + sizeof entry, payload.data(), payload.size());  // a letter has none
    return buffer.first(sizeof entry + payload.size());
}

// Here the time is that of the last repeat counted, as batchRepeats passes it, and the entry has
// no payload: the snapshot meant is the last one before it.
std::span<const std::byte> encodeRepeats(std::span<std::byte> buffer, std::uint32_t repeats,
                                         std::int64_t microseconds) {
    const RecordingEntry entry{EntryKind::again, 0, 0, 0, repeats, microseconds};
    std::memcpy(buffer.data(), &entry, sizeof entry);
    return buffer.first(sizeof entry);
}

namespace {

// Copies the value out because an offset into raw bytes need not be aligned for Value. The caller
// makes sure that the whole value lies inside the span.
template <typename Value>
Value readAt(std::span<const std::byte> bytes, std::size_t offset) {
    Value value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Subtracting one from every byte sets the top bit of a byte that was zero, and ~word drops bytes
// whose top bit was set already. A borrow can mark a wrong byte only above a real zero, so the yes
// or no is exact. Given the XOR of two words, a zero byte means a place where they agree.
bool hasAZeroByte(std::uint64_t word) { return ((word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL) != 0; }

// Runs shorter apart than a run's head cost less carried along than split.
constexpr std::size_t runsApartAtLeast = sizeof(DeltaRun);

// The runs that turn `before` into `after`, into `out`; nothing when they
// would take as much room as the snapshot whole.
std::optional<std::size_t> encodeRuns(std::span<const std::byte> before, std::span<const std::byte> after,
                                      std::span<std::byte> out) {
    const std::size_t size = after.size();
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < size) {
        while (at + 8 <= size && readAt<std::uint64_t>(before, at) == readAt<std::uint64_t>(after, at)) at += 8;
        while (at < size && before[at] == after[at]) ++at;
        if (at == size) break;
        // A run opens at the first differing byte, and `end` stays one past the last difference
        // found. With differences at bytes 10 and 12, start is 10 and end 11; byte 11 agrees but
        // the gap is still short, byte 12 moves end to 13, and one run of 3 bytes covers both.
        const std::size_t start = at;
        std::size_t end = at + 1;
        for (std::size_t next = end; next < size && next - end < runsApartAtLeast;) {
            // Eight bytes that all differ go at once: bodies that change everywhere are met a word at a time.
            if (next == end && next + 8 <= size &&
                !hasAZeroByte(readAt<std::uint64_t>(before, next) ^ readAt<std::uint64_t>(after, next))) {
                // Both move together, so the gap stays zero and the next word can be tried at
                // once.
                end = next += 8;
                continue;
            }
            if (before[next] != after[next]) end = next + 1;
            ++next;
        }
        const std::size_t bytes = end - start;
        // Tested before anything is copied, so `out` needs no more room than one snapshot, and a
        // delta's runs stay strictly smaller than a snapshot, which the reader insists on.
        if (used + sizeof(DeltaRun) + bytes >= size) return std::nullopt;
        // Both figures fit 16 bits because a snapshot is 2808 bytes.
        const DeltaRun run{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(bytes)};
        std::memcpy(out.data() + used, &run, sizeof run);
        std::memcpy(out.data() + used + sizeof run, after.data() + start, bytes);
        used += sizeof run + bytes;
        at = end;
    }
    // Zero is a valid result: two equal snapshots give a delta with no runs, which is not the same
    // as the nullopt that asks for a whole snapshot.
    return used;
}

// Chooses between a delta and a whole snapshot and moves `deltas` on to the new one. `out` needs
// room for a whole entry even when a delta comes of it. Neither `snapshot` nor `out` may overlap
// deltas.previous, which is overwritten here.
std::span<const std::byte> snapshotEntry(SnapshotDeltas& deltas, std::span<std::byte> out,
                                         std::span<const std::byte> snapshot, std::int64_t microseconds,
                                         bool mayBeRuns) {
    std::optional<std::size_t> runs;
    // After a whole snapshot sinceWhole is 0, and each delta adds one. If the limit were 4, three
    // deltas could follow before the fourth snapshot had to be whole, so a whole one comes at
    // least once in every snapshotsBetweenWhole.
    if (mayBeRuns && deltas.any && deltas.sinceWhole + 1 < snapshotsBetweenWhole) {
        runs = encodeRuns(bytesOf(deltas.previous), snapshot, out.subspan(sizeof(RecordingEntry)));
    }
    // This must follow encodeRuns, which still compares against the old snapshot.
    std::memcpy(&deltas.previous, snapshot.data(), sizeof deltas.previous);
    deltas.any = true;
    deltas.previousWhole = !runs;
    deltas.sinceWhole = runs ? deltas.sinceWhole + 1 : 0;
    // Runs left half written by an encodeRuns that gave up are overwritten here, as the payload
    // starts at the same place.
    if (!runs) return encodeEntry(out, EntryKind::snapshot, microseconds, snapshot);
    // For a delta the `repeats` field carries the number of run bytes, known only once the runs
    // stand behind the place kept for this head.
    const RecordingEntry entry{EntryKind::delta, 0, 0, 0, static_cast<std::uint32_t>(*runs), microseconds};
    std::memcpy(out.data(), &entry, sizeof entry);
    return out.first(sizeof entry + *runs);
}

}  // namespace

// Reads the size from the head alone and does not look whether the payload is all there; callers
// compare the result with what they hold. Zero means there is no whole head, an unknown kind, or a
// delta, whose size this function does not work out.
std::size_t laidOutEntryBytes(std::span<const std::byte> entries) {
    if (entries.size() < sizeof(RecordingEntry)) return 0;
    const auto kind = static_cast<EntryKind>(entries[offsetof(RecordingEntry, kind)]);
    if (!isKnownKind(static_cast<std::uint8_t>(kind), recordingVersion) || kind == EntryKind::delta) return 0;
    return sizeof(RecordingEntry) + payloadBytesOf(kind, recordingVersion);
}

// Finds the longest front part that ends between two entries and is no longer than `most`. With
// three entries of 100 bytes and a limit of 250 the answer is 200; a first entry longer than the
// limit gives 0. At the end the empty rest has size 0, which ends the loop.
std::size_t wholeEntriesIn(std::span<const std::byte> entries, std::size_t most) {
    std::size_t whole = 0;
    for (;;) {
        const std::size_t bytes = laidOutEntryBytes(entries.subspan(whole));
        if (bytes == 0 || whole + bytes > entries.size() || whole + bytes > most) return whole;
        whole += bytes;
    }
}

std::span<const std::byte> inFileForm(SnapshotDeltas& deltas, std::span<const std::byte> entries,
                                      std::span<std::byte> out) {
    // No snapshot grows on the way, since a delta is smaller than the whole entry and everything
    // else is copied, so `out` needs no more room than `entries`.
    std::size_t used = 0;
    while (!entries.empty()) {
        std::size_t bytes = laidOutEntryBytes(entries);
        // Never so from a batch; were it so, the bytes go as they are rather than be lost.
        if (bytes == 0 || bytes > entries.size()) bytes = entries.size();
        const auto kind = static_cast<EntryKind>(entries[offsetof(RecordingEntry, kind)]);
        // The size test keeps a snapshot that is cut short out of snapshotEntry, which copies a
        // full snapshot's bytes from it.
        if (kind == EntryKind::snapshot && bytes == wholeSnapshotEntryBytes) {
            const auto microseconds = readAt<std::int64_t>(entries, offsetof(RecordingEntry, microseconds));
            used += snapshotEntry(deltas, out.subspan(used),
                                  entries.subspan(sizeof(RecordingEntry), bytes - sizeof(RecordingEntry)), microseconds,
                                  true)
                        .size();
        } else {
            std::memcpy(out.data() + used, entries.data(), bytes);
            used += bytes;
        }
        entries = entries.subspan(bytes);
    }
    return out.first(used);
}

std::span<const std::byte> wholeSnapshotEntry(SnapshotDeltas& deltas, std::span<std::byte> out,
                                              const StateSnapshot& snapshot, std::int64_t microseconds) {
    return snapshotEntry(deltas, out, bytesOf(snapshot), microseconds, false);
}

// Gives the last snapshot again as a whole entry if it was stored as a delta, and nothing if there
// was none or it is whole already. A second call in a row therefore returns an empty span. The
// reader checks the marked entry against its own state and does not report it as a new arrival.
std::span<const std::byte> restatedLastSnapshot(SnapshotDeltas& deltas, std::span<std::byte> out,
                                                std::int64_t microseconds) {
    if (!deltas.any || deltas.previousWhole) return {};
    // A copy is needed because snapshotEntry copies its input over deltas.previous, and memcpy
    // must not be given overlapping ranges.
    const StateSnapshot last = deltas.previous;
    const std::span<const std::byte> entry = wholeSnapshotEntry(deltas, out, last, microseconds);
    out[offsetof(RecordingEntry, restated)] = std::byte{1};
    return entry;
}

namespace {

// The encoders write into this tail without checking its length. Most batch functions first write
// any pending repeat entry, so one call can need room for two entries.
std::span<std::byte> room(RecordingBatch& batch) { return std::span{batch.bytes}.subspan(batch.used); }

struct KnownCrash {
    CrashSource source;
    std::uint32_t code;
    const char* name;  // a signal's abbreviation, or null for an exception
    const char* words;
};

// The numbers are written out rather than taken from system headers, so a crash recorded on one
// platform can be named on another. The source is part of the key: abort is 6 as a signal but 22
// as a runtimeSignal.
constexpr KnownCrash knownCrashes[] = {
    {CrashSource::signal, 4, "SIGILL", "illegal instruction"},
    {CrashSource::signal, 5, "SIGTRAP", "trace or breakpoint trap"},
    {CrashSource::signal, 6, "SIGABRT", "abort"},
    {CrashSource::signal, 7, "SIGBUS", "bus error"},
    {CrashSource::signal, 8, "SIGFPE", "arithmetic error, such as a division by zero"},
    {CrashSource::signal, 11, "SIGSEGV", "invalid memory access"},
    {CrashSource::signal, 31, "SIGSYS", "bad system call"},
    {CrashSource::runtimeSignal, 4, "SIGILL", "illegal instruction"},
    {CrashSource::runtimeSignal, 8, "SIGFPE", "arithmetic error"},
    {CrashSource::runtimeSignal, 11, "SIGSEGV", "invalid memory access"},
    {CrashSource::runtimeSignal, 22, "SIGABRT", "abort"},
    {CrashSource::windowsException, 0xC0000005, nullptr, "access violation"},
    {CrashSource::windowsException, 0xC0000094, nullptr, "integer division by zero"},
    {CrashSource::windowsException, 0xC00000FD, nullptr, "stack overflow"},
    {CrashSource::windowsException, 0xC000001D, nullptr, "illegal instruction"},
    {CrashSource::windowsException, 0xC0000096, nullptr, "privileged instruction"},
    {CrashSource::windowsException, 0xC0000409, nullptr, "stack buffer overrun"},
    {CrashSource::windowsException, 0xC0000374, nullptr, "heap corruption"},
    {CrashSource::windowsException, 0xC000008E, nullptr, "floating-point division by zero"},
    {CrashSource::windowsException, 0xC0000090, nullptr, "floating-point invalid operation"},
    {CrashSource::windowsException, 0x80000003, nullptr, "breakpoint"},
    {CrashSource::windowsException, 0x20474343, nullptr, "uncaught C++ exception"},
};

const char* runtimeCheckInWords(std::uint32_t code) {
    switch (static_cast<RuntimeCheck>(code)) {
        case RuntimeCheck::pureVirtualCall: return "pure virtual function call";
        case RuntimeCheck::invalidParameter: return "invalid parameter passed to the C runtime";
        case RuntimeCheck::terminateCalled: return "std::terminate called with no exception";
    }
    return "unknown runtime check";
}

// How the system named it, with no detail.
int describeSource(std::span<char> text, CrashSource source, std::uint32_t code) {
    const KnownCrash* known = nullptr;
    for (const KnownCrash& crash : knownCrashes) {
        if (crash.source == source && crash.code == code) known = &crash;
    }
    switch (source) {
        case CrashSource::windowsException:
            return std::snprintf(text.data(), text.size(), "exception 0x%08X (%s)", static_cast<unsigned>(code),
                                 known != nullptr ? known->words : "unknown exception");
        case CrashSource::uncaughtException: return std::snprintf(text.data(), text.size(), "uncaught C++ exception");
        case CrashSource::runtimeCheck: return std::snprintf(text.data(), text.size(), "%s", runtimeCheckInWords(code));
        case CrashSource::signal:
        case CrashSource::runtimeSignal: break;
    }
    // Every signal row in the table has a name, so no null reaches %s. Signal 11 becomes "SIGSEGV
    // (invalid memory access)", while one without a row, such as 10, becomes "signal 10".
    if (known != nullptr) return std::snprintf(text.data(), text.size(), "%s (%s)", known->name, known->words);
    return std::snprintf(text.data(), text.size(), "signal %u", static_cast<unsigned>(code));
}

// The new length once `added` more were written after `length`, cut to fit.
std::size_t grown(std::span<char> text, std::size_t length, int added) {
    // snprintf returns the length it wanted, not what it wrote. In a buffer of 448 with 440 used,
    // a wish for 20 more gives 447, leaving the last place for the NUL. A negative result is a
    // failure and leaves the length alone. The buffer must not be empty, or size() - 1 would wrap.
    return added < 0 ? length : std::min(length + static_cast<std::size_t>(added), text.size() - 1);
}

// A text field of the record after `prefix`, when it holds any. It may come
// from a file: taken up to its first NUL within its field, with no control
// character to reach a terminal.
std::size_t withField(std::span<char> text, std::size_t length, const char* prefix, std::span<const char> field) {
    const std::size_t fieldLength = std::find(field.begin(), field.end(), '\0') - field.begin();
    if (fieldLength == 0) return length;
    const std::size_t start = length;
    // The precision keeps snprintf inside the field when it has no NUL.
    length = grown(text, length,
                   std::snprintf(text.data() + length, text.size() - length, "%s%.*s", prefix,
                                 static_cast<int>(fieldLength), field.data()));
    for (std::size_t at = start; at < length; ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == 0x7f) text[at] = '?';
    }
    return length;
}

}  // namespace

// Builds the sentence piece by piece in the caller's buffer, cutting it where the room ends, and
// returns its length without the NUL. Signal 11 with a given address of 0x10 starts "SIGSEGV
// (invalid memory access) at address 0x10"; detail, place and build follow if the record has them.
std::size_t describeCrash(std::span<char> text, const CrashRecord& crash) {
    if (text.empty()) return 0;
    text[0] = '\0';
    const int named = describeSource(text, crash.source, crash.code);
    std::size_t length = named < 0 ? 0 : std::min(static_cast<std::size_t>(named), text.size() - 1);
    if (crash.addressKind == CrashAddress::given) {
        length = grown(text, length,
                       std::snprintf(text.data() + length, text.size() - length, " at address 0x%llx",
                                     static_cast<unsigned long long>(crash.address)));
    } else if (crash.addressKind == CrashAddress::unknown) {
        // Never an address of zero the system did not give: a team would go looking for a null pointer.
        length =
            grown(text, length, std::snprintf(text.data() + length, text.size() - length, " at an unknown address"));
    }
    length = withField(text, length, " ", crash.detail);
    length = withField(text, length, ", thrown in ", crash.thrownAt);
    return withField(text, length, ", build ", crash.build);
}

std::string crashInWords(const CrashRecord& crash) {
    std::array<char, 448> text{};
    return std::string{text.data(), describeCrash(text, crash)};
}

// What `code` means depends on how the client ended, so the crash and strategy cases must be
// settled before it is read as an exit status.
std::string clientEndInWords(const ClientEndRecord& end) {
    if (endedInACrash(end)) {
        std::array<char, 96> text{};
        const int named = describeSource(text, end.crashSource, end.code);
        return named < 0 ? std::string{"a crash"} : std::string{text.data()};
    }
    if (end.way == ClientEndWay::byItsStrategy) {
        switch (static_cast<StrategyEnd>(end.code)) {
            case StrategyEnd::exit: return "its strategy ended the process with exit()";
            case StrategyEnd::quickExit: return "its strategy ended the process with quick_exit()";
        }
        return "its strategy ended the process in a way this program does not know";
    }
    // Read as signed, so that a stored 0xFFFFFFFF is shown as -1.
    const std::string status = std::to_string(static_cast<std::int32_t>(end.code));
    switch (end.way) {
        case ClientEndWay::onItsOwn: return "exited with status " + status;
        case ClientEndWay::whenTold: return "ended when told, with status " + status;
        case ClientEndWay::killed: return "did not end when told, and was killed";
        case ClientEndWay::byItsStrategy: break;
    }
    return "ended in a way this program does not know, with status " + status;
}

// Repeats not yet written are dropped, so call batchRepeats first if they should be kept. The next
// snapshot is then stored in full even if it equals the last.
void forgetLastSnapshot(RecordingBatch& batch) {
    batch.anySnapshot = false;
    batch.repeats = 0;
}

// Turns the pending count into an entry. The other batch functions call it before adding their
// own, which keeps the entries in the order things happened. A count of zero must write nothing,
// as the reader refuses such an entry.
void batchRepeats(RecordingBatch& batch) {
    if (batch.repeats == 0) return;
    batch.used += encodeRepeats(room(batch), batch.repeats, batch.lastRepeatAt).size();
    batch.repeats = 0;
}

// Returns whether the snapshot was stored. State A at times 10, 20 and 30, then B at 40, gives A
// at 10, a repeat entry of 2 at time 30, and B at 40: the time of the repeat at 20 is not kept.
bool batchSnapshot(RecordingBatch& batch, const StateSnapshot& snapshot, std::int64_t microseconds) {
    if (batch.anySnapshot && std::memcmp(&batch.lastSnapshot, &snapshot, sizeof snapshot) == 0) {
        ++batch.repeats;
        batch.lastRepeatAt = microseconds;
        return false;
    }
    batchRepeats(batch);
    batch.used += encodeEntry(room(batch), EntryKind::snapshot, microseconds, bytesOf(snapshot)).size();
    batch.lastSnapshot = snapshot;
    batch.anySnapshot = true;
    return true;
}

void batchCommand(RecordingBatch& batch, const CommandRecord& command, std::int64_t microseconds) {
    batchRepeats(batch);
    batch.used += encodeEntry(room(batch), EntryKind::command, microseconds, bytesOf(command)).size();
}

void batchLetter(RecordingBatch& batch, std::uint8_t letter, std::int64_t microseconds, bool askedBefore) {
    batchRepeats(batch);
    // Taken after batchRepeats, which may move the free room, and before `used` grows, so that it
    // still points at this entry's head when the flag is set below.
    const std::span<std::byte> entry = room(batch);
    batch.used += encodeEntry(entry, EntryKind::letter, microseconds, {}, letter).size();
    entry[offsetof(RecordingEntry, askedBefore)] = std::byte{askedBefore};
}

void batchRegistration(RecordingBatch& batch, const RegistrationRecord& team, std::int64_t microseconds) {
    batchRepeats(batch);
    batch.used += encodeEntry(room(batch), EntryKind::registration, microseconds, bytesOf(team)).size();
}

void batchClientEnd(RecordingBatch& batch, const ClientEndRecord& end, std::int64_t microseconds) {
    batchRepeats(batch);
    batch.used += encodeEntry(room(batch), EntryKind::clientEnd, microseconds, bytesOf(end)).size();
}

// Empties the batch but keeps the last snapshot and any pending repeats, so the next batch may
// open with a repeat of a snapshot in this one. Call batchRepeats first to include them. The bytes
// stay in the batch and must be used before anything more is added.
std::span<const std::byte> takeBatch(RecordingBatch& batch) {
    return std::span<const std::byte>{batch.bytes}.first(std::exchange(batch.used, 0));
}

// The source may give less than asked, so it is called until the span is full or it returns 0,
// taken as the end. A short result thus means that the input ended; an empty span never calls the
// source.
std::size_t RecordingReader::fill(std::span<std::byte> bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const std::size_t part = source_(bytes.subspan(got));
        if (part == 0) break;
        got += part;
    }
    offset_ += got;
    return got;
}

// The error is kept as well as returned, so next refuses to go on after a bad header. It must run
// before next, which takes kinds and payload sizes from the header's version.
std::string RecordingReader::readHeader() {
    if (fill(bytesOf(header_)) < sizeof header_) return error_ = at(offset_, "the file ends inside its header");
    return error_ = checkHeader(header_);
}

// False with no error and no cutShortAt_ means that the file ended between two entries. An error
// or a cut is final, and later calls return false too. After false, `entry` may hold parts of an
// entry that was refused. The loop goes round again only past a restated snapshot.
bool RecordingReader::next(RecordedEntry& entry) {
    for (;;) {
        if (!error_.empty() || cutShortAt_) return false;
        const std::size_t entryOffset = offset_;
        RecordingEntry head;
        const std::size_t got = fill(bytesOf(head));
        if (got == 0) return false;
        if (got < sizeof head) {
            // The start of the unfinished entry is kept, so everything before this offset is whole
            // entries.
            cutShortAt_ = entryOffset;
            return false;
        }
        if (!isKnownKind(static_cast<std::uint8_t>(head.kind), header_.version)) {
            error_ = at(entryOffset, "an entry of unknown kind " + std::to_string(static_cast<int>(head.kind)));
            return false;
        }
        if (lastKind_) {
            error_ = at(entryOffset, *lastKind_ == EntryKind::crash
                                         ? "an entry after the crash entry, which a client writes last"
                                         : "an entry after the client's end entry, which is written last");
            return false;
        }
        if (head.kind == EntryKind::crash || head.kind == EntryKind::clientEnd) lastKind_ = head.kind;
        if (head.kind == EntryKind::again && head.repeats == 0) {
            error_ = at(entryOffset, "a repeat entry that stands for no snapshot");
            return false;
        }
        if (head.kind == EntryKind::again && !sawSnapshot_) {
            error_ = at(entryOffset, "a repeat entry before any snapshot");
            return false;
        }
        if (head.kind == EntryKind::delta) {
            if (!sawSnapshot_) {
                error_ = at(entryOffset, "a delta entry before any whole snapshot");
                return false;
            }
            // This comes before the payload is sized, so a damaged count cannot ask for a huge
            // buffer. encodeRuns never produces this many bytes.
            if (head.repeats >= sizeof(StateSnapshot)) {
                error_ = at(
                    entryOffset + offsetof(RecordingEntry, repeats),
                    "a delta entry of " + std::to_string(head.repeats) + " bytes, as many as a whole snapshot or more");
                return false;
            }
        }
        const bool restated = head.kind == EntryKind::snapshot && header_.version >= 10 && head.restated != 0;
        if (restated && !sawSnapshot_) {
            error_ = at(entryOffset, "a snapshot stored again before any snapshot");
            return false;
        }
        // Callers never meet a delta: it is reported as a snapshot, its payload is replaced by the
        // rebuilt state below, and its byte count is kept out of `repeats`.
        entry.kind = head.kind == EntryKind::delta ? EntryKind::snapshot : head.kind;
        entry.letter = head.letter;
        entry.askedBefore = head.kind == EntryKind::letter && head.askedBefore != 0;
        entry.repeats = head.kind == EntryKind::again ? head.repeats : 0;
        entry.microseconds = head.microseconds;
        entry.payload.resize(head.kind == EntryKind::delta ? head.repeats : payloadBytesOf(head.kind, header_.version));
        // Noted before fill moves offset_, so that applyRuns can name the place of a bad run in
        // the file.
        const std::size_t payloadOffset = offset_;
        if (fill(entry.payload) < entry.payload.size()) {
            cutShortAt_ = entryOffset;
            return false;
        }
        if (head.kind == EntryKind::delta) {
            if (std::string wrong = applyRuns(entry.payload, payloadOffset); !wrong.empty()) {
                error_ = std::move(wrong);
                return false;
            }
            const std::span<const std::byte> whole = bytesOf(lastSnapshot_);
            entry.payload.assign(whole.begin(), whole.end());
        } else if (restated) {
            if (std::memcmp(entry.payload.data(), &lastSnapshot_, sizeof lastSnapshot_) != 0) {
                error_ = at(entryOffset, "a snapshot stored again that is not the one before it");
                return false;
            }
            continue;  // the same state, not a new arrival
        } else if (head.kind == EntryKind::snapshot) {
            std::memcpy(&lastSnapshot_, entry.payload.data(), sizeof lastSnapshot_);
        }
        // A delta need not set this, as it is refused above unless a whole snapshot came first.
        sawSnapshot_ = sawSnapshot_ || head.kind == EntryKind::snapshot;
        // An older crash entry reads as a whole one, what it never held zero.
        if (head.kind == EntryKind::crash) entry.payload.resize(sizeof(CrashRecord));
        return true;
    }
}

// Works on a copy, so a bad run leaves lastSnapshot_ as it was. No runs at all is valid and means
// the state did not change.
std::string RecordingReader::applyRuns(std::span<const std::byte> runs, std::size_t payloadOffset) {
    StateSnapshot changed = lastSnapshot_;
    const std::span<std::byte> snapshot = bytesOf(changed);
    std::size_t position = 0;
    std::size_t endOfLast = 0;
    while (position < runs.size()) {
        const std::size_t runOffset = payloadOffset + position;
        if (runs.size() - position < sizeof(DeltaRun)) return at(runOffset, "a delta run's head runs past its entry");
        DeltaRun run;
        std::memcpy(&run, runs.data() + position, sizeof run);
        if (run.bytes == 0) return at(runOffset, "a delta run of no bytes");
        // Runs must go forward without overlapping but may touch: after a run ending at 13, an
        // offset of 13 is taken and 12 is refused.
        if (run.offset < endOfLast) return at(runOffset, "a delta run before the end of the run before it");
        // In a snapshot of 2808 bytes, 8 bytes at 2800 just fit and 9 do not.
        if (std::size_t{run.offset} + run.bytes > snapshot.size()) {
            return at(runOffset, "a delta run past the end of the snapshot (at " + std::to_string(run.offset) + ", " +
                                     std::to_string(run.bytes) + " bytes)");
        }
        // The head was found to fit above, so this subtraction cannot wrap below zero.
        if (runs.size() - position - sizeof run < run.bytes) return at(runOffset, "a delta run longer than its entry");
        std::memcpy(snapshot.data() + run.offset, runs.data() + position + sizeof run, run.bytes);
        endOfLast = std::size_t{run.offset} + run.bytes;
        position += sizeof run + run.bytes;
    }
    lastSnapshot_ = changed;
    return {};
}

}  // namespace qk
