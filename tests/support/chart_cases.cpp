// qk-chart-cases PAGE: a page of the charts the stand-in's pages draw, at the
// figures a match seldom gives but may: a four-digit count on the tallest
// bar, a seven-digit one on the last, the widest label of the time axis,
// both lines across named at the foot of the plot, marks past the end of
// the axis, and times and states at the ends of their ranges. A browser
// lays it out beside the real pages (tests/pages_in_browser.sh), so that
// every case is drawn on every run, whatever the machine's timings.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "match/outputs/html_page.h"

namespace qk {
namespace {

std::string histograms() {
    // Most of the times in one bucket: its bar is the tallest, its count at the top of the chart.
    std::vector<std::int64_t> tallFirst(5000, 12'000);
    tallFirst.insert(tallFirst.end(), {1'000, 300'000, 40'000'000});
    // The last bucket the chart draws holds the most, by far.
    std::vector<std::int64_t> tallLast(1'000'000, 9'000'000'000);
    tallLast.push_back(1'500);
    return "<h2>A four-digit count on the tallest bar</h2>" + timeHistogram("four-digit count", tallFirst) +
           "<h2>A seven-digit count on the last bar</h2>" + timeHistogram("seven-digit count", tallLast);
}

// The widest label the time axis takes in its usual range ("88.8 ms" at its
// top), the median and the budget both at the foot of the plot (the budget
// named under its line), and every kind of mark, some past the axis's end.
std::string crowdedChart() {
    std::vector<double> states;
    std::vector<std::int64_t> times, happenedAt;
    for (int state = 0; state < 400; ++state) {
        states.push_back(state);
        times.push_back(state == 200 ? 74'000'000 : 1'000);
        happenedAt.push_back(std::int64_t{state} * 249'000'000);  // the last tick near 99.9 s
    }
    const std::vector<ChartMark> marks = {
        neverSeenBand(0, 3),
        {390, "pause", "pause at state 390, held past the end", 460},
        {120, "violation", "a violation"},
        {130, "late", "late command at state 130"},
        {450, "late", "a late command past the axis's end"},
        {140, "jumped", "the counter jumped after state 140"},
        {150, "differs", "the replayed command differs at state 150"},
        {-5, "crash", "a crash before the first state"},
        {420, "crash", "a crash past the axis's end"},
    };
    const KeyItem key[] = {
        {true, "points", "a command, from its state's snapshot to it, as the stand-in saw it"},
        {true, "median", "the median"},
        {true, "pause", "a pause, from 'S' to the first state after 'R', held longer than the match"},
        {true, "never-seen", "states never seen"},
        {true, "violation", "a violation"},
        {true, "late", "a late command"},
        {true, "differs", "the replayed command differs"},
        {true, "crash", "a crash (dotted)"},
        {true, "budget", "the budget (dashed)"},
        {true, "pace", "the pace (dash-dotted)"},
    };
    return "<h2>The widest time label, the lines across at the foot, marks past the end</h2>" +
           timeChart({.ariaLabel = "crowded chart",
                      .xName = "state (counter)",
                      .xMax = 399,
                      .xs = states,
                      .nanoseconds = times,
                      .marks = marks,
                      .budgetMicroseconds = 1,
                      .paceMicroseconds = 2,
                      .key = key,
                      .happenedAt = happenedAt});
}

// Times and states at the ends of their ranges, as a recording made by hand
// can give them, with more points than are drawn one by one.
std::string extremeChart() {
    std::vector<double> states;
    std::vector<std::int64_t> times, happenedAt;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < 3000; ++i) {
        states.push_back(i * 715'827.0);
        times.push_back(i % 1000 == 999 ? most : 1 + i);
        happenedAt.push_back(most / 3000 * i);
    }
    const std::vector<ChartMark> marks = {{2'147'483'647.0, "violation", "a violation at the last state"}};
    const std::string chart = timeChart({.ariaLabel = "extreme chart",
                                         .xName = "state (counter)",
                                         .xMax = 2'147'483'647.0,
                                         .xs = states,
                                         .nanoseconds = times,
                                         .marks = marks,
                                         .budgetMicroseconds = 3'600'000'000.0,
                                         .happenedAt = happenedAt});
    return "<h2>Times and states at the ends of their ranges</h2>" + chart;
}

// A long match as a million states give it: most answers near 40 us, a
// p99 near 86 us and a few of milliseconds, drawn as columns, with the pace.
std::string longChart() {
    constexpr int count = 1'000'000;
    std::vector<double> states;
    std::vector<std::int64_t> times, happenedAt;
    states.reserve(count);
    times.reserve(count);
    happenedAt.reserve(count);
    for (int i = 0; i < count; ++i) {
        states.push_back(i);
        const std::int64_t place = (std::int64_t{i} * 7919) % 1000;
        times.push_back(place < 985 ? 40'000 + place * 20 : place < 999 ? 86'000 : 3'000'000);
        happenedAt.push_back(std::int64_t{i} * 1'000'000);
    }
    const KeyItem key[] = {{true, "points", "a command"}, {true, "median", "the median"}, {true, "pace", "the pace"}};
    return "<h2>A million states, drawn as columns</h2>" + timeChart({.ariaLabel = "long chart",
                                                                      .xName = "state",
                                                                      .xMax = count - 1,
                                                                      .xs = states,
                                                                      .nanoseconds = times,
                                                                      .paceMicroseconds = 1000,
                                                                      .key = key,
                                                                      .happenedAt = happenedAt});
}

}  // namespace
}  // namespace qk

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: qk-chart-cases PAGE\n", stderr);
        return 2;
    }
    const std::string page = qk::pageStart("chart cases") + "<h1>Charts at the ends of their figures</h1>" +
                             qk::histograms() + qk::crowdedChart() + qk::extremeChart() + qk::longChart() +
                             "</body></html>\n";
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    const bool written = std::fwrite(page.data(), 1, page.size(), out) == page.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 2;
    }
    return 0;
}
