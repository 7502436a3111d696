// The pieces both pages of the stand-in are made of (a match's --report and
// a recording's): self-contained HTML, inline SVG and CSS, no script,
// nothing fetched. Every text that came from outside goes through
// htmlEscaped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/match_protocol.h"

namespace qk {

std::string htmlEscaped(std::string_view text);

// The page up to its heading, with the style every chart uses.
std::string pageStart(std::string_view title);

// A row of a figures table; the value also sits in a data- attribute, so a
// test can read it back.
std::string figureRow(std::string_view name, std::string_view key, std::string_view value);

// Something marked across a chart at x: a band from x to xEnd (classes
// "pause", "never-seen"; as wide as the states it stands for, 1.5 pixels at
// least) or a line (classes "violation", "late", "jumped", "differs",
// "crash"), with a label shown on hover.
struct ChartMark {
    double x;
    std::string cssClass;
    std::string label;
    std::optional<double> xEnd{};
};

// The colours of the charts: a palette that readers with any of the common
// colour blindnesses can tell apart, with line styles and rows of their own
// where two marks might still look alike (the budget dashed, the crash
// dotted, late commands and differing ones as ticks above the plot, each in
// its own row).
namespace palette {
inline constexpr std::string_view point = "#0072b2";       // blue: the points, the columns, the bars
inline constexpr std::string_view pointRange = "#56b4e9";  // sky blue: a column's range
inline constexpr std::string_view median = "#009e73";      // bluish green
inline constexpr std::string_view pause = "#f0e442";       // yellow
inline constexpr std::string_view violation = "#d55e00";   // vermillion
inline constexpr std::string_view late = "#e69f00";        // orange: late commands, jumps of the counter
inline constexpr std::string_view differs = "#cc79a7";     // reddish purple
inline constexpr std::string_view neverSeen = "#bbb";      // grey
inline constexpr std::string_view budget = "#111";         // black, dashed
inline constexpr std::string_view crash = "#111";          // black, dotted
}  // namespace palette

// Marks of one kind drawn on a chart, at most: a page's size stays bounded
// whatever the client did, and its figures give the whole count.
inline constexpr std::size_t marksDrawnMost = 2000;

// Points drawn one by one on a chart, at most; past this, each pixel column
// shows the median, the p99 and the maximum of its points.
inline constexpr std::size_t pointsDrawnMost = 2000;

// A row saying how many of `what` a chart leaves out, when it leaves out
// any: `total` of them, of which the first `drawn` are marked.
std::string notDrawnRow(std::string_view what, std::string_view key, std::int64_t total, std::size_t drawn);

// States listed one by one under a chart, at most: what a mark says only on
// hover, a finger can read here too.
inline constexpr std::size_t statesListedMost = 500;

// The states or runs of states a chart marks, as a list a touch screen can
// open: `total` of them, of which `items` (in words, the first
// statesListedMost taken) are listed, and how many are left out. Nothing
// when there are none.
std::string stateList(std::string_view what, std::span<const std::string> items, std::int64_t total);

// A run of states in words: "17", or "17 to 20".
std::string runInWords(StateNumber first, StateNumber last);

// A chart's key: each mark drawn on it with its colour, the marks that are
// not on the chart left out.
struct KeyItem {
    bool present;
    std::string_view colour;
    std::string_view words;
};
std::string chartKey(std::span<const KeyItem> items);

// Whether a mark of the class is among the marks.
bool hasMark(std::span<const ChartMark> marks, std::string_view cssClass);

// The band over the states first to last, which the client never saw.
ChartMark neverSeenBand(StateNumber first, StateNumber last);

// Times (nanoseconds) over x on a logarithmic scale, so that the usual
// microseconds and a rare long stall both show; labelled axes. The median
// is a line across, and a budget, when set, a dashed one, both drawn over
// the points. Its size is bounded whatever the number of points.
struct TimeChart {
    std::string_view ariaLabel{};
    std::string_view xName{};
    double xMax = 1;
    std::span<const double> xs{};
    std::span<const std::int64_t> nanoseconds{};  // one for each x
    std::span<const ChartMark> marks{};
    double budgetMicroseconds = 0;  // none when zero
    // When each point happened (nanoseconds since the start), one for each x
    // or none: then each tick of the x axis also says when it was reached.
    std::span<const std::int64_t> happenedAt{};
};
std::string timeChart(const TimeChart& chart);

// How the times (nanoseconds) spread, in buckets a power of two wide, each
// with its count written on it.
std::string timeHistogram(std::string_view ariaLabel, std::span<const std::int64_t> nanoseconds);

}  // namespace qk
