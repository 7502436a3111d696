// A recording of a match: what crossed the pipe and the control letters
// (written, on the platform's side; obeyed, on the client's), in order, with
// the time of each. The
// client writes one when QK_RECORD names a file; qk-match writes one with
// --record and plays one back with --replay.
//
// Layout, little-endian:
//   RecordingHeader (32 bytes), then entries until the end of the file.
//   Each entry: RecordingEntry (16 bytes), then its payload, the bytes as
//   they crossed the pipe: a StateSnapshot (2808) for 'S', a CommandRecord
//   (128) for 'C', nothing for 'L' (the letter is in the entry) and for 'A';
//   a CrashRecord (320) for 'X', a GapRecord (16) for 'G', a
//   RegistrationRecord (208) for 'R', a ClientEndRecord (16) for 'Q'; for
//   'D', what changed since the snapshot before (below), as many bytes as
//   the entry's `repeats` says.
//
// A game's state changes little from one state to the next, so since
// version 10 a snapshot is mostly stored as what changed: a 'D' entry holds
// runs, each a DeltaRun (where in the snapshot, how many bytes) and those
// bytes, in ascending order, that turn the snapshot before into this one. A
// reader gives it back as the whole snapshot, an 'S' entry like any other.
// The writer stores a snapshot whole when it is the first, when the runs
// would take as much room as the snapshot itself (random bodies cost no more
// than before), and every snapshotsBetweenWhole snapshots, so that a cut or
// damaged stretch costs only the states up to the next whole one. The
// writing is the writer's, never the turn thread's: the turn thread lays
// out whole snapshots as before, and the writer puts them in the file's form
// as it writes them (inFileForm). Before a crash entry the state the
// strategy crashed on is whole in the file: when it went as runs, it is
// stored again whole, an 'S' entry with `restated` set, which a reader checks
// against the snapshot before it and does not give as an entry of its own.
//
// The client writes who it registers as before anything else; the platform's
// side writes it when the registration arrives. Either way the passcode
// is kept as its length alone: recordings are passed around, and the code
// must not travel with them.
//
// A client asks for the state without pause, so it reads the same snapshot
// many times while the platform keeps a state. A snapshot whose bytes equal
// the last one recorded is not stored again: an 'A' ("again") entry says how
// many times it came again (`repeats`, at least 1), with the time the last
// of them came, and stands where those copies would have stood. A recording
// thus holds about one snapshot and one command a state, whatever the pace.
//
// The client hands each command to its writer before it sends it, so that
// no command the platform took is missing from its recording; a match that
// ends while the turn thread is paused between the two leaves one command
// in it that the platform never got.
//
// What a process may leave unwritten: the writer holds the count of repeats
// until something else is recorded (the next different snapshot, a command,
// a letter), so the repeats of the last state before a process ends, or
// before a pause, may be missing or come late; a process ended in the
// middle of a write leaves its last entry cut short, which a reader drops.
//
// The client records each new state before its strategy answers it, so when
// the strategy crashes the recording ends with the state that did it and an
// 'X' entry saying how it crashed. When the file cannot take the recording as
// fast as the match goes, the client drops what does not fit rather than
// wait, and a 'G' entry says which states are missing, where they are missing.
//
// The platform's side ends its recording with a 'Q' entry: how the client's
// process ended (its exit status, or the signal or exception that ended it)
// and the state last served, so that a replay can say whether the client it
// replays into ends the same way. A client ends its own recording with one
// when its strategy ended the process itself (exit, quick_exit), with the
// state the turn thread was answering; the status is not the client's to
// see. Nothing follows an 'X' or a 'Q' entry.
//
// The client records the 'S' and 'R' it obeyed: 'S' once the turn thread
// is suspended, 'R' as it is let go, each in its place among the entries by
// its time. The snapshot read just after 'R' may have been asked for before
// 'S' (the client was paused in its read): the 'R' entry then says so. A
// pause the match ends in, or letters the recording had no room for, are
// not recorded.
//
// Version 1 had no 'A' entries (every copy was stored), version 2 no 'X' or
// 'G' entries, version 3 no 'R' entry and no date in its header, versions 3
// and 4 only the first 16 bytes of an 'X' entry, versions 5 to 7 its first
// 128 (no throw's place, no build), versions before 6 no 'Q' entry, a
// client's recording before version 7 no letters and before version 9 no
// 'Q' entry, versions before 10 no 'D' entry (every snapshot whole); all are
// read as well.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "os/crash_source.h"
#include "protocol/match_protocol.h"

