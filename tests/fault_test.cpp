// Whatever the platform does, the client must end cleanly: no crash, no hang,
// no spinning, no loss of place in the stream, nothing left behind.
#include <gtest/gtest.h>

#include <atomic>

#include "scripted_platform/scripted_platform.h"
#include "tests/support/recording_layout.h"
#include "tests/support/side_by_side.h"

#if !defined(_WIN32)
#include <filesystem>

#include "os/posix/posix_channels.h"
#endif
namespace qk::testing {
namespace {

// Under Wine every case costs a process start of a second or so, and under
// a sanitizer a tenth of one and a leak scan at the end, so those builds take
// every byte boundary of the small messages but only a sample of those inside
// a snapshot (a stride prime to every alignment); the plain build takes all.
#if defined(_WIN32)
constexpr std::size_t snapshotStride = 97;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t snapshotStride = 13;
#else
constexpr std::size_t snapshotStride = 1;
#endif

struct Segment {
    bool fromClient;
    std::vector<std::byte> bytes;
    // A command's record is the team's strategy's to decide: of it, only
    // the tag before it and how many bytes came are the client's to get right.
    bool recordIsTheStrategys = false;
};

// A command, its record left as the strategy makes it.
Segment aCommand() {
    std::vector<std::byte> bytes(1 + sizeof(CommandRecord));
    bytes.front() = commandTagMessage;
    return {true, bytes, true};
}

std::vector<std::byte> snapshotBytes(std::int32_t counter) {
    const StateSnapshot snapshot = snapshotWithCounter(counter);
    const auto bytes = bytesOf(snapshot);
    return {bytes.begin(), bytes.end()};
}

// A short match, byte for byte: registration, a turn with a command, a turn
// with an unchanged counter, and the request after it.
std::vector<Segment> conversation() {
    return {{true, registrationBytes()},   {true, {stateRequestMessage}}, {false, snapshotBytes(1)},    aCommand(),
            {true, {stateRequestMessage}}, {false, snapshotBytes(1)},     {true, {stateRequestMessage}}};
}

void expectNoBlockLeft([[maybe_unused]] const std::u16string& argument) {
#if !defined(_WIN32)
    const std::string name = os::posix::sharedMemoryNameFor(narrowOf(argument));
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + name)) << name;
#endif
}

// Plays the conversation up to `cut` bytes (both directions counted) and
// closes the pipe there. The client's bytes must match it exactly, and the
// client must end with status 0 within a bounded time.
void closeAfter(std::size_t cut) {
    ScriptedPlatform platform;
    const std::u16string argument = uniqueArgument(u"cut");
    ASSERT_TRUE(startClient(platform, {argument}, Serve::pipeOnly));
    std::size_t offset = 0;
    for (const Segment& segment : conversation()) {
        if (offset >= cut) break;
        const std::size_t length = std::min(segment.bytes.size(), cut - offset);
        const std::span<const std::byte> part = std::span{segment.bytes}.first(length);
        if (segment.fromClient) {
            const std::vector<std::byte> received = receive(platform, length);
            ASSERT_EQ(received.size(), length) << "cut at " << cut;
            const std::span<const std::byte> compared = segment.recordIsTheStrategys ? part.first(1) : part;
            ASSERT_EQ(hexOf(std::span{received}.first(compared.size())), hexOf(compared)) << "cut at " << cut;
        } else {
            send(platform, part);
        }
        offset += length;
    }
    closePipe(platform);
    EXPECT_EQ(waitForExit(platform), 0) << "cut at " << cut;
    stopClient(platform);
    expectNoBlockLeft(argument);
}

void closeAtEveryBoundaryOf(std::size_t segmentIndex, std::size_t stride = 1) {
    const std::vector<Segment> segments = conversation();
    std::size_t start = 0;
    for (std::size_t i = 0; i < segmentIndex; ++i) start += segments[i].bytes.size();
    const std::size_t length = segments[segmentIndex].bytes.size();
    for (std::size_t within = 0; within < length; within += stride) closeAfter(start + within);
    if (segmentIndex + 1 == segments.size()) closeAfter(start + length);
}

