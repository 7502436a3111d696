// The one reading of a client's bytes: whatever pieces the stream comes in,
// the same messages come out at the same offsets, and a byte that begins no
// message is named where it stands.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/client_stream.h"

namespace qk {
namespace {

struct Heard {
    ClientMessageKind kind;
    std::uint64_t offset;
    std::int32_t commandKind = 0;  // with a command
    char16_t firstTeamUnit = 0;    // with a registration
    bool operator==(const Heard&) const = default;
};

void append(std::vector<std::byte>& stream, std::span<const std::byte> bytes) {
    stream.insert(stream.end(), bytes.begin(), bytes.end());
}

// Laid out in a vector of the message's full size from the start.
std::vector<std::byte> registration(char16_t firstUnit) {
    TeamInfo team{};
    team.teamName[0] = firstUnit;
    std::vector<std::byte> bytes(registrationMessageBytes);
    std::memcpy(bytes.data(), helloMessage.data(), helloMessage.size());
    std::memcpy(bytes.data() + helloMessage.size(), &team, sizeof team);
    return bytes;
}

std::vector<std::byte> command(std::int32_t kind) {
    CommandRecord record{};
    record.kind = kind;
    record.firstReal = 0.25;
    std::vector<std::byte> bytes(commandMessageBytes);
    bytes[0] = commandTagMessage;
    std::memcpy(bytes.data() + 1, &record, sizeof record);
    return bytes;
}

// Feeds the stream in the pieces that `cuts` marks and collects every message.
std::vector<Heard> hear(ClientStreamReader reader, std::span<const std::byte> stream,
                        const std::vector<std::size_t>& cuts) {
    std::vector<Heard> heard;
    std::size_t begin = 0;
    for (std::size_t index = 0; index <= cuts.size(); ++index) {
        const std::size_t end = index < cuts.size() ? cuts[index] : stream.size();
        std::span<const std::byte> piece = stream.subspan(begin, end - begin);
        begin = end;
        for (;;) {
            const ClientMessage message = takeClientMessage(reader, piece);
            if (message.kind == ClientMessageKind::needMore) break;
            heard.push_back({message.kind, message.offset, message.command.kind, message.team.teamName[0]});
            if (message.kind == ClientMessageKind::garbage) return heard;
            if (message.kind == ClientMessageKind::command) {
                EXPECT_EQ(message.command.firstReal, 0.25);
            }
        }
        EXPECT_TRUE(piece.empty());
    }
    return heard;
}

struct Sequence {
    const char* name;
    std::vector<std::byte> bytes;
    std::vector<Heard> expected;
};

std::vector<Sequence> sequences() {
    using K = ClientMessageKind;
    const std::byte request = stateRequestMessage;
    std::vector<Sequence> all;

    Sequence play{"registration, then turns", registration(u'T'), {{K::registration, 0, 0, u'T'}}};
    play.bytes.push_back(request);
    append(play.bytes, command(1));
    play.bytes.push_back(request);
    play.bytes.push_back(request);
    append(play.bytes, command(-7));
    play.expected.insert(play.expected.end(), {{K::stateRequest, 244},
                                               {K::command, 245, 1},
                                               {K::stateRequest, 374},
                                               {K::stateRequest, 375},
                                               {K::command, 376, -7}});
    all.push_back(play);

    Sequence wrongHello{"a hello that is not the wide i", registration(u'T'), {{K::garbage, 0}}};
    wrongHello.bytes[2] = std::byte{'x'};
    all.push_back(wrongHello);

    Sequence stray{"a stray byte after a command", registration(u'A'), {{K::registration, 0, 0, u'A'}}};
    stray.bytes.push_back(request);
    append(stray.bytes, command(3));
    stray.bytes.push_back(std::byte{'x'});
    stray.bytes.push_back(request);  // never placed: the stream's place is lost
    stray.expected.insert(stray.expected.end(), {{K::stateRequest, 244}, {K::command, 245, 3}, {K::garbage, 374}});
    all.push_back(stray);

    // The letters themselves may stand inside a record: only a message's first byte decides.
    Sequence lettersInsideARecord{
        "request and tag bytes inside a record", registration(u'w'), {{K::registration, 0, 0, u'w'}}};
    append(lettersInsideARecord.bytes, command(0x77727277));
    lettersInsideARecord.expected.push_back({K::command, 244, 0x77727277});
    all.push_back(lettersInsideARecord);
    return all;
}

TEST(ClientStreamTest, TheSameMessagesComeOutWhereverTheStreamIsCut) {
    for (const Sequence& sequence : sequences()) {
        SCOPED_TRACE(sequence.name);
        EXPECT_EQ(hear({}, sequence.bytes, {}), sequence.expected) << "in one piece";
        for (std::size_t cut = 1; cut < sequence.bytes.size(); ++cut) {
            ASSERT_EQ(hear({}, sequence.bytes, {cut}), sequence.expected) << "cut at " << cut;
        }
        std::vector<std::size_t> everyByte;
        for (std::size_t cut = 1; cut < sequence.bytes.size(); ++cut) everyByte.push_back(cut);
        EXPECT_EQ(hear({}, sequence.bytes, everyByte), sequence.expected) << "a byte at a time";
    }
}

TEST(ClientStreamTest, AMessageBegunIsHeldUntilItsLastByteAndGarbageStaysGarbage) {
    ClientStreamReader reader;
    reader.awaitingRegistration = false;  // read by other means
    const std::vector<std::byte> whole = command(9);
    std::span<const std::byte> first = std::span{whole}.first(40);
    EXPECT_EQ(takeClientMessage(reader, first).kind, ClientMessageKind::needMore);
    EXPECT_EQ(heldMessageBytes(reader), 40u);
    std::span<const std::byte> rest = std::span{whole}.subspan(40);
    const ClientMessage message = takeClientMessage(reader, rest);
    EXPECT_EQ(message.kind, ClientMessageKind::command);
    EXPECT_EQ(message.command.kind, 9);
    EXPECT_EQ(heldMessageBytes(reader), 0u);

    const std::byte stray[] = {std::byte{0}, stateRequestMessage};
    std::span<const std::byte> strayBytes{stray};
    EXPECT_EQ(takeClientMessage(reader, strayBytes).offset, whole.size());
    std::span<const std::byte> more{stray};
    const ClientMessage again = takeClientMessage(reader, more);
    EXPECT_EQ(again.kind, ClientMessageKind::garbage);
    EXPECT_EQ(again.offset, whole.size());
    EXPECT_EQ(more.size(), 2u);  // nothing taken once the place is lost
}

}  // namespace
}  // namespace qk