namespace qk {

inline constexpr std::array<char, 8> recordingMagic{'Q', 'K', 'R', 'E', 'C', 'O', 'R', 'D'};
inline constexpr std::uint32_t recordingVersion = 10;
inline constexpr std::uint32_t oldestReadableRecordingVersion = 1;

enum class RecordingSide : std::uint32_t { client = 1, platform = 2 };

struct RecordingHeader {
    std::array<char, 8> magic;
    std::uint32_t version;
    std::uint32_t snapshotBytes;  // sizeof(StateSnapshot), so a reader can tell a different layout
    std::uint32_t commandBytes;   // sizeof(CommandRecord)
    RecordingSide side;
    std::int64_t startedUnixSeconds;  // when the recording began, UTC; zero when not known (before version 4)
};
static_assert(sizeof(RecordingHeader) == 32);
static_assert(offsetof(RecordingHeader, magic) == 0);
static_assert(offsetof(RecordingHeader, version) == 8);
static_assert(offsetof(RecordingHeader, snapshotBytes) == 12);
static_assert(offsetof(RecordingHeader, commandBytes) == 16);
static_assert(offsetof(RecordingHeader, side) == 20);
static_assert(offsetof(RecordingHeader, startedUnixSeconds) == 24);

enum class EntryKind : std::uint8_t {
    snapshot = 'S',
    command = 'C',
    letter = 'L',
    again = 'A',
    crash = 'X',
    gap = 'G',
    registration = 'R',
    clientEnd = 'Q',
    delta = 'D',  // since version 10: a snapshot stored as what changed since the one before
};

// How the system said the client's strategy crashed: the crash handling's
// own vocabulary, stored as it is.
using CrashSource = os::CrashSource;
using RuntimeCheck = os::RuntimeCheck;
using CrashAddress = os::CrashAddress;

enum class CrashedThread : std::uint32_t {
    turnThread = 0,  // the thread that answers the states
    another = 1,     // a thread the strategy started (the client's own never run its code)
};

// The payload of an 'X' entry: the last entry of a client whose strategy
// crashed. Versions 3 and 4 held its first 16 bytes, versions 5 to 7 its
// first 128; a reader gives the rest as zeros.
struct CrashRecord {
    CrashSource source;
    std::uint32_t code;
    StateNumber counter;  // the state the turn thread was answering
    CrashedThread thread;
    std::uint64_t address;     // for an invalid access, the address touched, when given (zero may be it)
    CrashAddress addressKind;  // whether it was an invalid access, and whether the system gave its address
    // NUL-padded: an uncaught exception's type and what(); for a fault the
    // processor raised, where: "in MODULE+0xOFFSET"; else empty.
    std::array<char, 100> detail;
    // NUL-padded, since version 8: where an uncaught exception was thrown,
    // "MODULE+0xOFFSET, called from MODULE+0xOFFSET, from MODULE+0xOFFSET"
    // (the throw's call, then the calls outward from the function that
    // threw, as many as fit; each offset that of the call's own
    // instruction); else empty.
    std::array<char, 160> thrownAt;
    // NUL-padded, since version 8: the build of the program that crashed,
    // 16 hex digits (os::programBuild); empty when it holds none.
    std::array<char, 32> build;

