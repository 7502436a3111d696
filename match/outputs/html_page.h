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
// test can read it back. A short value is kept on one line; a longer one
// wraps between its words, and a path after each '/'.
std::string figureRow(std::string_view name, std::string_view key, std::string_view value);

// Text for a page with the places a line may break marked: after each '/'
// of a path (a word at all other places is kept whole).
std::string htmlBreakable(std::string_view text);

// The first thing a page says: how it went, in one line (its kind, such as
// "clean" or "crashed", in a data- attribute), then the handful of figures
// a team looks at first.
std::string verdict(std::string_view kind, std::string_view words);
std::string glanceTable(std::string_view rows);

// Something marked across a chart at x: a band from x to xEnd (classes
// "pause", "never-seen"; as wide as the states it stands for, 1.5 pixels at
// least) or a line (classes "violation", "late", "jumped", "differs",
// "crash"), with a label shown on hover. A crash is also named on the
// chart itself, with its state.
struct ChartMark {
    double x;
    std::string cssClass;
    std::string label;
    std::optional<double> xEnd{};
};

// The colours of the charts: a palette that readers with any of the common
// colour blindnesses can tell apart. No kind of mark rests on its colour
// alone: each also has a shape or a dash of its own (points as dots, the
// median a solid line, the budget dashed, the pace dash-dotted, the crash
// dotted, late commands as ticks and differing ones as triangles above the
// plot, each in its own row, states never seen outlined), and the key shows
// each as it is drawn.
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
inline constexpr std::string_view pace = "#6a3d9a";        // purple, dash-dotted
}  // namespace palette

// Marks of one kind drawn on a chart, at most: a page's size stays bounded
// whatever the client did, and its figures give the whole count.
inline constexpr std::size_t marksDrawnMost = 2000;

// Marks of one kind drawn each as an element of its own, with its label on
// hover; the rest of them (up to marksDrawnMost) go into one path, so that
// a page's element count stays bounded too. The lists under a chart name
// each state.
inline constexpr std::size_t marksOneByOne = 100;

// Points drawn one by one on a chart, at most; past this, each pixel column
// shows the median and the p99 of its points, and its maximum as a mark of
// its own.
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

// A chart's key: each mark drawn on it (named by its class: "points",
// "median", "budget", "pace", "pause", "never-seen", "violation", "late",
// "jumped", "differs", "crash") shown in small as the chart draws it, the
// marks that are not on the chart left out.
struct KeyItem {
    bool present;
    std::string_view mark;
    std::string_view words;
};
std::string chartKey(std::span<const KeyItem> items);

// Whether a mark of the class is among the marks.
bool hasMark(std::span<const ChartMark> marks, std::string_view cssClass);

// The band over the states first to last, which the client never saw.
ChartMark neverSeenBand(StateNumber first, StateNumber last);

// Times (nanoseconds) over x on a logarithmic scale, so that the usual
// microseconds and a rare long stall both show; labelled axes. The median
// is a line across the states drawn, a budget and a pace, when set, lines
// across the whole plot, all drawn over the points. Its key comes first,
// with the marks of columns in place of the points when it draws columns.
// Its size is bounded whatever the number of points.
struct TimeChart {
    std::string_view ariaLabel{};
    std::string_view xName{};
    double xMax = 1;
    std::span<const double> xs{};
    std::span<const std::int64_t> nanoseconds{};  // one for each x
    std::span<const ChartMark> marks{};
    double budgetMicroseconds = 0;  // none when zero
    double paceMicroseconds = 0;    // the time from one state to the next the platform keeps; none when zero
    std::span<const KeyItem> key{};
    // When each point happened (nanoseconds since the start), one for each x
    // or none: then each tick of the x axis also says when it was reached.
    std::span<const std::int64_t> happenedAt{};
};
std::string timeChart(const TimeChart& chart);

// How the times (nanoseconds) spread, in buckets a power of two wide,
// against a count axis, each bar with its count on hover (and written on
// it where it fits).
std::string timeHistogram(std::string_view ariaLabel, std::span<const std::int64_t> nanoseconds);

}  // namespace qk
