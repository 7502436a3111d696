// How the stand-in times and judges what a client does: every way it times
// a command reports at least the time the strategy spent, and a replay calls
// a crash "as recorded" only when it is the same crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "match/engine/match.h"
#include "match/figures/series.h"
#include "match/outputs/outputs.h"
#include "match/recordings/recorded_match.h"
#include "match/engine/replay.h"
#include "os/platform_side.h"
#include "scripted_platform/scripted_platform.h"
#include "tests/support/recording_layout.h"
#include "tests/support/scoped.h"
#include "tests/support/side_by_side.h"

namespace qk::testing {
namespace {

MatchOptions matchWith(const char* program, std::u16string_view tag, std::int32_t states) {
    MatchOptions options;
    options.session.client.program = os::programPath(program);
    options.session.client.arguments = {uniqueArgument(tag)};
    options.session.timeoutMilliseconds = hangBoundMilliseconds;
    options.states = states;
    options.pauseMilliseconds = 20;
    return options;
}

std::string fileText(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

std::string tempName(const std::string& what) { return "qk-test-" + what + "-" + narrowOf(uniqueArgument(u"")); }

// A busy loop on every core for as long as it lives, so that the client and
// the stand-in are handed the cores as on a loaded machine.
class BusyLoops {
public:
    BusyLoops() {
        for (unsigned core = 0; core < std::max(1u, os::processorCount()); ++core) {
            loops_.push_back(std::make_unique<TestThread>([this] {
                while (!stop_.load(std::memory_order_relaxed)) spins_.fetch_add(1, std::memory_order_relaxed);
            }));
        }
    }
    ~BusyLoops() {
        stop_ = true;
        for (auto& loop : loops_) loop->join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> spins_{0};
    std::vector<std::unique_ptr<TestThread>> loops_;
};

// The least time of a series; -1 for none.
template <typename Point>
std::int64_t leastOf(const std::vector<Point>& series) {
    return series.empty() ? -1 : std::ranges::min(columnOf(series, &Point::nanoseconds));
}

// The strategy spins on the clock over every state, so no command can come
// sooner after its snapshot was written. A clock read after the write
// returns (once the client has had the core) reports less, and a replay
// that sets the stand-in's times against a client's own mixes two clocks:
// each way of timing is held to the spin alone, never to a time above it.
TEST(CommandTimingTest, AStrategyThatSpinsIsNeverReportedFasterLiveRecordedOrReplayed) {
    constexpr std::int64_t spinMicroseconds = 300;
    constexpr std::int64_t spin = spinMicroseconds * 1000;
    // A recording's times are whole microseconds: the two ends of a time may each lose one to the cut.
    constexpr std::int64_t recordedSpin = spin - 1000;
    const ScopedVariable spinning{"QK_TEST_SPIN_US", std::to_string(spinMicroseconds)};
    const ScopedFile platformFile{tempName("spin-platform") + ".qk"};
    const ScopedFile clientFile{tempName("spin-client") + ".qk"};
    const BusyLoops busy;

    MatchOptions options = matchWith("qk-spinning-client", u"spin", 120);
    options.session.recordFile = platformFile.path();
    MatchReport match;
    {
        const ScopedVariable record{"QK_RECORD", clientFile.path()};
        match = runMatch(options);
    }
    ASSERT_EQ(matchExitStatus(match), 0) << match.failure;
    ASSERT_FALSE(match.timedCommands.empty());
    EXPECT_GE(leastOf(match.timedCommands), spin) << "live";

    for (const ScopedFile* file : {&platformFile, &clientFile}) {
        const bool byPlatform = file == &platformFile;
        SCOPED_TRACE(byPlatform ? "the platform's recording" : "the client's recording");
        RecordedMatch recorded;
        ASSERT_EQ(measureRecordingFile(file->path(), recorded), "");
        ASSERT_FALSE(recorded.thinks.empty());
        EXPECT_GE(leastOf(recorded.thinks), recordedSpin) << "recorded";

        for (const ReplayPace pace : {ReplayPace::asAsked, ReplayPace::recorded}) {
            SCOPED_TRACE(pace == ReplayPace::asAsked ? "at the asked pace" : "at the recorded pace");
            SessionSettings settings = options.session;
            settings.recordFile.clear();
            settings.client.arguments = {uniqueArgument(u"spinagain")};
            const ReplayReport replay = replayRecording(settings, file->path(), false, pace);
            ASSERT_TRUE(replay.failure.empty()) << replay.failure;
            ASSERT_FALSE(replay.thinks.empty()) << replayLine(replay);
            EXPECT_GE(leastOf(replay.thinks), spin) << "by the stand-in: " << replayLine(replay);
            // The client replayed into recorded itself, and its own times hold the spin too.
            ASSERT_TRUE(replay.ownRecording.has_value());
            EXPECT_GE(leastOf(replay.ownRecording->thinks), recordedSpin) << "by the replayed client";
            // The page compares like with like, and says which.
            const std::string page = recordingPage(file->path(), recorded, &replay);
            EXPECT_NE(page.find(byPlatform ? "data-replay-think-taken=\"both by the platform's side"
                                           : "data-replay-think-taken=\"both by the client"),
                      std::string::npos)
                << page.substr(0, 4000);
            const std::string key = "data-replay-think-median-us=\"";
            const std::size_t at = page.find(key);
            ASSERT_NE(at, std::string::npos);
            EXPECT_GE(std::stod(page.substr(at + key.size())), static_cast<double>(recordedSpin) / 1e3);
        }
    }
}

// "As recorded" is the same crash: on the same state, of the same kind and,
// where both recordings say it, at the same place. One match's two
// recordings (the platform's and the client's) are replayed into strategies
// that crash on the same state in the same way or another.
TEST(CommandTimingTest, AReplayCallsACrashAsRecordedOnlyWhenItIsTheSameCrash) {
    constexpr std::int32_t crashAt = 40;
    struct Recorded {
        const char* how;
        std::string platformFile, clientFile;
    };
    std::vector<Recorded> recordings;
    for (const char* how : {"access", "throw"}) {
        Recorded made{how, tempName(std::string{"crash-platform-"} + how) + ".qk",
                      tempName(std::string{"crash-client-"} + how) + ".qk"};
        const ScopedVariable kind{"QK_TEST_CRASH", how};
        const ScopedVariable at{"QK_TEST_CRASH_AT", std::to_string(crashAt)};
        const ScopedVariable record{"QK_RECORD", made.clientFile};
        MatchOptions options = matchWith("qk-crashing-client", u"crashrec", 100);
        options.pause = false;
        options.session.recordFile = made.platformFile;
        const MatchReport match = runMatch(options);
        ASSERT_TRUE(match.clientEnd && (match.clientEnd->crashed || match.clientEnd->exitStatus != 0));
        // The state the strategy crashed on stands whole in the client's file, right before the crash.
        std::ifstream clientFile{made.clientFile, std::ios::binary};
        const std::string bytes{std::istreambuf_iterator<char>{clientFile}, std::istreambuf_iterator<char>{}};
        const std::vector<RecordingEntry> heads = entryHeadsIn(std::as_bytes(std::span{bytes}));
        ASSERT_GE(heads.size(), 2u);
        EXPECT_EQ(heads.back().kind, EntryKind::crash) << how;
        EXPECT_EQ(heads[heads.size() - 2].kind, EntryKind::snapshot) << how;
        recordings.push_back(made);
    }
    const ScopedFile removeFirst[] = {ScopedFile{recordings[0].platformFile}, ScopedFile{recordings[0].clientFile}};
    const ScopedFile removeSecond[] = {ScopedFile{recordings[1].platformFile}, ScopedFile{recordings[1].clientFile}};

    const struct Case {
        std::size_t recorded;  // in recordings
        bool clientsRecording;
        const char* replayedHow;
        bool asRecorded;
    } cases[] = {
        {0, false, "access", true}, {0, false, "divide", false}, {0, true, "access", true},
        {0, true, "divide", false}, {1, true, "throw", true},    {1, true, "range", false},
    };
    for (const Case& c : cases) {
        const Recorded& recorded = recordings[c.recorded];
        SCOPED_TRACE(std::string{"recorded "} + recorded.how +
                     (c.clientsRecording ? " by the client" : " by the platform") + ", replayed into " + c.replayedHow);
        const ScopedVariable kind{"QK_TEST_CRASH", c.replayedHow};
        const ScopedVariable at{"QK_TEST_CRASH_AT", std::to_string(crashAt)};
        SessionSettings settings = matchWith("qk-crashing-client", u"crashagain", 100).session;
        const ReplayReport replay =
            replayRecording(settings, c.clientsRecording ? recorded.clientFile : recorded.platformFile);
        ASSERT_TRUE(replay.recordedCrash.has_value()) << replayLine(replay);
        EXPECT_EQ(replay.recordedCrash->counter, crashAt);
        EXPECT_EQ(replay.recordedCrash->reproduced, c.asRecorded) << replayLine(replay);
        const std::string line = replayLine(replay);
        EXPECT_EQ(line.find(", as recorded (") != std::string::npos, c.asRecorded) << line;
        if (!c.asRecorded) {
            EXPECT_NE(line.find(", this one did not: it crashed otherwise ("), std::string::npos) << line;
            EXPECT_EQ(replayExitStatus(replay), 1);
        } else {
            EXPECT_EQ(replayExitStatus(replay), 0) << line;
        }
    }
}

// The replay has its client record itself, to compare like with like, but
// a QK_RECORD the team set is theirs: the replayed client records there and
// the file stays. Only one that names the recording being replayed is not
// passed on, so that nothing writes over what is being read.
TEST(CommandTimingTest, AReplayKeepsTheTeamsOwnRecordingAndNeverWritesOverTheOneReplayed) {
    const ScopedFile recorded{tempName("own-recorded") + ".qk"};
    const ScopedFile teams{tempName("own-teams") + ".qk"};
    MatchOptions options = matchWith("qk-echo-client", u"ownrec", 60);
    options.session.recordFile = recorded.path();
    ASSERT_EQ(matchExitStatus(runMatch(options)), 0);
    const std::string before = fileText(recorded.path());
    for (const bool inTheSettings : {false, true})
        for (const bool namesTheReplayed : {false, true}) {
            SCOPED_TRACE(
                std::string{inTheSettings ? "in the client's settings, " : "in the stand-in's environment, "} +
                (namesTheReplayed ? "QK_RECORD names the recording replayed" : "QK_RECORD names a file of its own"));
            const std::string named = namesTheReplayed ? recorded.path() : teams.path();
            SessionSettings settings = options.session;
            settings.recordFile.clear();
            std::optional<ScopedVariable> record;
            if (inTheSettings) {
                settings.client.environment.push_back("QK_RECORD=" + named);
            } else {
                record.emplace("QK_RECORD", named);
            }
            settings.client.arguments = {uniqueArgument(u"ownagain")};
            const ReplayReport replay = replayRecording(settings, recorded.path());
            ASSERT_EQ(replayExitStatus(replay), 0) << replayLine(replay);
            ASSERT_TRUE(replay.ownRecording.has_value());
            EXPECT_EQ(replay.ownRecording->side, RecordingSide::client);
            EXPECT_TRUE(fileText(recorded.path()) == before) << "the recording replayed was written over";
            if (!namesTheReplayed) {
                RecordedMatch kept;
                ASSERT_EQ(measureRecordingFile(teams.path(), kept), "");
                EXPECT_EQ(kept.states, replay.ownRecording->states);
            }
        }
}

#if defined(__linux__)
// A client that puts a FIFO where its output's file stands: the stand-in
// showing its lines never opens that name again, so no look at it waits
// for a writer that never comes, and the match plays to its end.
TEST(CommandTimingTest, AClientsOutputBecomingAFifoNeverHoldsTheStandIn) {
    MatchOptions options = matchWith("qk-misbehaving-client", u"", 60);
    options.session.client.arguments = {u"fifo_output." + uniqueArgument(u"f")};
    options.session.timeoutMilliseconds = 2000;  // it never watches the block: killed at the end, after this
    options.pause = false;
    options.progress = true;  // its lines go through the file, looked at between states
    const MatchReport report = runMatch(options);
    EXPECT_EQ(report.statesServed, options.states) << report.failure;
    EXPECT_TRUE(report.failure.empty()) << report.failure;
}
#endif

}  // namespace
}  // namespace qk::testing