TEST(PipeClosedTest, AtEveryByteOfTheRegistration) { closeAtEveryBoundaryOf(0); }
TEST(PipeClosedTest, AtTheFirstRequest) { closeAtEveryBoundaryOf(1); }
TEST(PipeClosedTest, AtEveryByteOfASnapshot) { closeAtEveryBoundaryOf(2, snapshotStride); }
TEST(PipeClosedTest, AtEveryByteOfTheTagAndItsRecord) { closeAtEveryBoundaryOf(3); }
TEST(PipeClosedTest, BetweenTurnsAndAfterAnUnchangedCounter) {
    closeAtEveryBoundaryOf(4);
    closeAtEveryBoundaryOf(5, snapshotStride);
    closeAtEveryBoundaryOf(6);
}

class ControlFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        argument = uniqueArgument(u"ctl");
        ASSERT_TRUE(startClient(platform, {argument}));
        ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
    }
    void TearDown() override {
        stopClient(platform);
        expectNoBlockLeft(argument);
    }
    void expectEndsWithZero() {
        writeLetter(platform, endLetter);
        EXPECT_EQ(waitForExit(platform), 0);
    }
    ScriptedPlatform platform;
    std::u16string argument;
};

TEST_F(ControlFaultTest, SnapshotsArriveInTwoPiecesAtEverySplitPoint) {
    std::int32_t counter = 0;
    for (std::size_t split = 1; split < sizeof(StateSnapshot); split += snapshotStride) {
        ASSERT_EQ(hexOf(receive(platform, 1)), hexOf(std::vector{stateRequestMessage})) << split;
        const std::vector<std::byte> bytes = snapshotBytes(++counter);
        send(platform, std::span{bytes}.first(split));
        if (split % 256 == 1) os::sleepMilliseconds(1);  // now and then let the first piece be read alone
        send(platform, std::span{bytes}.subspan(split));
        ASSERT_EQ(faultInNextCommand(platform), "") << split;
    }
    expectEndsWithZero();
}

TEST_F(ControlFaultTest, EndWhileBlockedInARead) {
    ASSERT_EQ(receive(platform, 1).size(), 1u);  // a request the platform never answers
    EXPECT_TRUE(staysQuiet(platform, 20));
    expectEndsWithZero();
}

// Snapshots the client never asked for, each with a new counter, while the
// platform reads nothing: the client's answers fill the pipe until its write
// blocks, and it must still obey 'E' there. On Linux the test waits until the
// system shows a thread of the client asleep in a write. Windows does not
// tell a test what another process's thread waits in (only whether it is
// suspended), so there it waits until the flood stops going forward: the
// client reads no more because it is held in a write.
TEST_F(ControlFaultTest, EndWhileBlockedInAWrite) {
    std::atomic<int> written{0};
    TestThread flood([&] {
        for (std::int32_t counter = 1; counter < 200000; ++counter) {
            if (!os::writeConnection(platform.channels.connection.get(), snapshotBytes(counter)).ok()) break;
            ++written;
        }
    });
    const auto bound = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
#if defined(__linux__)
    const unsigned long clientId = os::processIdOf(platform.channels.client.get());
    while (!aThreadSleepsInAWrite(clientId) && !bound.passed()) os::sleepMilliseconds(5);
    ASSERT_TRUE(aThreadSleepsInAWrite(clientId))
        << "after " << written << " snapshots no thread of the client waits in a write";
#else
    for (int seen = 0; (written == 0 || written != seen) && !bound.passed(); os::sleepMilliseconds(200)) seen = written;
#endif
    expectEndsWithZero();
    flood.join();  // the client's end has closed, so a flood blocked in its write fails and stops
}

TEST_F(ControlFaultTest, PauseAndResumeTogglingAsFastAsPossible) {
    std::atomic<bool> toggling{true};
    TestThread toggler([&] {
        for (int flip = 0; flip < 4000 && toggling; ++flip) {
            writeLetter(platform, flip % 2 == 0 ? pauseLetter : resumeLetter);
            if (flip % 16 == 0) os::sleepMilliseconds(1);  // let the watch see some of each
        }
        writeLetter(platform, resumeLetter);
    });
    std::int32_t counter = 0;
    int requests = 0;
    for (int round = 0; round < 200 && requests < 2000; ++round) {
        const Served served = serveTurns(platform, counter, 200, 50);
        ASSERT_FALSE(served.broken) << "lost place in the stream";
        requests += served.requests;
    }
    toggling = false;
    toggler.join();
    const StillAsking after = serveThenAwaitARequest(platform, counter, 200);
    EXPECT_FALSE(after.served.broken);
    EXPECT_TRUE(after.asked) << "the client did not run again after the last 'R'";
    expectEndsWithZero();
}