    bool operator==(const CrashRecord&) const = default;
};
static_assert(sizeof(CrashRecord) == 320);
static_assert(offsetof(CrashRecord, source) == 0);
static_assert(offsetof(CrashRecord, code) == 4);
static_assert(offsetof(CrashRecord, counter) == 8);
static_assert(offsetof(CrashRecord, thread) == 12);
static_assert(offsetof(CrashRecord, address) == 16);
static_assert(offsetof(CrashRecord, addressKind) == 24);
static_assert(offsetof(CrashRecord, detail) == 28);
static_assert(offsetof(CrashRecord, thrownAt) == 128);
static_assert(offsetof(CrashRecord, build) == 288);
inline constexpr std::size_t crashRecordBytesBeforeVersion5 = 16;
inline constexpr std::size_t crashRecordBytesBeforeVersion8 = 128;

// The payload of a 'G' entry: what the client read but could not record
// before this point, because the file did not take it in time.
struct GapRecord {
    std::uint32_t statesMissing;    // new states whose snapshot is missing
    std::uint32_t commandsMissing;  // commands missing
    StateNumber firstCounter;       // the first state missing, or noCounterYet when only commands are
    StateNumber lastCounter;        // the last state missing, likewise
};
static_assert(sizeof(GapRecord) == 16);
static_assert(offsetof(GapRecord, statesMissing) == 0);
static_assert(offsetof(GapRecord, commandsMissing) == 4);
static_assert(offsetof(GapRecord, firstCounter) == 8);
static_assert(offsetof(GapRecord, lastCounter) == 12);

// How the client's process came to end, as the platform's side saw it, or
// (byItsStrategy) as the client itself did.
enum class ClientEndWay : std::uint32_t {
    onItsOwn = 1,  // before the platform told it to end: a crash, or an exit in the middle of the match
    whenTold = 2,  // after 'E' (or the pipe closed to end it)
    killed = 3,    // it did not end when told, so the platform killed it
    // In a client's own recording: its strategy ended the process itself,
    // with a status the client does not see; `code` is how.
    byItsStrategy = 4,
};

// How a strategy ended the process itself: the code of a client's 'Q' entry.
enum class StrategyEnd : std::uint32_t {
    exit = 1,       // exit() or std::exit
    quickExit = 2,  // quick_exit()
};

// The payload of a 'Q' entry: the last entry of a platform's recording, or
// of a client's whose strategy ended the process itself.
struct ClientEndRecord {
    ClientEndWay way;
    CrashSource crashSource;  // how the system said it crashed; zero when it exited
    std::uint32_t code;       // the exit status, or the signal's number or the exception's code; a StrategyEnd
    StateNumber counter;      // the state last served (the one being answered, in a client's), or noCounterYet

    bool operator==(const ClientEndRecord&) const = default;
};
static_assert(sizeof(ClientEndRecord) == 16);
static_assert(offsetof(ClientEndRecord, way) == 0);
static_assert(offsetof(ClientEndRecord, crashSource) == 4);
static_assert(offsetof(ClientEndRecord, code) == 8);
static_assert(offsetof(ClientEndRecord, counter) == 12);

inline bool endedInACrash(const ClientEndRecord& end) { return end.crashSource != CrashSource{}; }

// Whether the client's process ended before the platform told it to: on
// its own, as the platform saw it, or by its strategy, as the client said.
inline bool endedBeforeItWasTold(const ClientEndRecord& end) {
    return end.way == ClientEndWay::onItsOwn || end.way == ClientEndWay::byItsStrategy;
}

// How it ended in words, the state apart: "SIGSEGV (invalid memory access)",
// "exited with status 3", "ended when told, with status 0", or "its strategy
// ended the process with exit()".
std::string clientEndInWords(const ClientEndRecord& end);

// The payload of an 'R' entry: the team as it registered, its passcode
// replaced by the code's length in UTF-16 units.
struct RegistrationRecord {
    TeamSlot teamName;
    TeamSlot heroName1;
    TeamSlot heroName2;
    TeamSlot heroName3;
    TeamSlot userName;
    std::uint32_t passcodeUnits;
    std::uint32_t reserved;

