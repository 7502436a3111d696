// What a recording tells of its match, measured from the entries alone, and
// the page that draws it: its figures are the measured ones.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "match/figures/command_difference.h"
#include "match/figures/formatting.h"
#include "match/outputs/html_page.h"
#include "match/figures/series.h"
#include "match/outputs/outputs.h"
#include "match/recordings/recorded_match.h"
#include "tests/support/recording_layout.h"

namespace qk {
namespace {

struct Written {
    char kind;  // 'S' snapshot, 'C' command, 'A' repeats, 'L' letter
    std::int64_t microseconds;
    std::int32_t value = 0;    // the counter, the number of repeats, or the letter
    bool askedBefore = false;  // with a client's 'R'
};

Recording recordingOf(RecordingSide side, const std::vector<Written>& written) {
    Recording recording;
    recording.side = side;
    for (const Written& w : written) {
        RecordedEntry entry{static_cast<EntryKind>(w.kind), 0, 0, w.microseconds, {}};
        if (w.kind == 'S') {
            StateSnapshot snapshot{};
            snapshot.counter = w.value;
            entry.payload.assign(bytesOf(snapshot).begin(), bytesOf(snapshot).end());
        } else if (w.kind == 'C') {
            entry.payload.assign(sizeof(CommandRecord), std::byte{0});
        } else if (w.kind == 'A') {
            entry.repeats = static_cast<std::uint32_t>(w.value);
        } else {
            entry.letter = static_cast<std::uint8_t>(w.value);
            entry.askedBefore = w.askedBefore;
        }
        recording.entries.push_back(entry);
    }
    return recording;
}

bool hasFigure(const std::string& page, const std::string& key, const std::string& value) {
    return page.find("data-" + key + "=\"" + value + "\"") != std::string::npos;
}

// A client's recording before version 7 holds no letters: its pauses are
// the quiets it lived.
Recording withoutLetters(Recording recording) {
    recording.holdsLetters = false;
    return recording;
}

TEST(RecordedMatchTest, AnOlderClientsRecordingGivesPaceThinkTimeLateStatesAndTheQuietItLived) {
    const RecordedMatch match = measureRecording(withoutLetters(
        recordingOf(RecordingSide::client, {{'S', 100, 0},
                                            {'C', 130},
                                            {'A', 900, 3},
                                            {'S', 1000, 1},
                                            {'C', 1050},
                                            {'S', 2000, 3},
                                            {'C', 2100},
                                            {'S', 60000, 4},
                                            {'C', 60010},
                                            // paused while asking for state 4 again: the quiet hides among its repeats
                                            {'A', 150000, 2},
                                            {'S', 150100, 5},
                                            {'C', 150110},
                                            // a think of 25 ms: the strategy's own time, no pause
                                            {'S', 150200, 6},
                                            {'C', 175200},
                                            // a pause the client lived, during which states 7 and 8
                                            // passed: never seen, but no jump of its making
                                            {'S', 250000, 9},
                                            {'C', 250010},
                                            // a state asked for as fast as the client asks: no pause
                                            {'A', 400000, 9000}})));
    EXPECT_EQ(match.states, 7);
    EXPECT_EQ(match.snapshots, 9012);
    EXPECT_EQ(match.commands, 7);
    EXPECT_EQ(columnOf(match.thinks, &RecordedThink::nanoseconds),
              (std::vector<std::int64_t>{30'000, 50'000, 100'000, 10'000, 10'000, 25'000'000, 10'000}));
    EXPECT_EQ(columnOf(match.thinks, &RecordedThink::counter), (std::vector<std::int32_t>{0, 1, 3, 4, 5, 6, 9}));
    // When each of those states' snapshot came (after repeats, the last of them).
    EXPECT_EQ(
        columnOf(match.thinks, &RecordedThink::snapshotAt),
        (std::vector<std::int64_t>{100'000, 1'000'000, 2'000'000, 60'000'000, 150'100'000, 150'200'000, 250'000'000}));
    EXPECT_EQ(columnOf(match.paces, &RecordedPace::at),
              (std::vector<std::int64_t>{1'000'000, 2'000'000, 60'000'000, 150'100'000, 150'200'000, 250'000'000}));
    EXPECT_EQ(columnOf(match.paces, &RecordedPace::nanoseconds),
              (std::vector<std::int64_t>{900'000, 1'000'000, 58'000'000, 90'100'000, 100'000, 99'800'000}));
    EXPECT_EQ(columnOf(match.jumps, &RecordedJump::from),
              std::vector<std::int32_t>{1});  // the counter rose from 1 to 3 unpaused
    EXPECT_EQ(match.statesNeverSeen, 1 + 2);
    // The last repeats came as fast as the client asks (a slow state, not a pause).
    ASSERT_EQ(match.pauses.size(), 3u);
    EXPECT_EQ(match.pauses[0].fromMicroseconds, 2100);
    EXPECT_EQ(match.pauses[0].toMicroseconds, 60000);
    EXPECT_EQ(match.pauses[0].counter, 3);
    EXPECT_EQ(match.pauses[0].resumedCounter, 4);
    EXPECT_FALSE(match.pauses[0].byLetters);
    EXPECT_EQ(match.pauses[1].fromMicroseconds, 60010);
    EXPECT_EQ(match.pauses[1].counter, 4);
    EXPECT_EQ(match.pauses[1].resumedCounter, 5);  // ended by repeats, it lasts to the next new state
    EXPECT_EQ(match.pauses[2].fromMicroseconds, 175200);
    EXPECT_EQ(match.pauses[2].toMicroseconds, 250000);
    EXPECT_EQ(match.pauses[2].counter, 6);
    EXPECT_EQ(match.pauses[2].resumedCounter, 9);

    ReplayReport replay;
    replay.commandsCompared = 7;
    replay.commandsMatching = 3;
    replay.differences = {ReplayDifference{3, 2, {"kind 7 instead of 1; bytes 0 differ", {0}}},
                          ReplayDifference{4, 3, {"kind 7 instead of 1; bytes 0 differ", {0}}}};
    replay.differingStates = {3, 4};
    const std::string page = recordingPage("a<b>.qk", match, &replay);
    EXPECT_TRUE(hasFigure(page, "states", "7"));
    EXPECT_TRUE(hasFigure(page, "commands", "7"));
    EXPECT_TRUE(hasFigure(page, "think-median-us", "30.0"));
    EXPECT_TRUE(hasFigure(page, "think-max-us", "25000.0"));
    EXPECT_TRUE(hasFigure(page, "pace-median-ms", "58.000"));
    EXPECT_TRUE(hasFigure(page, "jumped", "1"));
    EXPECT_TRUE(hasFigure(page, "never-seen", "3"));
    EXPECT_TRUE(hasFigure(page, "pauses", "3"));
    EXPECT_NE(page.find("a pause the client lived"), std::string::npos);  // its recording holds no 'S' or 'R'
    EXPECT_EQ(page.find("a pause, from 'S'"), std::string::npos);
    // Under each tick of the state axis, when that state came.
    EXPECT_NE(page.find("state (counter) (under it, the time since the start)"), std::string::npos);
    EXPECT_NE(page.find("class=\"axis time\""), std::string::npos);
    EXPECT_TRUE(hasFigure(page, "replay-matching", "3 of 7"));
    EXPECT_TRUE(hasFigure(page, "replay-differing", "2"));
    EXPECT_TRUE(hasFigure(page, "replay-difference", "at state 4: kind 7 instead of 1; bytes 0 differ"));
    EXPECT_NE(page.find("a&lt;b&gt;.qk"), std::string::npos);  // a file name is text from outside
    EXPECT_EQ(page.find("a<b>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

// A client's recording holds the letters it obeyed: a pause is only where
// they say, on the state the client had, and the jump to the first new state
// asked for after 'R' is the pause's. The snapshot read first after 'R' may
// have been asked for before 'S' (the client was paused in its read): a jump
// to it is the client's, as the platform, which served it before 'R', says.
TEST(RecordedMatchTest, AClientsRecordingPausesFromTheLettersItObeyed) {
    const std::vector<Written> entries{
        {'S', 100, 0},
        {'C', 130},
        {'S', 200, 1},
        {'C', 230},
        // paused in its read
        {'L', 300, 'S'},
        {'L', 50'300, 'R', true},
        {'S', 50'310, 3},
        {'C', 50'320},
        {'S', 50'400, 6},
        {'C', 50'430},
        // paused in its strategy
        {'S', 50'500, 7},
        {'L', 50'510, 'S'},
        {'L', 100'510, 'R'},
        {'C', 100'520},
        {'S', 100'600, 20},
        {'C', 100'610},
        // a think of 30 ms: its own
        {'S', 100'700, 21},
        {'C', 130'700},
        {'S', 130'800, 35},
        {'C', 130'810},
        // a stall of 40 ms, no letter
        {'S', 170'800, 36},
        {'C', 170'810},
        // paused asking again
        {'A', 171'000, 3},
        {'L', 171'100, 'S'},
        {'L', 221'100, 'R', true},
        {'A', 221'200, 2},
        {'S', 221'300, 50},
        {'C', 221'310},
        {'S', 221'400, 52},
        {'C', 221'410},
        // an 'R' alone
        {'L', 230'000, 'R'},
        {'S', 230'100, 60},
    };
    const RecordedMatch match = measureRecording(recordingOf(RecordingSide::client, entries));
    EXPECT_EQ(columnOf(match.jumps, &RecordedJump::from), (std::vector<std::int32_t>{1, 21, 50, 52}));
    EXPECT_EQ(match.statesNeverSeen, 1 + 2 + 12 + 13 + 13 + 1 + 7);
    const std::vector<RecordedPause> pauses{
        {300, 50'300, 1, true, 6}, {50'510, 100'510, 7, true, 20}, {171'100, 221'100, 36, true, 50}};
    EXPECT_EQ(match.pauses, pauses);
    const std::string page = recordingPage("c.qk", match, nullptr);
    EXPECT_TRUE(hasFigure(page, "pauses", "3"));
    EXPECT_NE(page.find("a pause, from the 'S' the client obeyed"), std::string::npos);
    EXPECT_EQ(page.find("a pause the client lived"), std::string::npos);
}

TEST(RecordedMatchTest, ThePlatformsRecordingPausesFromItsLetters) {
    const RecordedMatch match = measureRecording(
        recordingOf(RecordingSide::platform,
                    {{'S', 100, 0},
                     {'C', 130},
                     {'L', 500, 'S'},
                     {'A', 700, 2},
                     {'L', 800, 'R'},
                     {'S', 900, 1},
                     {'C', 950},
                     // 'S' as state 3 becomes current, before its snapshot is served: the pause is state 3's.
                     {'L', 1000, 'S'},
                     {'S', 1010, 3},
                     {'L', 1200, 'R'},
                     {'C', 1210},
                     // States 4 to 9 passed while the client was held: never seen, but no jump of its making.
                     {'S', 1300, 10},
                     {'C', 1310}}));
    EXPECT_EQ(match.states, 4);
    EXPECT_EQ(match.snapshots, 6);
    EXPECT_EQ(columnOf(match.jumps, &RecordedJump::from),
              std::vector<std::int32_t>{1});  // 1 to 3, with no pause between
    EXPECT_EQ(columnOf(match.jumps, &RecordedJump::to), std::vector<std::int32_t>{3});
    EXPECT_EQ(match.statesNeverSeen, 1 + 6);
    ASSERT_EQ(match.pauses.size(), 2u);
    EXPECT_EQ(match.pauses[0].fromMicroseconds, 500);
    EXPECT_EQ(match.pauses[0].toMicroseconds, 800);
    EXPECT_EQ(match.pauses[0].counter, 0);  // repeats of the state before: the pause is on that state
    EXPECT_TRUE(match.pauses[0].byLetters);
    EXPECT_EQ(match.pauses[1].counter, 3);
    EXPECT_EQ(match.pauses[1].toMicroseconds, 1200);
    // Each ends, as on the live page, at the first new state after 'R'.
    EXPECT_EQ(match.pauses[0].resumedCounter, 1);
    EXPECT_EQ(match.pauses[1].resumedCounter, 10);
    const std::string page = recordingPage("p.qk", match, nullptr);
    EXPECT_NE(page.find("<title>state 2 never seen</title>"), std::string::npos);
    EXPECT_EQ(page.find("states 4 to 9 never seen"), std::string::npos) << "passed while held: under the pause";
}

// Every label on a chart's axes is in one notation and short enough for the
// margin it is drawn in, whatever the times (a label of "1840415 us" was cut
// off, beside one in scientific notation).
TEST(RecordedMatchTest, AChartsAxisLabelsAreInOneNotationAndFitTheMargin) {
    for (const std::int64_t slowestNanoseconds :
         {std::int64_t{900}, std::int64_t{1'840'415'000}, std::int64_t{3'600'000'000'000}}) {
        const std::vector<double> states{1, 2};
        const std::vector<std::int64_t> times{1000, slowestNanoseconds};
        const std::string chart =
            timeChart({.ariaLabel = "times", .xName = "state", .xMax = 2, .xs = states, .nanoseconds = times});
        std::size_t labels = 0;
        const std::string opening = "<text class=\"axis\"";
        for (std::size_t at = chart.find(opening); at != std::string::npos; at = chart.find(opening, at + 1)) {
            const std::size_t begin = chart.find('>', at) + 1;
            const std::string label = chart.substr(begin, chart.find("</text>", begin) - begin);
            EXPECT_EQ(label.find("e+"), std::string::npos) << label;
            EXPECT_LE(label.size(), 8u) << label << " does not fit the margin";
            ++labels;
        }
        EXPECT_GE(labels, 3u) << chart;
    }
}

// A mark past either end of the state axis (a pause held past the match's
// end, a state the axis does not reach) is drawn at that end, inside the
// chart, never past its edge.
TEST(RecordedMatchTest, AMarkPastEitherEndOfTheAxisStandsAtThatEnd) {
    const std::vector<double> states{0, 10};
    const std::vector<std::int64_t> times{1000, 2000};
    const std::vector<ChartMark> marks = {
        {8, "pause", "held past the end", 40},
        {25, "late", "late past the end"},
        {-5, "crash", "before the first state"},
        {11, "violation", "just past the end"},
        {30, "never-seen", "never seen, past the end", 32},
    };
    const std::string chart =
        timeChart({.ariaLabel = "t", .xName = "state", .xMax = 10, .xs = states, .nanoseconds = times, .marks = marks});
    double width = 0;
    ASSERT_EQ(std::sscanf(chart.c_str(), "<svg class=\"chart\" viewBox=\"0 0 %lf", &width), 1) << chart;
    for (const ChartMark& mark : marks) {
        const bool band = mark.xEnd.has_value();
        const std::size_t at = chart.find((band ? "<rect class=\"" : "<line class=\"") + mark.cssClass + "\"");
        ASSERT_NE(at, std::string::npos) << mark.cssClass;
        // A band's left edge and width, a line's x.
        double left = 0, across = 0;
        const char* attributes = chart.c_str() + chart.find(band ? " x=\"" : " x1=\"", at);
        if (band) {
            ASSERT_EQ(std::sscanf(attributes, " x=\"%lf\" y=\"%*f\" width=\"%lf", &left, &across), 2) << attributes;
        } else {
            ASSERT_EQ(std::sscanf(attributes, " x1=\"%lf", &left), 1) << attributes;
        }
        EXPECT_GT(left, 0) << mark.label;
        EXPECT_LT(left + across, width) << mark.label;
    }
}

// A budget is a line across the chart at its height, titled with it; none without one.
TEST(RecordedMatchTest, AChartDrawsTheBudgetWhenThereIsOne) {
    const std::vector<double> states{1, 2};
    const std::vector<std::int64_t> times{20'000, 90'000};
    EXPECT_EQ(timeChart({.ariaLabel = "t", .xName = "state", .xMax = 2, .xs = states, .nanoseconds = times})
                  .find("class=\"budget\""),
              std::string::npos);
    const std::string chart = timeChart(
        {.ariaLabel = "t", .xName = "state", .xMax = 2, .xs = states, .nanoseconds = times, .budgetMicroseconds = 500});
    EXPECT_NE(chart.find("class=\"budget\""), std::string::npos);
    EXPECT_NE(chart.find("<title>the budget, 500 us</title>"), std::string::npos);
    // Above every point: the scale reaches past the budget even when every time is below it.
    EXPECT_NE(chart.find(">600 us</text>"), std::string::npos) << chart;
}

// Every kind of mark a page draws has a style of its own in the page's
// sheet: an element with no stroke or fill rule is drawn invisible.
void expectEveryMarkStyled(const std::string& page) {
    const std::string sheet = page.substr(0, page.find("</style>"));
    std::set<std::string> classes;
    for (const std::string_view element : {"<line class=\"", "<rect class=\""}) {
        for (std::size_t at = page.find(element); at != std::string::npos; at = page.find(element, at + 1)) {
            const std::size_t start = at + element.size();
            classes.insert(page.substr(start, page.find('"', start) - start));
        }
    }
    EXPECT_GE(classes.size(), 5u);
    for (const std::string& cssClass : classes) {
        SCOPED_TRACE(cssClass);
        const std::size_t rule = std::min(sheet.find("." + cssClass + "{"), sheet.find("." + cssClass + ","));
        ASSERT_NE(rule, std::string::npos);
        const std::size_t body = sheet.find('{', rule);
        const std::string declarations = sheet.substr(body, sheet.find('}', body) - body);
        EXPECT_TRUE(declarations.find("stroke:") != std::string::npos ||
                    declarations.find("fill:") != std::string::npos)
            << declarations;
    }
}

TEST(RecordedMatchTest, EveryMarkAPageDrawsHasAStyleOfItsOwn) {
    // A client's recording with a jump and a pause it obeyed, replayed with a
    // difference, whose strategy crashed.
    RecordedMatch recorded = measureRecording(recordingOf(RecordingSide::client, {{'S', 100, 0},
                                                                                  {'C', 130},
                                                                                  {'S', 200, 1},
                                                                                  {'C', 230},
                                                                                  {'S', 300, 3},
                                                                                  {'C', 330},
                                                                                  {'L', 400, 'S'},
                                                                                  {'L', 89'900, 'R'},
                                                                                  {'S', 90'000, 4},
                                                                                  {'C', 90'030},
                                                                                  {'S', 90'100, 5}}));
    recorded.crash =
        CrashRecord{CrashSource::signal, 11, 5, CrashedThread::turnThread, 0, CrashAddress::given, {}, {}, {}};
    ReplayReport replay;
    replay.differingStates = {3};
    const std::string recordedPage = recordingPage("r.qk", recorded, &replay);
    for (const char* drawn : {"jumped", "never-seen", "pause", "differs", "crash"}) {
        EXPECT_NE(recordedPage.find("class=\"" + std::string{drawn} + "\""), std::string::npos) << drawn;
    }
    expectEveryMarkStyled(recordedPage);

    // A match under a rate with a budget, a pause, a late command, states
    // never seen and a violation.
    MatchOptions options;
    options.states = 10;
    options.statesPerSecond = 100;
    options.budgetMicroseconds = 40;
    MatchReport report;
    for (StateNumber state = 0; state < 10; state += 2) {
        report.timedCommands.push_back({state, 30'000 + state * 1000, std::int64_t{state} * 10'000'000});
    }
    PauseReaction pause;
    pause.state = 4;
    pause.stoppedNanoseconds = 500'000;
    pause.resumedAtState = 6;
    report.pauses.push_back(pause);
    report.lateStates = {2};
    report.late.count = 1;
    report.neverSeenRuns = {{7, 7}};
    report.statesNeverSeen = 1;
    report.violations = {{8, "a command twice"}};
    const std::string livePage = htmlReport(options, report);
    for (const char* drawn : {"pause", "late", "never-seen", "violation", "budget", "median"}) {
        EXPECT_NE(livePage.find("class=\"" + std::string{drawn} + "\""), std::string::npos) << drawn;
    }
    expectEveryMarkStyled(livePage);
}

// The interval of a quantile is the one its order statistics give, whatever
// the times' shape, and a change is a verdict only where the intervals part.
// A command's reals are shown in the fewest digits that read back exactly,
// so that two commands that differ never read alike in a state shown whole
// or in a difference's words.
TEST(RecordedMatchTest, ACommandsRealsReadBackExactly) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{0.0, "0"},
                 {-0.0, "-0"},
                 {0.1, "0.1"},
                 {std::nextafter(0.1, 1.0), "0.10000000000000002"},
                 {1234567.0, "1234567"},
                 {1e-300, "1e-300"},
                 {-2.5e300, "-2.5e+300"},
                 {std::numeric_limits<double>::infinity(), "inf"},
                 {std::numeric_limits<double>::quiet_NaN(), "nan"}};
    for (const auto& c : cases) EXPECT_EQ(realText(c.value), c.text);
    const CommandRecord expected{1, {}, 1.0000001, 0.5, {}};
    const CommandRecord actual{1, {}, 1.0000002, 0.5, {}};
    EXPECT_EQ(describeCommand(actual), "kind=1 firstReal=1.0000002 secondReal=0.5");
    const std::optional<CommandDifference> difference = differenceBetween(expected, actual);
    ASSERT_TRUE(difference.has_value());
    EXPECT_TRUE(difference->what.starts_with("firstReal 1.0000002 instead of 1.0000001; bytes")) << difference->what;
}

// Two reals a few representable values apart, and a command that differs
// in them alone, are told apart from any other difference.
TEST(RecordedMatchTest, RealsAFewUnitsInTheLastPlaceApartAreCloseAndNothingElseIs) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double tiniest = std::numeric_limits<double>::denorm_min();
    const auto stepsUp = [](double value, int steps) {
        for (int step = 0; step < steps; ++step) value = std::nextafter(value, INFINITY);
        return value;
    };
    const struct {
        double first, second;
        std::optional<std::uint64_t> units;
    } apart[] = {{1.0, 1.0, 0},
                 {1.0, stepsUp(1.0, 1), 1},
                 {stepsUp(1.0, 3), 1.0, 3},
                 {-2.5, stepsUp(-2.5, 2), 2},
                 {0.0, -0.0, 0},
                 {tiniest, -tiniest, 2},
                 {std::nextafter(1.0, 0.0), 1.0, 1},  // across a power of two
                 {1.0, 2.0, std::uint64_t{1} << 52},
                 {1.0, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                 {infinity, infinity, std::nullopt}};
    for (const auto& c : apart) {
        EXPECT_EQ(unitsInTheLastPlaceApart(c.first, c.second), c.units) << c.first << " and " << c.second;
    }

    const CommandRecord recorded{1, {}, 0.75, -3.0, {}};
    CommandRecord otherKind = recorded;
    otherKind.kind = 2;
    otherKind.firstReal = stepsUp(0.75, 1);
    CommandRecord otherByte = recorded;
    otherByte.unusedAfterReals[5] = std::byte{1};
    otherByte.secondReal = stepsUp(-3.0, 1);
    const struct {
        const char* name;
        CommandRecord sent;
        std::optional<std::uint64_t> close;
    } commands[] = {{"the same bytes", recorded, std::nullopt},
                    {"one real a unit apart", {1, {}, stepsUp(0.75, 1), -3.0, {}}, 1},
                    {"both reals, the most apart counted", {1, {}, stepsUp(0.75, 2), stepsUp(-3.0, 4), {}}, 4},
                    {"more units than close", {1, {}, stepsUp(0.75, closeUnitsMost + 1), -3.0, {}}, std::nullopt},
                    {"another kind too", otherKind, std::nullopt},
                    {"another byte too", otherByte, std::nullopt}};
    for (const auto& c : commands) {
        EXPECT_EQ(closeInTheLastBits(recorded, c.sent), c.close) << c.name;
    }
    const CommandRecord zero{1, {}, 0.0, 0.0, {}};
    EXPECT_EQ(closeInTheLastBits(zero, CommandRecord{1, {}, -0.0, 0.0, {}}), 0u);
}

TEST(RecordedMatchTest, AQuantilesIntervalAndAChangesVerdictFollowTheSpread) {
    std::vector<std::int64_t> hundred;
    for (std::int64_t value = 100; value >= 1; --value) hundred.push_back(value * 1000);  // 1 to 100 us, unsorted
    const auto median = quantileInterval(hundred, 0.5, 1e3);
    ASSERT_TRUE(median.has_value());
    // Of 100 values the 95% interval of the median runs from the 40th to the 61st.
    EXPECT_DOUBLE_EQ(median->value, 51);
    EXPECT_DOUBLE_EQ(median->low, 40);
    EXPECT_DOUBLE_EQ(median->high, 61);
    const auto p99 = quantileInterval(hundred, 0.99, 1e3);
    EXPECT_LE(p99->low, p99->value);
    EXPECT_DOUBLE_EQ(p99->high, 100);  // the interval stops at the largest value
    const auto one = quantileInterval({7000}, 0.99, 1e3);
    EXPECT_DOUBLE_EQ(one->low, 7);
    EXPECT_DOUBLE_EQ(one->high, 7);
    EXPECT_FALSE(quantileInterval({}, 0.5, 1e3).has_value());

    struct Case {
        QuantileInterval before, after;
        std::string verdict;
        std::optional<double> ratio, low, high;
    } cases[] = {
        {{10, 9, 11}, {20, 18, 22}, "slower", 2.0, 18.0 / 11, 22.0 / 9},
        {{20, 18, 22}, {10, 9, 11}, "faster", 0.5, 9.0 / 22, 11.0 / 18},
        {{10, 9, 11}, {11, 10, 12}, "within noise", 1.1, 10.0 / 11, 12.0 / 9},
        {{10, 9, 11}, {12, 11, 13}, "within noise", 1.2, 1.0, 13.0 / 9},  // touching is overlapping
        {{0, 0, 0}, {5, 4, 6}, "slower", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const TimeChange change = timeChange(c.before, c.after);
        EXPECT_EQ(change.verdict, c.verdict) << c.before.value << " to " << c.after.value;
        EXPECT_EQ(change.ratio.has_value(), c.ratio.has_value());
        if (c.ratio) {
            EXPECT_DOUBLE_EQ(*change.ratio, *c.ratio);
            EXPECT_DOUBLE_EQ(*change.low, *c.low);
            EXPECT_DOUBLE_EQ(*change.high, *c.high);
        }
    }
}

std::string sectionAfter(const std::string& page, const std::string& heading) {
    const std::size_t from = page.find(heading);
    if (from == std::string::npos) return {};
    return page.substr(from, page.find("<h2>", from + heading.size()) - from);
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A replay's page draws the replay's own think time on a chart of its own,
// with its late commands, the states it never saw and its crash, and gives
// the change from the recording's median and p99 with a verdict.
TEST(RecordedMatchTest, AReplaysPageDrawsTheReplayBesideItsRecordingWithTheChange) {
    std::vector<Written> written;
    for (std::int32_t counter = 0; counter < 40; ++counter) {
        written.push_back({'S', counter * std::int64_t{50'000}, counter});
        written.push_back({'C', counter * 50'000 + 30});  // 30 us a state
    }
    const RecordedMatch recorded = measureRecording(recordingOf(RecordingSide::platform, written));

    struct Case {
        std::int64_t replayedNanoseconds;  // each state's think in the replay
        std::string verdict;
    } cases[] = {{30'000'000, "slower"}, {3'000, "faster"}, {30'000, "within noise"}};
    for (const Case& c : cases) {
        ReplayReport replay;
        replay.atRecordedPace = true;
        for (std::int32_t counter = 0; counter < 40; ++counter) {
            if (counter == 20 || counter == 21) continue;  // never seen
            replay.thinks.push_back({counter, c.replayedNanoseconds});
        }
        replay.late.count = 2;
        replay.lateStates = {5, 6};
        replay.statesNeverSeen = 2;
        replay.neverSeenRuns = {{20, 21}};
        replay.clientEnd = os::ProcessEnd{.exitStatus = 0, .crashed = true, .crashCode = 11, .crashSource = {}};
        replay.recording = "it's.qk";
        replay.differingStates = {7};
        replay.differences = {{7, 8, {"kind 1 instead of 2", {0}}}};
        replay.lastServedCounter = 39;
        const std::string page = recordingPage("r.qk", recorded, &replay);
        const std::string change = "data-replay-think-median-change=\"" + c.verdict + ", ratio ";
        EXPECT_NE(page.find(change), std::string::npos) << c.verdict;
        EXPECT_NE(page.find("data-replay-think-p99-change=\""), std::string::npos);
        // Each difference listed comes with the command that shows its state, the name quoted for a shell.
        EXPECT_TRUE(hasFigure(page, "replay-see-state", "qk-match --replay 'it'\\''s.qk' --state 7"));
        EXPECT_TRUE(hasFigure(page, "replay-think-median-us",
                              formatted("%.1f (%.1f to %.1f)", c.replayedNanoseconds / 1e3, c.replayedNanoseconds / 1e3,
                                        c.replayedNanoseconds / 1e3)));
        EXPECT_TRUE(hasFigure(page, "replay-think-taken",
                              "both by the platform's side, from writing the snapshot to reading the command"));

        const std::string section = sectionAfter(page, "<h2>Think time by state, replayed</h2>");
        ASSERT_FALSE(section.empty());
        // The chart itself, its key (each mark in small) left out.
        const std::string chart = section.substr(0, section.find("</svg>"));
        EXPECT_EQ(countOf(chart, "<line class=\"late\""), 2u);
        EXPECT_EQ(countOf(chart, "<rect class=\"never-seen\""), 1u);
        EXPECT_EQ(countOf(chart, "<line class=\"crash\""), 1u);
        EXPECT_EQ(countOf(chart, "<path class=\"differs\""), 1u);
        // What the marks say on hover, a finger can read in the lists under the charts.
        for (const char* list : {"<details><summary>states whose replayed command came late: 2</summary><p>5, 6</p>",
                                 "<details><summary>runs of states the replay never saw: 1</summary><p>20 to 21</p>",
                                 "<details><summary>states whose replayed command differs: 1</summary><p>7</p>"}) {
            EXPECT_NE(page.find(list), std::string::npos) << list;
        }
        EXPECT_NE(chart.find("state 39"), std::string::npos);
        // The recording's own chart draws none of the replay's marks.
        const std::string recordedChart = sectionAfter(page, "<h2>Think time by state</h2>");
        EXPECT_EQ(countOf(recordedChart, "class=\"late\""), 0u);
        EXPECT_EQ(countOf(recordedChart, "class=\"crash\""), 0u);
        expectEveryMarkStyled(page);
    }
}

}  // namespace
}  // namespace qk

namespace qk {
namespace {

// However many pauses a recording holds, its page marks and lists a bounded
// number of them and counts the rest: ten times the pauses make a page no
// longer than the figures' few more digits.
TEST(RecordedMatchTest, ARecordedMatchsPageIsBoundedWhateverItsPauses) {
    const auto pageWith = [](std::int32_t pauses) {
        RecordedMatch match;
        match.side = RecordingSide::platform;
        for (std::int32_t counter = 0; counter < 100; ++counter) {
            match.thinks.push_back({counter, 30'000, 0});
        }
        for (std::int32_t pause = 0; pause < pauses; ++pause) {
            match.pauses.push_back({pause * 100'000LL, pause * 100'000LL + 50'000, pause % 100, true, pause % 100 + 1});
        }
        return recordingPage("paused.qk", match, nullptr);
    };
    const std::string some = pageWith(20'000);
    const std::string many = pageWith(200'000);
    EXPECT_LT(many.size(), some.size() + 64);
    EXPECT_TRUE(hasFigure(many, "pauses", "200000"));
    EXPECT_TRUE(hasFigure(many, "pauses-not-drawn", std::to_string(200'000 - marksDrawnMost)));
    EXPECT_NE(many.find("<li>and " + std::to_string(200'000 - statesListedMost) + " more, not listed</li>"),
              std::string::npos);
}

}  // namespace
}  // namespace qk
