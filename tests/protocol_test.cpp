#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "client/client.h"
#include "client/client_recording.h"
#include "client/output_writers.h"
#include "client/team_settings.h"
#include "match/figures/formatting.h"
#include "os/deadline.h"
#include "protocol/channel_names.h"
#include "protocol/match_protocol.h"
#include "protocol/recording.h"
#include "text/unicode.h"
#include "tests/support/recording_layout.h"

namespace qk {
namespace {

// The texts come from the build's settings; with the defaults the NUL unit
// of "Hero1" is at byte 50 and heroName2's slot starts at 80.
TEST(TeamInfoTest, CarriesTheBuildsTextsInUtf16LeSlotsWithZeroPadding) {
    const TeamInfo info = makeTeamInfo();
    const auto bytes = bytesOf(info);
    struct Slot {
        std::size_t offset;
        std::u16string_view text;
    };
    const Slot slots[] = {{0, team::teamName},    {40, team::heroName1}, {80, team::heroName2},
                          {120, team::heroName3}, {160, team::userName}, {200, team::passcode}};
    for (const Slot& slot : slots) {
        std::vector<std::byte> expected(40, std::byte{0});  // the text, then zeros to the slot's end
        for (std::size_t unit = 0; unit < slot.text.size(); ++unit) {
            expected[2 * unit] = static_cast<std::byte>(slot.text[unit] & 0xFF);
            expected[2 * unit + 1] = static_cast<std::byte>(slot.text[unit] >> 8);
        }
        const std::vector<std::byte> actual(bytes.begin() + static_cast<std::ptrdiff_t>(slot.offset),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(slot.offset) + 40);
        EXPECT_EQ(actual, expected) << "slot at " << slot.offset;
    }
    if (team::heroName1 == u"Hero1") {
        EXPECT_EQ(bytes[48], std::byte{'1'});
        EXPECT_EQ(bytes[50], std::byte{0});
        EXPECT_EQ(bytes[51], std::byte{0});
    }
}

TEST(TeamInfoTest, SlotRefusesTextWithoutRoomForItsTerminator) {
    TeamSlot slot;
    EXPECT_TRUE(fillTeamSlot(slot, u"1234567890123456789"));
    EXPECT_EQ(teamSlotText(slot).size(), 19u);
    EXPECT_FALSE(fillTeamSlot(slot, u"12345678901234567890"));
    EXPECT_EQ(teamSlotText(slot), u"");
}

TEST(ChannelNamesTest, PipeNameCarriesTheArgumentOnlyWhenItIsTheSoleOne) {
    struct Case {
        std::size_t count;
        std::u16string argument;
        std::u16string expected;
    };
    const Case cases[] = {
        {0, u"", u"\\\\.\\pipe\\QK14"},
        {1, u"7", u"\\\\.\\pipe\\QK147\\"},
        {2, u"7", u"\\\\.\\pipe\\QK14"},
        {1, u"12-3", u"\\\\.\\pipe\\QK1412-3\\"},
        {1, std::u16string(300, u'x'), u"\\\\.\\pipe\\QK14" + std::u16string(300, u'x') + u"\\"},
    };
    for (const Case& c : cases) EXPECT_EQ(pipeNameFor(c.count, c.argument), c.expected);
    EXPECT_EQ(pipeNameFor(1, u"7").size(), 15u);
    EXPECT_TRUE(pipeBaseName.starts_with(os::pipeNamespace));  // the name the system's layer takes
}

TEST(ChannelNamesTest, BlockNameStopsAtTheFirstHyphen) {
    const std::pair<std::string_view, std::string_view> cases[] = {{"12-3", "12"}, {"-12", ""},    {"12", "12"},
                                                                   {"", ""},       {"a-b-c", "a"}, {"x-", "x"}};
    for (const auto& [argument, expected] : cases) EXPECT_EQ(blockNameFor(argument), expected) << argument;
}

TEST(UnicodeTest, ValidUtf8RoundTripsAndInvalidBytesAreKeptButRefusedAsNames) {
    struct Case {
        std::string bytes;
        std::u16string text;
        bool strictEncodes;
    };
    const Case cases[] = {
        {"abc", u"abc", true},
        {"\xE4\xB8\xAD", u"\u4E2D", true},
        {"\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"a\xFFz", u"a\xDCFFz", false},                  // stray byte
        {"\xC0\xAF", u"\xDCC0\xDCAF", false},            // overlong '/'
        {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80", false},  // encoded surrogate
        {"\xE4\xB8", u"\xDCE4\xDCB8", false},            // cut short
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8ToUtf16Escaped(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(utf16ToUtf8Escaped(c.text), c.bytes) << c.bytes;
        EXPECT_EQ(utf16ToUtf8Strict(c.text).has_value(), c.strictEncodes) << c.bytes;
    }
    EXPECT_FALSE(utf16ToUtf8Strict(u"\xD800").has_value());
    EXPECT_FALSE(utf16ToUtf8Escaped(u"\xD800x").has_value());
}

// Text from outside is shown so that nothing in it can act on a terminal or
// forge a line, and nothing in it passes for another character.
TEST(UnicodeTest, TextFromOutsideIsShownEscapedWithItsSpacesKept) {
    struct Case {
        std::u16string text;
        std::string quoted;
    };
    const Case cases[] = {
        {u"Our  Team", "\"Our  Team\""},
        {u"\x1b]0;owned\x07", "\"\\x1B]0;owned\\x07\""},
        {u"Hero\nfake line", "\"Hero\\x0Afake line\""},
        {u"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {std::u16string{u'a', char16_t{0xDC9B}, u'b'}, "\"a\\uDC9Bb\""},
        {std::u16string{char16_t{0xDC9B}, char16_t{0xDCA9}}, "\"\\uDC9B\\uDCA9\""},  // not shown as another character
        {u"caf\u00e9 \U0001F600", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {u"\u0085", "\"\\u0085\""},
        // Characters that reorder or hide the text around them, each shown as what it is.
        {u"evil\u202Egnp.exe", "\"evil\\u202Egnp.exe\""},
        {u"a\u2066b\u2069c\u200Bd\u200Fe\u2028f\u2029g\uFEFF",
         "\"a\\u2066b\\u2069c\\u200Bd\\u200Fe\\u2028f\\u2029g\\uFEFF\""},
        {u"\u2010\u2030\u2065\u206A", "\"\u2010\u2030\u2065\u206A\""},  // their neighbours are plain text
    };
    for (const Case& c : cases) EXPECT_EQ(quotedForDisplay(c.text), c.quoted);
}

}  // namespace
}  // namespace qk

namespace qk {
namespace {

std::vector<std::byte> recordingOf(std::initializer_list<EntryKind> kinds) {
    const RecordingHeader header = makeRecordingHeader(RecordingSide::platform, 0);
    const auto headerBytes = bytesOf(header);
    std::vector<std::byte> bytes(headerBytes.begin(), headerBytes.end());
    std::array<std::byte, largestEntryBytes> buffer;
    std::int64_t microseconds = 0;
    for (const EntryKind kind : kinds) {
        StateSnapshot snapshot{};
        snapshot.counter = static_cast<std::int32_t>(microseconds);
        CommandRecord command{};
        command.kind = 1;
        const std::span<const std::byte> payload = kind == EntryKind::snapshot  ? bytesOf(snapshot)
                                                   : kind == EntryKind::command ? bytesOf(command)
                                                                                : std::span<const std::byte>{};
        const auto entry = encodeEntry(buffer, kind, microseconds++, payload, kind == EntryKind::letter ? 'S' : 0);
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

TEST(RecordingTest, EntriesReadBackInOrderWithTheirTimesAndBytes) {
    const auto bytes = recordingOf({EntryKind::snapshot, EntryKind::command, EntryKind::letter, EntryKind::snapshot});
    Recording recording;
    ASSERT_EQ(parseRecording(bytes, recording), "");
    EXPECT_EQ(recording.side, RecordingSide::platform);
    EXPECT_FALSE(recording.cutShortAt.has_value());
    ASSERT_EQ(recording.entries.size(), 4u);
    EXPECT_EQ(recording.entries[1].kind, EntryKind::command);
    EXPECT_EQ(recording.entries[1].payload.size(), sizeof(CommandRecord));
    EXPECT_EQ(recording.entries[2].letter, 'S');
    EXPECT_EQ(recording.entries[3].microseconds, 3);
    const StateSnapshot last = recording.entries[3].record<StateSnapshot>().value();
    EXPECT_EQ(last.counter, 3);
}

// A process can end in the middle of a write: a file cut anywhere in its last
// entry is read up to that entry.
TEST(RecordingTest, AFileCutInsideItsLastEntryIsReadUpToIt) {
    const auto whole = recordingOf({EntryKind::snapshot, EntryKind::command, EntryKind::snapshot});
    const std::size_t lastEntry = whole.size() - sizeof(RecordingEntry) - sizeof(StateSnapshot);
    for (std::size_t cut = lastEntry + 1; cut < whole.size(); ++cut) {
        Recording recording;
        ASSERT_EQ(parseRecording(std::span{whole}.first(cut), recording), "") << cut;
        EXPECT_EQ(recording.entries.size(), 2u) << cut;
        EXPECT_EQ(recording.cutShortAt, lastEntry) << cut;
    }
}

TEST(RecordingTest, AMalformedFileIsRefusedWithWhatAndWhere) {
    struct Case {
        std::size_t offset;
        std::uint32_t value;  // written over the four bytes there
        std::string error;
    };
    const Case cases[] = {
        {0, 0x58585858, "at byte 0: not a match recording (the magic is wrong)"},
        {8, 11, "at byte 8: format version 11, this program reads versions 1 to 10"},
        {8, 0, "at byte 8: format version 0, this program reads versions 1 to 10"},
        {12, 2000, "at byte 12: snapshots of 2000 bytes, not 2808"},
        {16, 0, "at byte 16: commands of 0 bytes, not 128"},
        {32, 'Z', "at byte 32: an entry of unknown kind 90"},  // the first entry's kind
    };
    for (const Case& c : cases) {
        auto bytes = recordingOf({EntryKind::snapshot});
        std::memcpy(bytes.data() + c.offset, &c.value, sizeof c.value);
        Recording recording;
        EXPECT_EQ(parseRecording(bytes, recording), c.error);
    }
    const auto headerOnly = recordingOf({});
    Recording recording;
    EXPECT_EQ(parseRecording(std::span{headerOnly}.first(20), recording),
              "at byte 20: the file ends inside its header");
}

// A writer lays out each new state once; a snapshot that repeats the last
// one becomes a count, written before whatever comes next, so the order of
// what crossed the pipe stays.
TEST(RecordingTest, RepeatedSnapshotsAreStoredAsACountInTheirPlace) {
    RecordingLayout file{RecordingSide::platform};
    RecordingBatch& batch = file.batch;
    std::int64_t now = 0;
    EXPECT_TRUE(batchSnapshot(batch, snapshotWithCounter(1), ++now));
    batchCommand(batch, CommandRecord{}, ++now);
    file.take();
    for (int copy = 0; copy < 5; ++copy) EXPECT_FALSE(batchSnapshot(batch, snapshotWithCounter(1), ++now));
    EXPECT_TRUE(takeBatch(batch).empty());  // nothing to write for a repeat
    batchLetter(batch, 'S', ++now);         // the count goes first
    file.take();
    EXPECT_FALSE(batchSnapshot(batch, snapshotWithCounter(1), ++now));
    EXPECT_TRUE(batchSnapshot(batch, snapshotWithCounter(2), ++now));
    file.take();
    EXPECT_FALSE(batchSnapshot(batch, snapshotWithCounter(2), ++now));
    batchRepeats(batch);  // the end of a recording
    file.take();

    Recording recording;
    ASSERT_EQ(parseRecording(file.bytes, recording), "");
    struct Expected {
        EntryKind kind;
        std::uint32_t repeats;
        std::int64_t microseconds;
    };
    const Expected expected[] = {{EntryKind::snapshot, 0, 1}, {EntryKind::command, 0, 2}, {EntryKind::again, 5, 7},
                                 {EntryKind::letter, 0, 8},   {EntryKind::again, 1, 9},   {EntryKind::snapshot, 0, 10},
                                 {EntryKind::again, 1, 11}};
    ASSERT_EQ(recording.entries.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(recording.entries[i].kind, expected[i].kind) << i;
        EXPECT_EQ(recording.entries[i].repeats, expected[i].repeats) << i;
        EXPECT_EQ(recording.entries[i].microseconds, expected[i].microseconds) << i;
    }
    EXPECT_EQ(file.bytes.size(),
              sizeof(RecordingHeader) + 7 * sizeof(RecordingEntry) + 2 * sizeof(StateSnapshot) + sizeof(CommandRecord));
}

// Who registered travels with the recording, but the passcode only as
// its length; a recording older than the entry that says it is read without.
TEST(RecordingTest, TheRegistrationIsKeptWithoutThePasscode) {
    TeamInfo team{};
    ASSERT_TRUE(fillTeamSlot(team.teamName, u"Ünïcode 队"));
    ASSERT_TRUE(fillTeamSlot(team.heroName2, u"second"));
    ASSERT_TRUE(fillTeamSlot(team.userName, u"user"));
    ASSERT_TRUE(fillTeamSlot(team.passcode, u"s3crét"));
    RecordingLayout file{RecordingSide::client};
    batchRegistration(file.batch, registrationRecordOf(team), 0);
    file.take();
    const std::u16string_view code = u"s3crét";
    const std::span<const std::byte> codeBytes = std::as_bytes(std::span{code.data(), code.size()});
    EXPECT_TRUE(std::search(file.bytes.begin(), file.bytes.end(), codeBytes.begin(), codeBytes.end()) ==
                file.bytes.end());

    Recording recording;
    ASSERT_EQ(parseRecording(file.bytes, recording), "");
    ASSERT_EQ(recording.entries.size(), 1u);
    ASSERT_EQ(recording.entries[0].kind, EntryKind::registration);
    ASSERT_EQ(recording.entries[0].payload.size(), sizeof(RegistrationRecord));
    const RegistrationRecord kept = recording.entries[0].record<RegistrationRecord>().value();
    EXPECT_EQ(teamSlotText(kept.teamName), u"Ünïcode 队");
    EXPECT_EQ(teamSlotText(kept.heroName2), u"second");
    EXPECT_EQ(teamSlotText(kept.userName), u"user");
    EXPECT_EQ(kept.passcodeUnits, code.size());
    EXPECT_EQ(kept.reserved, 0u);

    // Version 3 had no such entry: one there is a malformation.
    std::uint32_t version = 3;
    std::memcpy(file.bytes.data() + offsetof(RecordingHeader, version), &version, sizeof version);
    EXPECT_EQ(parseRecording(file.bytes, recording), "at byte 32: an entry of unknown kind 82");
}

TEST(RecordingTest, TheDateIsShownInUtcOnlyWhenItCanBeOne) {
    const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
        {0, std::nullopt},  // not stated
        {-1, std::nullopt},
        {1, "1970-01-01 00:00:01 UTC"},
        {951'825'600, "2000-02-29 12:00:00 UTC"},
        {1'797'152'399, "2026-12-13 08:59:59 UTC"},
        {253'402'300'799, "9999-12-31 23:59:59 UTC"},
        {253'402'300'800, std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), std::nullopt},
    };
    for (const auto& [seconds, date] : cases) EXPECT_EQ(utcDate(seconds), date) << seconds;
}

TEST(RecordingTest, RepeatEntriesAreCheckedAndTheFormerVersionIsStillRead) {
    const auto withRepeat = [](std::uint32_t version, std::uint32_t repeats, bool snapshotFirst) {
        auto bytes = recordingOf(snapshotFirst ? std::initializer_list<EntryKind>{EntryKind::snapshot}
                                               : std::initializer_list<EntryKind>{});
        std::memcpy(bytes.data() + offsetof(RecordingHeader, version), &version, sizeof version);
        std::array<std::byte, sizeof(RecordingEntry)> entry;
        const auto again = encodeRepeats(entry, repeats, 9);
        bytes.insert(bytes.end(), again.begin(), again.end());
        return bytes;
    };
    Recording recording;
    EXPECT_EQ(parseRecording(withRepeat(2, 3, true), recording), "");
    EXPECT_EQ(recording.entries.back().repeats, 3u);
    const std::size_t repeatAt = sizeof(RecordingHeader) + sizeof(RecordingEntry) + sizeof(StateSnapshot);
    EXPECT_EQ(parseRecording(withRepeat(2, 0, true), recording),
              "at byte " + std::to_string(repeatAt) + ": a repeat entry that stands for no snapshot");
    EXPECT_EQ(parseRecording(withRepeat(2, 3, false), recording), "at byte 32: a repeat entry before any snapshot");
    EXPECT_EQ(parseRecording(withRepeat(1, 3, true), recording),
              "at byte " + std::to_string(repeatAt) + ": an entry of unknown kind 65");

    auto former = recordingOf({EntryKind::snapshot, EntryKind::command, EntryKind::snapshot});
    const std::uint32_t one = 1;
    std::memcpy(former.data() + offsetof(RecordingHeader, version), &one, sizeof one);
    ASSERT_EQ(parseRecording(former, recording), "");
    EXPECT_EQ(recording.entries.size(), 3u);
}

// ---- What the client hands over for its recording ----------------------------

// When the ring has no room, the turn's entries are dropped and counted, never
// waited for; once there is room again a gap entry says which states are
// missing, ahead of the next entries, and the state after the gap is stored
// whole. A crash entry after them reads back with its cause.
TEST(ClientRecordingTest, WhatDoesNotFitIsCountedAndSaidAsAGap) {
    auto* ring = new RecordingRing{};
    RecordingHandOver handOver;
    handOver.ring = ring;
    const auto turn = [&handOver](std::int32_t counter) {
        batchSnapshot(handOver.batch, snapshotWithCounter(counter), counter);
        handOverBatch(handOver, counter, true, false);
        batchCommand(handOver.batch, CommandRecord{}, counter);
        handOverBatch(handOver, counter, false, true);
    };
    std::int32_t counter = 0;
    while (ring->handedOver.load() + sizeof(RecordingEntry) + sizeof(StateSnapshot) <= RecordingRing::capacity) {
        turn(++counter);
    }
    const std::int32_t lastStored = counter;
    const std::uint64_t full = ring->handedOver.load();
    turn(++counter);
    turn(++counter);
    EXPECT_EQ(ring->handedOver.load(), full);  // nothing more went in, and nothing waited
    EXPECT_EQ(handOver.missing.statesMissing, 2u);
    EXPECT_EQ(handOver.missing.firstCounter, lastStored + 1);
    EXPECT_EQ(handOver.missing.lastCounter, lastStored + 2);

    // The writer takes everything out; what comes next goes in behind a gap entry.
    RecordingLayout file{RecordingSide::client};
    const std::uint64_t stored = ring->handedOver.load();
    file.bytes.insert(file.bytes.end(), ring->bytes.begin(), ring->bytes.begin() + static_cast<std::ptrdiff_t>(stored));
    ring->writtenOut.store(stored);
    // The same bytes again: stored whole, since the file lacks the snapshot it would repeat.
    batchSnapshot(handOver.batch, snapshotWithCounter(counter), counter);
    handOverBatch(handOver, counter, true, false);
    // What went in behind the gap entry wraps round the end of the ring.
    for (std::uint64_t at = stored; at < ring->handedOver.load(); ++at) {
        file.bytes.push_back(ring->bytes[at % RecordingRing::capacity]);
    }
    std::array<std::byte, sizeof(RecordingEntry) + sizeof(CrashRecord)> crashEntry;
    const CrashRecord crash{
        CrashSource::signal, 11, counter, CrashedThread::turnThread, 0, CrashAddress::none, {}, {}, {}};
    const auto laid = encodeEntry(crashEntry, EntryKind::crash, 0, bytesOf(crash));
    file.bytes.insert(file.bytes.end(), laid.begin(), laid.end());

    Recording recording;
    ASSERT_EQ(parseRecording(file.bytes, recording), "");
    const std::size_t count = recording.entries.size();
    ASSERT_GE(count, 3u);
    ASSERT_EQ(recording.entries[count - 3].kind, EntryKind::gap);
    const GapRecord gap = recording.entries[count - 3].record<GapRecord>().value();
    EXPECT_EQ(gap.statesMissing, 2u);
    EXPECT_EQ(gap.commandsMissing, 2u);
    EXPECT_EQ(gap.firstCounter, lastStored + 1);
    EXPECT_EQ(gap.lastCounter, lastStored + 2);
    EXPECT_EQ(recording.entries[count - 2].kind, EntryKind::snapshot);
    ASSERT_EQ(recording.entries[count - 1].kind, EntryKind::crash);
    const CrashRecord read = recording.entries[count - 1].record<CrashRecord>().value();
    EXPECT_EQ(crashInWords(read), "SIGSEGV (invalid memory access)");
    delete ring;
}

// The letters the watch obeyed go in among the turn thread's entries by
// their time: a repeat counted before 'S' stays before it, one read after 'R'
// goes after it, and a letter later than the entry being laid out waits for
// the next. An 'R' whose 'S' was not recorded is left out with it.
TEST(ClientRecordingTest, ObeyedLettersStandAmongTheEntriesByTheirTime) {
    auto* ring = new RecordingRing{};
    ring->startedAt = os::monotonicNanoseconds();
    RecordingHandOver handOver;
    handOver.ring = ring;
    RecordingLayout file{RecordingSide::client};
    const auto handOverSnapshot = [&](std::int32_t counter, std::int64_t now, std::uint32_t obeyedWhenAsked) {
        const bool letters = batchObeyedLetters(handOver, now, obeyedWhenAsked);
        const bool laidOut = batchSnapshot(handOver.batch, snapshotWithCounter(counter), now);
        if (letters || laidOut) handOverBatch(handOver, counter, laidOut, false);
    };
    handOverSnapshot(1, 0, 0);
    handOverSnapshot(1, 0, 0);                                   // a repeat, counted
    const std::uint32_t obeyedWhenAsked = lettersObeyed(*ring);  // paused while it asks for the state
    bool pauseRecorded = false;
    recordObeyedLetter(*ring, resumeLetter, pauseRecorded);  // no pause to end
    recordObeyedLetter(*ring, pauseLetter, pauseRecorded);
    recordObeyedLetter(*ring, resumeLetter, pauseRecorded);
    EXPECT_FALSE(batchObeyedLetters(handOver, -1));  // both came after an entry of time -1
    const std::int64_t afterThem = recordingMicroseconds(*ring) + 1;
    handOverSnapshot(1, afterThem, obeyedWhenAsked);  // the repeat read after 'R'
    handOverSnapshot(2, afterThem, lettersObeyed(*ring));
    const std::uint64_t stored = ring->handedOver.load();
    file.bytes.insert(file.bytes.end(), ring->bytes.begin(), ring->bytes.begin() + static_cast<std::ptrdiff_t>(stored));
    ring->writtenOut.store(stored);

    Recording recording;
    ASSERT_EQ(parseRecording(file.bytes, recording), "");
    std::string kinds;
    for (const RecordedEntry& entry : recording.entries) {
        kinds += static_cast<char>(entry.kind);
        if (entry.kind == EntryKind::letter) kinds += static_cast<char>(entry.letter);
        if (entry.kind == EntryKind::again) kinds += std::to_string(entry.repeats);
    }
    EXPECT_EQ(kinds, "SA1LSLRA1S");
    EXPECT_FALSE(recording.entries[2].askedBefore);
    EXPECT_TRUE(recording.entries[3].askedBefore) << "the state read after 'R' was asked for before it";
    EXPECT_LE(recording.entries[2].microseconds, recording.entries[3].microseconds);
    EXPECT_LE(recording.entries[3].microseconds, afterThem);

    // The turn thread cannot take letters while it is suspended: past the
    // room, a pause is left out whole, never its 'S' without its 'R'.
    for (std::uint32_t letter = 0; letter < ObeyedLetters::capacity + 4; letter += 2) {
        recordObeyedLetter(*ring, pauseLetter, pauseRecorded);
        recordObeyedLetter(*ring, resumeLetter, pauseRecorded);
    }
    std::uint32_t taken = 0;
    while (batchObeyedLetters(handOver, afterThem + 1'000'000'000)) {
        const std::span<const std::byte> laid = takeBatch(handOver.batch);
        ASSERT_EQ(laid.size(), 2 * sizeof(RecordingEntry));  // two at a time, so that a batch never fills
        EXPECT_EQ(static_cast<char>(laid[1]), 'S');
        EXPECT_EQ(static_cast<char>(laid[sizeof(RecordingEntry) + 1]), 'R');
        EXPECT_EQ(laid[sizeof(RecordingEntry) + offsetof(RecordingEntry, askedBefore)], std::byte{0});  // a command's
        taken += 2;
    }
    EXPECT_EQ(taken, ObeyedLetters::capacity);
    delete ring;
}

// An output that takes nothing until it is released, as a disk that has
// stopped holds the recording's writer: a pipe whose reading end is read,
// to its end, only from the release on, on a thread of the layer the
// client uses (the Windows builds' C++ runtime has no std::thread).
class HeldOutput {
public:
    HeldOutput() {
#if defined(_WIN32)
        HANDLE writing = nullptr;
        made_ = CreatePipe(&reading_->end, &writing, nullptr, 0) != 0;
        writeEnd_ = static_cast<os::FileHandle>(reinterpret_cast<std::intptr_t>(writing));
#else
        int ends[2];
        made_ = pipe(ends) == 0;
        reading_->end = ends[0];
        writeEnd_ = static_cast<os::FileHandle>(ends[1]);
#endif
    }
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;
    // A reader still waiting for the end of what it reads is left to the
    // process's end with what it reads into: a failed test may never close
    // the writing end.
    ~HeldOutput() {
        if (reader_ == os::ThreadHandle::invalid) return;
        if (reading_->ended.load()) {
            delete reading_;
        }
        os::closeThread(reader_);
    }

    bool made() const { return made_; }
    // The writing end, which whoever writes to it closes.
    os::FileHandle writeEnd() const { return writeEnd_; }

    bool release() {
        const os::Result<os::ThreadHandle> thread = os::startThread(readToTheEnd, reading_);
        reader_ = thread.value;
        return thread.ok();
    }

    // Everything written, once the writing end is closed; nothing when it
    // is not within the bound.
    std::optional<std::vector<std::byte>> everythingWritten() const {
        const auto deadline = os::Deadline::in(std::chrono::milliseconds{testing::hangBoundMilliseconds});
        while (!reading_->ended.load()) {
            if (deadline.passed()) return std::nullopt;
            os::sleepMilliseconds(1);
        }
        return reading_->bytes;
    }

private:
    struct Reading {
#if defined(_WIN32)
        HANDLE end = nullptr;
#else
        int end = -1;
#endif
        std::vector<std::byte> bytes;
        std::atomic<bool> ended{false};
    };

    static void readToTheEnd(void* argument) {
        auto& reading = *static_cast<Reading*>(argument);
        std::array<std::byte, 65536> buffer;
        for (;;) {
#if defined(_WIN32)
            DWORD count = 0;
            if (!ReadFile(reading.end, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) ||
                count == 0) {
                break;
            }
#else
            const ssize_t count = ::read(reading.end, buffer.data(), buffer.size());
            if (count <= 0) break;
#endif
            reading.bytes.insert(reading.bytes.end(), buffer.begin(),
                                 buffer.begin() + static_cast<std::ptrdiff_t>(count));
        }
#if defined(_WIN32)
        CloseHandle(reading.end);
#else
        close(reading.end);
#endif
        reading.ended.store(true);
    }

    bool made_ = false;
    os::FileHandle writeEnd_ = os::FileHandle::invalid;
    Reading* reading_ = new Reading;
    os::ThreadHandle reader_ = os::ThreadHandle::invalid;
};

// The turn loop's hand-over on a thread of its own, as the turn thread
// makes it: a new state and its command each turn, as fast as it can.
struct TurnsHandedOver {
    RecordingHandOver handOver;
    int standAfterDrops = 0;                   // after so many states dropped it stands, as in a read; 0: it runs on
    std::atomic<std::int32_t> lastCounter{0};  // the last state handed over or dropped, with its command
    std::atomic<int> statesDropped{0};
    std::atomic<bool> stop{false};
};

void handOverTurns(void* argument) {
    auto& turns = *static_cast<TurnsHandedOver*>(argument);
    RecordingRing& ring = *turns.handOver.ring;
    for (std::int32_t counter = 1; !turns.stop.load(std::memory_order_relaxed); ++counter) {
        batchSnapshot(turns.handOver.batch, snapshotWithCounter(counter), recordingMicroseconds(ring));
        handOverBatch(turns.handOver, counter, true, false);
        const bool dropped = turns.handOver.snapshotDropped;
        batchCommand(turns.handOver.batch, CommandRecord{}, recordingMicroseconds(ring));
        handOverBatch(turns.handOver, counter, false, true);
        turns.lastCounter.store(counter);
        if (dropped && turns.statesDropped.fetch_add(1) + 1 == turns.standAfterDrops) return;
    }
}

// The recording's writer is held by its output while the turn thread drops
// what the full ring cannot take, then released, before the end or by it.
// Wherever the turn thread stands at the end (still handing over, frozen,
// or standing in a read with a gap owed that no later batch will carry),
// the recording says every state up to the end once, as a snapshot or in a
// gap, and never a gap torn or twice: when the turn thread stood, the gap it
// owed is the last entry.
TEST(ClientRecordingTest, TheGapOwedAtTheEndIsWrittenHoweverTheWriterWasHeld) {
    enum class Turn { standing, runningOn, frozen };
    const char* const turnWords[] = {"standing in a read", "running on", "frozen"};
    struct Case {
        Turn turn;
        bool releasedBeforeTheEnd;
    };
    for (const Case c : {Case{Turn::standing, true}, Case{Turn::standing, false}, Case{Turn::runningOn, true},
                         Case{Turn::runningOn, false}, Case{Turn::frozen, true}, Case{Turn::frozen, false}}) {
        SCOPED_TRACE(std::string{turnWords[static_cast<int>(c.turn)]} +
                     (c.releasedBeforeTheEnd ? ", released before the end" : ", released by the end"));
        HeldOutput output;
        ASSERT_TRUE(output.made());
        auto* ring = new RecordingRing{};  // the client leaves it to the process's end; here the test frees it
        const std::unique_ptr<RecordingRing> ringOwner{ring};
        ring->startedAt = os::monotonicNanoseconds();
        ring->writerWake.handle = os::makeWake().value;
        const auto outputs = std::make_unique<ClientOutputs>();
        outputs->log.off = true;
        const auto form = std::make_unique<RecordingFileForm>();
        outputs->recording = {output.writeEnd(), ring, form.get(), shownPath(u"held")};
        ASSERT_TRUE(startWriters(*outputs));
        TurnsHandedOver turns;
        turns.handOver.ring = ring;
        constexpr int dropsWhileHeld = 3;
        turns.standAfterDrops = c.turn == Turn::standing ? dropsWhileHeld : 0;
        const os::Result<os::ThreadHandle> turnThread = os::startThread(handOverTurns, &turns);
        ASSERT_TRUE(turnThread.ok());
        const auto deadline = os::Deadline::in(std::chrono::milliseconds{testing::hangBoundMilliseconds});
        const auto awaitState = [&](const char* what, const auto& reached) {
            while (!reached()) {
                if (deadline.passed()) {
                    ADD_FAILURE() << "never " << what;
                    return false;
                }
                os::sleepMilliseconds(1);
            }
            return true;
        };
        bool held = awaitState("dropped a state", [&] { return turns.statesDropped.load() >= dropsWhileHeld; });
        if (held && c.turn == Turn::standing) {
            held = awaitState("stood", [&] { return os::threadFinished(turnThread.value); });
        }
        if (held && c.releasedBeforeTheEnd) {
            held = output.release();
            if (!held) ADD_FAILURE() << "the output's reader did not start";
            const std::uint64_t handedOver = ring->handedOver.load();
            if (held) held = awaitState("caught up", [&] { return ring->writtenOut.load() >= handedOver; });
        }
        if (held && c.turn == Turn::frozen)
            held = os::suspendThread(turnThread.value, testing::hangBoundMilliseconds).ok();
        // Everything handed over or dropped by now is before the end.
        const std::int32_t lastBeforeTheEnd = turns.lastCounter.load();
        os::ThreadHandle ending = os::ThreadHandle::invalid;
        if (c.releasedBeforeTheEnd) {
            finishWriters(*outputs);
        } else {
            ending = os::startThread([](void* writers) { finishWriters(*static_cast<ClientOutputs*>(writers)); },
                                     outputs.get())
                         .value;
            held = ending != os::ThreadHandle::invalid && output.release();
        }
        const bool ended = held && awaitState("ended", [&] { return outputs->recordingWriter.done.load(); });
        if (ending != os::ThreadHandle::invalid) {
            awaitState("finished the writers", [&] { return os::threadFinished(ending); });
            os::closeThread(ending);
        }
        turns.stop.store(true);
        if (c.turn == Turn::frozen) {
            EXPECT_TRUE(os::resumeThread(turnThread.value).ok());
        }
        awaitState("stopped", [&] { return os::threadFinished(turnThread.value); });
        awaitState("ended the log", [&] { return outputs->logWriter.done.load(); });
        leaveWriters(*outputs);
        os::closeThread(turnThread.value);
        ASSERT_TRUE(held && ended);

        const std::optional<std::vector<std::byte>> written = output.everythingWritten();
        ASSERT_TRUE(written.has_value()) << "the recording was never closed";
        RecordingLayout file{RecordingSide::client};
        file.bytes.insert(file.bytes.end(), written->begin(), written->end());
        Recording recording;
        ASSERT_EQ(parseRecording(file.bytes, recording), "");
        ASSERT_FALSE(recording.cutShortAt.has_value());
        std::int32_t next = 1;  // the state the recording must say next
        std::uint32_t statesInGaps = 0;
        for (const RecordedEntry& entry : recording.entries) {
            if (entry.kind == EntryKind::snapshot) {
                const StateSnapshot snapshot = entry.record<StateSnapshot>().value();
                ASSERT_EQ(snapshot.counter, next);
                ++next;
            } else if (entry.kind == EntryKind::gap) {
                const GapRecord gap = entry.record<GapRecord>().value();
                if (gap.statesMissing == 0) continue;
                ASSERT_EQ(gap.firstCounter, next);
                ASSERT_EQ(gap.lastCounter, next + static_cast<std::int32_t>(gap.statesMissing) - 1);
                next = gap.lastCounter + 1;
                statesInGaps += gap.statesMissing;
            }
        }
        EXPECT_GE(next - 1, lastBeforeTheEnd) << "states before the end that the recording does not say";
        EXPECT_LE(next - 1, turns.lastCounter.load());
        EXPECT_GE(statesInGaps, static_cast<std::uint32_t>(dropsWhileHeld));
        if (c.turn == Turn::standing) {
            ASSERT_FALSE(recording.entries.empty());
            EXPECT_EQ(recording.entries.back().kind, EntryKind::gap);
            EXPECT_EQ(next - 1, lastBeforeTheEnd);
        }
    }
}

TEST(RecordingTest, ACrashOrAGapEntryIsRefusedInAnOlderVersion) {
    RecordingLayout file{RecordingSide::client};
    std::array<std::byte, sizeof(RecordingEntry) + sizeof(CrashRecord)> entry;
    const auto laid = encodeEntry(entry, EntryKind::crash, 0, bytesOf(CrashRecord{}));
    file.bytes.insert(file.bytes.end(), laid.begin(), laid.end());
    const std::uint32_t version = 2;
    std::memcpy(file.bytes.data() + offsetof(RecordingHeader, version), &version, sizeof version);
    Recording recording;
    EXPECT_EQ(parseRecording(file.bytes, recording), "at byte 32: an entry of unknown kind 88");
}

// A crash entry ends what a client recorded, and the client's end what the
// platform's side recorded (or a client whose strategy ended the process
// itself): a second one, or anything else after either,
// is refused where it stands, so that no two readers of the file (the line,
// the page, a folder's replay) can take it two ways.
TEST(RecordingTest, NothingFollowsACrashOrAnEndEntry) {
    std::array<std::byte, largestEntryBytes> buffer{};
    const auto crashEntry = [&buffer](RecordingLayout& file) {
        const auto laid = encodeEntry(buffer, EntryKind::crash, 5, bytesOf(CrashRecord{}));
        file.bytes.insert(file.bytes.end(), laid.begin(), laid.end());
    };
    const auto endEntry = [&buffer](RecordingLayout& file) {
        const ClientEndRecord end{ClientEndWay::whenTold, {}, 0, 7};
        const auto laid = encodeEntry(buffer, EntryKind::clientEnd, 5, bytesOf(end));
        file.bytes.insert(file.bytes.end(), laid.begin(), laid.end());
    };
    const auto stateAfter = [](RecordingLayout& file) {
        batchSnapshot(file.batch, snapshotWithCounter(7), 6);
        file.take();
    };
    using Add = std::function<void(RecordingLayout&)>;
    const std::string afterCrash = "an entry after the crash entry, which a client writes last";
    const std::string afterEnd = "an entry after the client's end entry, which is written last";
    const struct {
        const char* name;
        Add last, then;
        std::size_t lastBytes;
        std::string error;
    } cases[] = {
        {"two crashes", crashEntry, crashEntry, sizeof(CrashRecord), afterCrash},
        {"a state after a crash", crashEntry, stateAfter, sizeof(CrashRecord), afterCrash},
        {"an end after a crash", crashEntry, endEntry, sizeof(CrashRecord), afterCrash},
        {"two ends", endEntry, endEntry, sizeof(ClientEndRecord), afterEnd},
        {"a state after the end", endEntry, stateAfter, sizeof(ClientEndRecord), afterEnd},
        {"a crash after the end", endEntry, crashEntry, sizeof(ClientEndRecord), afterEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLayout file{RecordingSide::platform};
        c.last(file);
        c.then(file);
        Recording recording;
        EXPECT_EQ(parseRecording(file.bytes, recording),
                  "at byte " + std::to_string(sizeof(RecordingHeader) + sizeof(RecordingEntry) + c.lastBytes) + ": " +
                      c.error);
    }
    for (const Add& last : {Add{crashEntry}, Add{endEntry}}) {
        RecordingLayout file{RecordingSide::platform};
        stateAfter(file);
        last(file);
        Recording recording;
        EXPECT_EQ(parseRecording(file.bytes, recording), "");
        EXPECT_EQ(recording.entries.size(), 2u);
    }
}

CrashRecord crashOf(CrashSource source, std::uint32_t code, std::string_view detail = {}) {
    CrashRecord crash{source, code, 1, CrashedThread::turnThread, 0, CrashAddress::none, {}, {}, {}};
    std::copy_n(detail.begin(), std::min(detail.size(), crash.detail.size()), crash.detail.begin());
    return crash;
}

TEST(RecordingTest, CrashesAreNamedInWords) {
    struct Case {
        CrashRecord crash;
        const char* words;
    };
    CrashRecord nullAccess = crashOf(CrashSource::signal, 11);
    nullAccess.addressKind = CrashAddress::given;  // the address zero, said by the system
    CrashRecord violation = crashOf(CrashSource::windowsException, 0xC0000005);
    violation.address = 0xdeadbeef;
    violation.addressKind = CrashAddress::given;
    CrashRecord placed = crashOf(CrashSource::signal, 11, "in qk-client+0x1a2b");
    placed.address = 0x10;
    placed.addressKind = CrashAddress::given;  // what it touched, then where the instruction was
    // An access whose address the system did not give, whatever the field beside it holds.
    CrashRecord unknownAccess = crashOf(CrashSource::signal, 11, "in qk-client+0x1a2b");
    unknownAccess.address = 0x8000000000000000;
    unknownAccess.addressKind = CrashAddress::unknown;
    CrashRecord unknownViolation = crashOf(CrashSource::windowsException, 0xC0000005);
    unknownViolation.addressKind = CrashAddress::unknown;
    CrashRecord oddKind = crashOf(CrashSource::signal, 11);
    oddKind.addressKind = static_cast<CrashAddress>(7);             // from a file: no address said
    const std::string fullDetail(sizeof CrashRecord::detail, 'x');  // no NUL within its field
    CrashRecord thrown = crashOf(CrashSource::uncaughtException, 0, "std::out_of_range: vector");
    const std::string_view where = "libstdc++.so.6+0xa026c, called from qk-client+0x42e4";
    std::copy(where.begin(), where.end(), thrown.thrownAt.begin());
    std::copy_n("0123456789abcdef", 16, thrown.build.begin());
    CrashRecord placedInBuild = placed;
    std::copy_n("fedcba9876543210", 16, placedInBuild.build.begin());
    CrashRecord plantedBuild = crashOf(CrashSource::runtimeSignal, 22);
    std::copy_n("\x1b]0;x\a", 7, plantedBuild.build.begin());
    const Case cases[] = {
        {crashOf(CrashSource::signal, 8), "SIGFPE (arithmetic error, such as a division by zero)"},
        {crashOf(CrashSource::signal, 99), "signal 99"},
        {crashOf(CrashSource::windowsException, 0xC00000FD), "exception 0xC00000FD (stack overflow)"},
        {crashOf(CrashSource::windowsException, 0xE06D7363), "exception 0xE06D7363 (unknown exception)"},
        {crashOf(CrashSource::runtimeSignal, 22), "SIGABRT (abort)"},
        {nullAccess, "SIGSEGV (invalid memory access) at address 0x0"},
        {violation, "exception 0xC0000005 (access violation) at address 0xdeadbeef"},
        {placed, "SIGSEGV (invalid memory access) at address 0x10 in qk-client+0x1a2b"},
        {unknownAccess, "SIGSEGV (invalid memory access) at an unknown address in qk-client+0x1a2b"},
        {unknownViolation, "exception 0xC0000005 (access violation) at an unknown address"},
        {oddKind, "SIGSEGV (invalid memory access)"},
        {crashOf(CrashSource::signal, 8, "in qk-client+0x40"),
         "SIGFPE (arithmetic error, such as a division by zero) in qk-client+0x40"},
        {crashOf(CrashSource::uncaughtException, 0, "std::out_of_range: vector"),
         "uncaught C++ exception std::out_of_range: vector"},
        // Where it was thrown and the build that crashed, since version 8.
        {thrown,
         "uncaught C++ exception std::out_of_range: vector, thrown in libstdc++.so.6+0xa026c, called from "
         "qk-client+0x42e4, build 0123456789abcdef"},
        {placedInBuild, "SIGSEGV (invalid memory access) at address 0x10 in qk-client+0x1a2b, build fedcba9876543210"},
        {plantedBuild, "SIGABRT (abort), build ?]0;x?"},
        {crashOf(CrashSource::runtimeCheck, 1), "pure virtual function call"},
        {crashOf(CrashSource::runtimeCheck, 2), "invalid parameter passed to the C runtime"},
        {crashOf(CrashSource::runtimeCheck, 77), "unknown runtime check"},
        // A file's detail reaches no terminal raw, and never past its field.
        {crashOf(CrashSource::uncaughtException, 0, "E\x1b[2J\nx"), "uncaught C++ exception E?[2J?x"},
        {crashOf(CrashSource::uncaughtException, 0, fullDetail), nullptr},
    };
    for (const Case& c : cases) {
        if (c.words != nullptr) {
            EXPECT_EQ(crashInWords(c.crash), c.words);
        }
    }
    EXPECT_EQ(crashInWords(cases[std::size(cases) - 1].crash), "uncaught C++ exception " + fullDetail);
    std::array<char, 8> small{};
    EXPECT_EQ(describeCrash(small, crashOf(CrashSource::signal, 11)), 7u);  // cut to fit, with its NUL
    EXPECT_STREQ(small.data(), "SIGSEGV");
    std::array<char, 30> cut{};
    EXPECT_EQ(describeCrash(cut, crashOf(CrashSource::uncaughtException, 0, fullDetail)), 29u);
}

// A crash entry of an older version held fewer bytes (16 in version 4, 128
// in versions 5 to 7): it reads as a whole one, the rest zero, and the
// entry after it starts where that version's entry ends.
TEST(RecordingTest, AnOlderCrashEntryReadsWhole) {
    const struct {
        std::uint32_t version;
        std::size_t bytes;
    } versions[] = {{4, crashRecordBytesBeforeVersion5},
                    {7, crashRecordBytesBeforeVersion8},
                    {8, sizeof(CrashRecord)},
                    {9, sizeof(CrashRecord)}};
    for (const auto& v : versions) {
        SCOPED_TRACE(v.version);
        RecordingLayout file{RecordingSide::client};
        std::memcpy(file.bytes.data() + offsetof(RecordingHeader, version), &v.version, sizeof v.version);
        batchSnapshot(file.batch, snapshotWithCounter(3), 1);
        file.take();
        CrashRecord crash = crashOf(CrashSource::uncaughtException, 0, v.version >= 5 ? "std::bad_alloc" : "");
        crash.counter = 3;
        if (v.version >= 8) std::copy_n("0123456789abcdef", 16, crash.build.begin());
        std::array<std::byte, sizeof(RecordingEntry) + sizeof(CrashRecord)> entry;
        const auto laid = encodeEntry(entry, EntryKind::crash, 2, bytesOf(crash).first(v.bytes));
        file.bytes.insert(file.bytes.end(), laid.begin(), laid.end());
        Recording recording;
        ASSERT_EQ(parseRecording(file.bytes, recording), "");
        ASSERT_EQ(recording.entries.size(), 2u);
        ASSERT_EQ(recording.entries[1].payload.size(), sizeof(CrashRecord));
        const CrashRecord read = recording.entries[1].record<CrashRecord>().value();
        EXPECT_EQ(read, crash);
        // One byte more is an entry cut short, where the next would start.
        file.bytes.push_back(std::byte{'S'});
        ASSERT_EQ(parseRecording(file.bytes, recording), "");
        EXPECT_EQ(recording.cutShortAt, file.bytes.size() - 1);
    }
}

// A client's recording as versions 8 and 9 lay it out, letters and all,
// reads whole and the same; only version 9 ends one with its strategy's own
// end ('Q', way 4), and what that entry says reads back as written.
TEST(RecordingTest, AClientsRecordingOfVersion8ReadsAsBeforeAndOf9EndsWithItsStrategysEnd) {
    CrashRecord crash = crashOf(CrashSource::signal, 11, "in qk-client+0x40cf");
    crash.counter = 2;
    const ClientEndRecord ownEnd{ClientEndWay::byItsStrategy, CrashSource{},
                                 static_cast<std::uint32_t>(StrategyEnd::quickExit), 2};
    std::array<std::byte, largestEntryBytes> buffer{};
    const struct {
        std::uint32_t version;
        EntryKind last;
        std::span<const std::byte> lastPayload;
    } cases[] = {
        {8, EntryKind::crash, bytesOf(crash)},
        {9, EntryKind::crash, bytesOf(crash)},
        {9, EntryKind::clientEnd, bytesOf(ownEnd)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) +
                     (c.last == EntryKind::crash ? ", a crash last" : ", its own end last"));
        RecordingLayout file{RecordingSide::client};
        std::memcpy(file.bytes.data() + offsetof(RecordingHeader, version), &c.version, sizeof c.version);
        // A batch holds one turn, as the turn thread hands it over.
        batchSnapshot(file.batch, snapshotWithCounter(1), 1);
        file.take();
        batchLetter(file.batch, pauseLetter, 2);
        file.take();
        batchLetter(file.batch, resumeLetter, 3, true);
        file.take();
        batchCommand(file.batch, CommandRecord{}, 4);
        file.take();
        batchSnapshot(file.batch, snapshotWithCounter(2), 5);
        file.take();
        const auto laid = encodeEntry(buffer, c.last, 6, c.lastPayload);
        file.bytes.insert(file.bytes.end(), laid.begin(), laid.end());
        Recording recording;
        ASSERT_EQ(parseRecording(file.bytes, recording), "");
        EXPECT_TRUE(recording.holdsLetters);
        EXPECT_FALSE(recording.cutShortAt.has_value());
        const EntryKind kinds[] = {EntryKind::snapshot, EntryKind::letter,   EntryKind::letter,
                                   EntryKind::command,  EntryKind::snapshot, c.last};
        ASSERT_EQ(recording.entries.size(), std::size(kinds));
        for (std::size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(recording.entries[i].kind, kinds[i]) << i;
        EXPECT_EQ(recording.entries[1].letter, pauseLetter);
        EXPECT_TRUE(recording.entries[2].askedBefore);
        const std::vector<std::byte>& payload = recording.entries.back().payload;
        ASSERT_EQ(payload.size(), c.lastPayload.size());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), c.lastPayload.begin()));
    }
    EXPECT_EQ(clientEndInWords(ownEnd), "its strategy ended the process with quick_exit()");
}

// ---- Reading a snapshot ---------------------------------------------------------

// A read that keeps bringing nothing gives up rather than spin for ever; one
// that brings the snapshot in pieces completes it.
TEST(SnapshotReadTest, EmptyReadsEndTheReadAndPiecesComplete) {
    StateSnapshot snapshot{};
    int calls = 0;
    EXPECT_FALSE(readWhole(bytesOf(snapshot), [&calls](std::span<std::byte>) {
        ++calls;
        return os::ReadResult{os::ReadStatus::interrupted, 0, {}};
    }));
    EXPECT_EQ(calls, emptyReadsTolerated);
    EXPECT_TRUE(readWhole(bytesOf(snapshot), [](std::span<std::byte> missing) {
        missing[0] = std::byte{7};
        return os::ReadResult{os::ReadStatus::data, 1, {}};
    }));
    EXPECT_EQ(bytesOf(snapshot)[sizeof snapshot - 1], std::byte{7});
}

}  // namespace
}  // namespace qk
