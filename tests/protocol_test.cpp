#include <gtest/gtest.h>

#include <cstring>

#include "client/client.h"
#include "client/decision_policy.h"
#include "protocol/channel_names.h"
#include "protocol/match_protocol.h"
#include "protocol/unicode.h"

namespace qk {
namespace {

std::vector<std::byte> bytesOf(std::initializer_list<int> values) {
    std::vector<std::byte> bytes;
    for (const int value : values) bytes.push_back(static_cast<std::byte>(value));
    return bytes;
}

TEST(TeamInfoTest, CarriesTheFixedTextsInUtf16LeSlotsWithZeroPadding) {
    const TeamInfo team = makeTeamInfo();
    const auto bytes = recordBytes(team);
    // "Hero1" sits in the slot at 40: H e r o 1, then its NUL unit at 50.
    const std::vector<std::byte> hero1(bytes.begin() + 40, bytes.begin() + 52);
    EXPECT_EQ(hero1, bytesOf({'H', 0, 'e', 0, 'r', 0, 'o', 0, '1', 0, 0, 0}));
    EXPECT_EQ(bytes[80], std::byte{'H'});  // heroName2 starts at 80
    EXPECT_EQ(teamSlotText(team.teamName), u"Tarnwickbolden");
    EXPECT_EQ(teamSlotText(team.heroName3), u"Hero3");
    EXPECT_EQ(teamSlotText(team.userName), u"User");
    EXPECT_EQ(teamSlotText(team.passcode).size(), 4u);
    // Every unit after a slot's terminator is zero.
    for (const TeamSlot* slot :
         {&team.teamName, &team.heroName1, &team.heroName2, &team.heroName3, &team.userName, &team.passcode}) {
        for (std::size_t unit = teamSlotText(*slot).size(); unit < slot->size(); ++unit) {
            EXPECT_EQ((*slot)[unit], u'\0');
        }
    }
}

TEST(TeamInfoTest, SlotRefusesTextWithoutRoomForItsTerminator) {
    TeamSlot slot;
    EXPECT_TRUE(fillTeamSlot(slot, u"1234567890123456789"));
    EXPECT_EQ(teamSlotText(slot).size(), 19u);
    EXPECT_FALSE(fillTeamSlot(slot, u"12345678901234567890"));
    EXPECT_EQ(teamSlotText(slot), u"");
}

TEST(DecisionPolicyTest, AlwaysKindOneWithZeroRealsAndZeroPadding) {
    StateSnapshot snapshot;
    std::memset(&snapshot, 0xA5, sizeof snapshot);
    const CommandRecord command = decideCommand(snapshot);
    const auto bytes = recordBytes(command);
    std::vector<std::byte> expected(128, std::byte{0});
    expected[0] = std::byte{1};
    EXPECT_EQ(std::vector<std::byte>(bytes.begin(), bytes.end()), expected);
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