    bool operator==(const RegistrationRecord&) const = default;
};
static_assert(sizeof(RegistrationRecord) == 208);
static_assert(offsetof(RegistrationRecord, teamName) == 0);
static_assert(offsetof(RegistrationRecord, heroName1) == 40);
static_assert(offsetof(RegistrationRecord, heroName2) == 80);
static_assert(offsetof(RegistrationRecord, heroName3) == 120);
static_assert(offsetof(RegistrationRecord, userName) == 160);
static_assert(offsetof(RegistrationRecord, passcodeUnits) == 200);
static_assert(offsetof(RegistrationRecord, reserved) == 204);

RegistrationRecord registrationRecordOf(const TeamInfo& team);

// The crash in words, such as "SIGSEGV (invalid memory access) at address
// 0x0 in qk-client+0x40cf, build 0123456789abcdef" or "uncaught C++
// exception std::out_of_range: vector, thrown in qk-client+0x1a2b, called
// from qk-client+0x40cf", into `text` (cut to fit, NUL-terminated); returns
// its length. Allocates nothing, so a
// client can say it while its strategy is crashing. The thread and the state
// are the caller's to say.
std::size_t describeCrash(std::span<char> text, const CrashRecord& crash);
std::string crashInWords(const CrashRecord& crash);

struct RecordingEntry {
    EntryKind kind;
    std::uint8_t letter;  // the control letter, for EntryKind::letter; zero otherwise
    // For an 'R' in a client's recording: 1 when the snapshot after it was
    // asked for before it, so that its state is no later than the pause's
    // start; zero otherwise.
    std::uint8_t askedBefore;
    // For a whole 'S' since version 10: 1 when it is the snapshot before it
    // again, stored whole ahead of a crash entry; zero otherwise.
    std::uint8_t restated;
    // For EntryKind::again: how many copies it stands for; for
    // EntryKind::delta: the bytes of its payload; zero otherwise.
    std::uint32_t repeats;
    std::int64_t microseconds;  // since the recording began
};
static_assert(sizeof(RecordingEntry) == 16);
static_assert(offsetof(RecordingEntry, kind) == 0);
static_assert(offsetof(RecordingEntry, letter) == 1);
static_assert(offsetof(RecordingEntry, askedBefore) == 2);
static_assert(offsetof(RecordingEntry, restated) == 3);
static_assert(offsetof(RecordingEntry, repeats) == 4);
static_assert(offsetof(RecordingEntry, microseconds) == 8);

RecordingHeader makeRecordingHeader(RecordingSide side, std::int64_t startedUnixSeconds);

// The most a new state adds at once: the repeats of the state before, its
// snapshot and its command, so that a writer can make them one write.
inline constexpr std::size_t largestTurnBytes =
    3 * sizeof(RecordingEntry) + sizeof(StateSnapshot) + sizeof(CommandRecord);

// Lays an entry and its payload out at the start of `buffer`, which must
// have room for them, and returns the bytes laid out. Allocates nothing: the
// turn thread records with it.
std::span<const std::byte> encodeEntry(std::span<std::byte> buffer, EntryKind kind, std::int64_t microseconds,
                                       std::span<const std::byte> payload, std::uint8_t letter = 0);
// An 'A' entry standing for `repeats` copies of the last snapshot recorded.
std::span<const std::byte> encodeRepeats(std::span<std::byte> buffer, std::uint32_t repeats, std::int64_t microseconds);

// What a writer lays out, a turn at a time, with a repeated snapshot stored
// as a count. Fixed size, no allocation, no system call: the client's turn
// thread records with it, and the stand-in does too. Take the batch after at
// most one snapshot and one command (or two letters and a snapshot or a
// command), so that it never fills.
struct RecordingBatch {
    std::array<std::byte, largestTurnBytes> bytes{};
    std::size_t used = 0;
    StateSnapshot lastSnapshot{};  // the last snapshot laid out
    bool anySnapshot = false;
    std::uint32_t repeats = 0;  // copies of lastSnapshot counted, not yet laid out
    std::int64_t lastRepeatAt = 0;
};

// Lays out the snapshot, or only counts it when its bytes equal the last
// snapshot's. True when it was laid out: the batch has something to write.
bool batchSnapshot(RecordingBatch& batch, const StateSnapshot& snapshot, std::int64_t microseconds);
// Each lays out the repeats still counted first, so that the order stays.
void batchCommand(RecordingBatch& batch, const CommandRecord& command, std::int64_t microseconds);
void batchLetter(RecordingBatch& batch, std::uint8_t letter, std::int64_t microseconds, bool askedBefore = false);
void batchRegistration(RecordingBatch& batch, const RegistrationRecord& team, std::int64_t microseconds);
void batchClientEnd(RecordingBatch& batch, const ClientEndRecord& end, std::int64_t microseconds);
void batchRepeats(RecordingBatch& batch);
// After what was laid out could not be recorded: the next snapshot is laid
// out whole, since the file does not hold the one it would repeat.
void forgetLastSnapshot(RecordingBatch& batch);
// What was laid out since the last take, for one write; the batch is then empty.
std::span<const std::byte> takeBatch(RecordingBatch& batch);

// A run of a 'D' entry's payload: `bytes` bytes from `offset` in the
// snapshot, which follow it in the payload.
struct DeltaRun {
    std::uint16_t offset;
    std::uint16_t bytes;
};
static_assert(sizeof(DeltaRun) == 4);
static_assert(offsetof(DeltaRun, offset) == 0);
static_assert(offsetof(DeltaRun, bytes) == 2);
static_assert(sizeof(StateSnapshot) <= 0xFFFF, "a run's offset and length fit 16 bits");

// A snapshot is stored whole at least once in this many.
inline constexpr std::uint32_t snapshotsBetweenWhole = 256;
// An 'S' entry with its snapshot, the largest an entry of the file's form is.
inline constexpr std::size_t wholeSnapshotEntryBytes = sizeof(RecordingEntry) + sizeof(StateSnapshot);

// What a writer keeps to store snapshots as what changed: the last one it
// wrote. Fixed size, no allocation: the client's writer thread keeps one, and
// the stand-in's recorder does too.
struct SnapshotDeltas {
    StateSnapshot previous{};      // the last snapshot written
    bool any = false;              // whether there was one
    bool previousWhole = false;    // whether it went whole
    std::uint32_t sinceWhole = 0;  // snapshots written since the last whole one
};

// The bytes of the entry laid out at the front of `entries` (as a batch lays
// them out, every snapshot whole), head and payload; zero when its head is not
// all there or its kind is none a batch lays out.
std::size_t laidOutEntryBytes(std::span<const std::byte> entries);
// How many bytes at the front of `entries` are whole entries, at most `most`.
std::size_t wholeEntriesIn(std::span<const std::byte> entries, std::size_t most);

// The one encoding of the file's form: whole entries as a batch lays them
// out, into `out`, each 'S' as a 'D' where that is smaller. `out` must have
// room for as many bytes as `entries` holds; the form is never longer.
// Allocates nothing and makes no system call.
std::span<const std::byte> inFileForm(SnapshotDeltas& deltas, std::span<const std::byte> entries,
                                      std::span<std::byte> out);
// A snapshot's entry, whole whatever came before; `out` must have room for
// wholeSnapshotEntryBytes.
std::span<const std::byte> wholeSnapshotEntry(SnapshotDeltas& deltas, std::span<std::byte> out,
                                              const StateSnapshot& snapshot, std::int64_t microseconds);
// The last snapshot written, again and whole, when it went as runs; nothing
// when it went whole or there was none.
std::span<const std::byte> restatedLastSnapshot(SnapshotDeltas& deltas, std::span<std::byte> out,
                                                std::int64_t microseconds);

// The kind of entry whose payload each record is.
template <typename Record>
struct EntryOf;
template <>
struct EntryOf<StateSnapshot> : std::integral_constant<EntryKind, EntryKind::snapshot> {};
template <>
struct EntryOf<CommandRecord> : std::integral_constant<EntryKind, EntryKind::command> {};
template <>
struct EntryOf<CrashRecord> : std::integral_constant<EntryKind, EntryKind::crash> {};
template <>
struct EntryOf<GapRecord> : std::integral_constant<EntryKind, EntryKind::gap> {};
template <>
struct EntryOf<RegistrationRecord> : std::integral_constant<EntryKind, EntryKind::registration> {};
template <>
struct EntryOf<ClientEndRecord> : std::integral_constant<EntryKind, EntryKind::clientEnd> {};

// One entry as read back.
struct RecordedEntry {
    EntryKind kind;
    std::uint8_t letter;
    std::uint32_t repeats;  // with EntryKind::again
    std::int64_t microseconds;
    std::vector<std::byte> payload;
    bool askedBefore = false;  // with a client's 'R': the snapshot after it was asked for before it

