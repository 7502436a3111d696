#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "client/client.h"
#include "client/team_settings.h"
#include "protocol/channel_names.h"
#include "protocol/match_protocol.h"
#include "protocol/recording.h"
#include "protocol/unicode.h"

namespace qk {
namespace {

// The texts come from the build's settings; with the defaults the NUL unit
// of "Hero1" is at byte 50 and heroName2's slot starts at 80.
TEST(TeamInfoTest, CarriesTheBuildsTextsInUtf16LeSlotsWithZeroPadding) {
    const TeamInfo info = makeTeamInfo();
    const auto bytes = recordBytes(info);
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

}  // namespace
}  // namespace qk

namespace qk {
namespace {

std::vector<std::byte> recordingOf(std::initializer_list<EntryKind> kinds) {
    const RecordingHeader header = makeRecordingHeader(RecordingSide::platform);
    const auto headerBytes = recordBytes(header);
    std::vector<std::byte> bytes(headerBytes.begin(), headerBytes.end());
    std::array<std::byte, largestEntryBytes> buffer;
    std::int64_t microseconds = 0;
    for (const EntryKind kind : kinds) {
        StateSnapshot snapshot{};
        snapshot.counter = static_cast<std::int32_t>(microseconds);
        CommandRecord command{};
        command.kind = 1;
        const std::span<const std::byte> record = kind == EntryKind::snapshot  ? recordBytes(snapshot)
                                                  : kind == EntryKind::command ? recordBytes(command)
                                                                               : std::span<const std::byte>{};
        const auto entry = encodeEntry(buffer, kind, microseconds++, record, kind == EntryKind::letter ? 'S' : 0);
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

TEST(RecordingTest, EntriesReadBackInOrderWithTheirTimesAndBytes) {
    const auto bytes = recordingOf({EntryKind::snapshot, EntryKind::command, EntryKind::letter, EntryKind::snapshot});
    const RecordingRead read = parseRecording(bytes);
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.recording.side, RecordingSide::platform);
    EXPECT_FALSE(read.recording.cutShortAt.has_value());
    ASSERT_EQ(read.recording.entries.size(), 4u);
    EXPECT_EQ(read.recording.entries[1].kind, EntryKind::command);
    EXPECT_EQ(read.recording.entries[1].record.size(), sizeof(CommandRecord));
    EXPECT_EQ(read.recording.entries[2].letter, 'S');
    EXPECT_EQ(read.recording.entries[3].microseconds, 3);
    StateSnapshot last;
    std::memcpy(&last, read.recording.entries[3].record.data(), sizeof last);
    EXPECT_EQ(last.counter, 3);
}

// A process can end in the middle of a write: a file cut anywhere in its last
// entry is read up to that entry.
TEST(RecordingTest, AFileCutInsideItsLastEntryIsReadUpToIt) {
    const auto whole = recordingOf({EntryKind::snapshot, EntryKind::command, EntryKind::snapshot});
    const std::size_t lastEntry = whole.size() - sizeof(RecordingEntry) - sizeof(StateSnapshot);
    for (std::size_t cut = lastEntry + 1; cut < whole.size(); ++cut) {
        const RecordingRead read = parseRecording(std::span{whole}.first(cut));
        ASSERT_EQ(read.error, "") << cut;
        EXPECT_EQ(read.recording.entries.size(), 2u) << cut;
        EXPECT_EQ(read.recording.cutShortAt, lastEntry) << cut;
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
        {8, 2, "at byte 8: format version 2, this program reads version 1"},
        {12, 2000, "at byte 12: snapshots of 2000 bytes, not 2808"},
        {16, 0, "at byte 16: commands of 0 bytes, not 128"},
        {32, 'Z', "at byte 32: an entry of unknown kind 90"},  // the first entry's kind
    };
    for (const Case& c : cases) {
        auto bytes = recordingOf({EntryKind::snapshot});
        std::memcpy(bytes.data() + c.offset, &c.value, sizeof c.value);
        EXPECT_EQ(parseRecording(bytes).error, c.error);
    }
    const auto headerOnly = recordingOf({});
    EXPECT_EQ(parseRecording(std::span{headerOnly}.first(20)).error, "at byte 20: the file ends inside its header");
}

}  // namespace
}  // namespace qk
