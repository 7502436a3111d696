#include <gtest/gtest.h>

#include "client/client.h"
#include "client/team_settings.h"
#include "protocol/channel_names.h"
#include "protocol/match_protocol.h"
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