    // The record the payload holds, once the entry's kind and the payload's
    // size are checked to be the record's; none otherwise. The one decoding
    // of a payload: whoever reads a recording takes its records from here.
    template <typename Record>
    std::optional<Record> record() const {
        if (kind != EntryOf<Record>::value || payload.size() != sizeof(Record)) return std::nullopt;
        Record read;
        std::memcpy(&read, payload.data(), sizeof read);
        return read;
    }
};

// The one reading of a recording: entry by entry from any source of bytes,
// so that what a reader holds is one entry, whatever the file's size. A last
// entry cut short (a process can end in the middle of a write) ends the
// reading, with where; any other malformation is refused with what is wrong
// and its offset. A snapshot stored as what changed ('D') is given back as
// an 'S' entry with the whole snapshot, and one stored again whole before a
// crash is not given at all: every reader sees whole snapshots, each state
// once. A crash entry is the last a client writes: an entry after
// one (a second crash too) is such a malformation, so that a file means one
// thing to every reader.
class RecordingReader {
public:
    // Fills the buffer from the front; returns how many bytes it gave, 0 at the end.
    using Source = std::function<std::size_t(std::span<std::byte>)>;

    explicit RecordingReader(Source source) : source_(std::move(source)) {}

    // Returns what is wrong with the header, or nothing.
    [[nodiscard]] std::string readHeader();
    RecordingSide side() const { return header_.side; }
    std::int64_t startedUnixSeconds() const { return header_.version >= 4 ? header_.startedUnixSeconds : 0; }
    // Whether the letters are in the recording: the platform's side always
    // wrote them, the client's since version 7.
    bool holdsLetters() const { return header_.side == RecordingSide::platform || header_.version >= 7; }

    // The next entry; false at the end, when the last entry was cut short
    // (cutShortAt) or when one is malformed (error).
    bool next(RecordedEntry& entry);
    const std::string& error() const { return error_; }
    std::optional<std::size_t> cutShortAt() const { return cutShortAt_; }

private:
    std::size_t fill(std::span<std::byte> bytes);
    // Changes lastSnapshot_ by a 'D' entry's runs; what is wrong with them, with its offset, or nothing.
    std::string applyRuns(std::span<const std::byte> runs, std::size_t payloadOffset);

    Source source_;
    RecordingHeader header_{};
    std::size_t offset_ = 0;
    bool sawSnapshot_ = false;
    std::optional<EntryKind> lastKind_;  // an 'X' or a 'Q' entry was read: nothing may follow it
    StateSnapshot lastSnapshot_{};       // the last snapshot read, which a 'D' entry changes
    std::string error_;
    std::optional<std::size_t> cutShortAt_;
};

}  // namespace qk