// 'E' written at each step of the client's start, and at once after an 'S'
// it may not have obeyed yet: before the client opens the block (which then
// holds the letter from the first), while it registers, before its turn
// thread has asked for anything, in a read, inside a snapshot, after a
// command, and while the suspension is under way or the turn thread is
// still starting. Wherever it stands, the client ends with status 0, and
// leaves no block behind.
enum class EndAt {
    beforeTheClientStarts,
    pausedBeforeTheClientStarts,
    beforeItsRegistrationIsRead,
    afterItsRegistration,
    atItsFirstRequest,
    insideASnapshot,
    afterACommand,
    atOnceAfterAPause,
};

const char* wordsFor(EndAt at) {
    switch (at) {
        case EndAt::beforeTheClientStarts: return "'E' before the client starts";
        case EndAt::pausedBeforeTheClientStarts: return "'S' before the client starts, then 'E'";
        case EndAt::beforeItsRegistrationIsRead: return "'E' before its registration is read";
        case EndAt::afterItsRegistration: return "'E' after its registration";
        case EndAt::atItsFirstRequest: return "'E' at its first request";
        case EndAt::insideASnapshot: return "'E' inside a snapshot";
        case EndAt::afterACommand: return "'E' after a command";
        case EndAt::atOnceAfterAPause: return "'S' then 'E' at once";
    }
    return "";
}

TEST(EndAtEveryStepTest, TheClientEndsWhereverItsStartOrAPauseStands) {
    for (const EndAt at : {EndAt::beforeTheClientStarts, EndAt::pausedBeforeTheClientStarts,
                           EndAt::beforeItsRegistrationIsRead, EndAt::afterItsRegistration, EndAt::atItsFirstRequest,
                           EndAt::insideASnapshot, EndAt::afterACommand, EndAt::atOnceAfterAPause}) {
        SCOPED_TRACE(wordsFor(at));
        ScriptedPlatform platform;
        const std::u16string argument = uniqueArgument(u"endat");
        ASSERT_TRUE(serveChannels(platform, {argument}, Serve::pipeAndBlock));
        if (at == EndAt::beforeTheClientStarts) writeLetter(platform, endLetter);
        if (at == EndAt::pausedBeforeTheClientStarts) writeLetter(platform, pauseLetter);
        ASSERT_TRUE(startClientProgram(platform));
        ASSERT_TRUE(acceptClient(platform));
        if (at != EndAt::beforeTheClientStarts && at != EndAt::beforeItsRegistrationIsRead) {
            ASSERT_EQ(receive(platform, registrationBytes().size()).size(), registrationBytes().size());
        }
        if (at == EndAt::atItsFirstRequest || at == EndAt::insideASnapshot || at == EndAt::afterACommand ||
            at == EndAt::atOnceAfterAPause) {
            ASSERT_EQ(hexOf(receive(platform, 1)), hexOf(std::vector{stateRequestMessage}));
        }
        if (at == EndAt::insideASnapshot) {
            const std::vector<std::byte> bytes = snapshotBytes(1);
            send(platform, std::span{bytes}.first(bytes.size() / 2));
        }
        if (at == EndAt::afterACommand) {
            sendSnapshot(platform, 1);
            ASSERT_EQ(faultInNextCommand(platform), "");
        }
        if (at == EndAt::atOnceAfterAPause) writeLetter(platform, pauseLetter);
        if (at != EndAt::beforeTheClientStarts) writeLetter(platform, endLetter);
        EXPECT_EQ(waitForExit(platform), 0);
        stopClient(platform);
        expectNoBlockLeft(argument);
    }
}

}  // namespace
}  // namespace qk::testing
