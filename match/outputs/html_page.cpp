#include "match/outputs/html_page.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <iterator>

#include "match/figures/figures.h"

namespace qk {
namespace {

// The type of a chart's labels where it is largest in the chart's own
// units: on a narrow screen, which scales the chart down (the page's style
// sets these).
constexpr double axisType = 22;  // .axis, .count
constexpr double nameType = 26;  // .name, .line-name

// Every mark and label keeps this much room from its chart's edges, and is
// placed by what a sans-serif face may take at most: above its baseline and
// below it, as a share of its size (the box a browser lays a label out in),
// and across, a character at a time. The faces differ by more than a pixel
// at a phone's width, so no placement may rest on one face's figures.
constexpr double room = 8;
constexpr double ascentMost = 1.1;
constexpr double descentMost = 0.35;
constexpr double widthMost(std::string_view text, double type) {
    double ems = 0;
    for (const char c : text) {
        if (c == 'm' || c == 'w' || c == 'M' || c == 'W') {
            ems += 1.06;
        } else if (c == ' ' || c == '.' || c == ',') {
            ems += 0.37;
        } else if (c >= 'A' && c <= 'Z') {
            ems += 0.8;
        } else {
            ems += 0.67;
        }
    }
    return ems * type;
}

constexpr double chartWidth = 960;
// The plot's left edge: wider than its other margins, so that the time
// labels beside it fit even in the larger type of a narrow screen, the
// widest the axis takes in its usual range ("18.4 ms") with its room.
constexpr double plotLeft = 114;
constexpr double tickGap = 6;  // between a time label and the plot
constexpr double plotWidth = 804;
// Above the plot, the name of the time axis and the rows of ticks.
constexpr double plotTop = 60;
constexpr double timeNameBaseline = plotTop - 20;
constexpr double plotBottom = 240;
// Under the plot, the ticks' labels, the times under them and the axis's
// name, each a row lower.
constexpr double xNameBaseline = plotBottom + 48;
constexpr double chartHeight = 306;
static_assert(plotLeft - tickGap - widthMost("88.8 ms", axisType) >= room);
static_assert(chartWidth - plotLeft - plotWidth >= room);
static_assert(timeNameBaseline - ascentMost * nameType >= room);
static_assert(xNameBaseline + descentMost * nameType + room <= chartHeight);

// The histogram's rows: the bars standing on one line, a count over each,
// and under them the times and the axis's name. The tallest bar leaves
// head room for its count above it.
constexpr double histogramHeight = 240;
constexpr double barsBottom = 170;
constexpr double countGap = 4;  // between a bar and its count
constexpr double barHeightMost = barsBottom - countGap - ascentMost * axisType - room;
constexpr double bucketBaseline = barsBottom + 20;
constexpr double histogramNameBaseline = bucketBaseline + 25;
static_assert(histogramNameBaseline + descentMost * nameType + room <= histogramHeight);

struct LogScale {
    double xMax, lowest, highest;
    // A mark past either end of the axis stands at that end, inside the plot.
    double x(double value) const {
        const double end = std::max(xMax, 1.0);
        return plotLeft + std::clamp(value, 0.0, end) / end * plotWidth;
    }
    double y(double microseconds) const {
        const double position = (std::log10(std::max(microseconds, lowest)) - std::log10(lowest)) /
                                (std::log10(highest) - std::log10(lowest));
        return plotBottom - position * (plotBottom - plotTop);
    }
};

// A time for an axis, in one notation whatever its size and short enough for
// the margin: "100 us", "2.5 ms", "1.84 s", never "1e+06 us".
std::string axisTime(double microseconds) {
    const std::chrono::duration<double, std::micro> time{microseconds};
    const double milliseconds = std::chrono::duration<double, std::milli>(time).count();
    const double seconds = std::chrono::duration<double>(time).count();
    if (milliseconds < 1) return formatted("%.3g us", microseconds);
    if (seconds < 1) return formatted("%.3g ms", milliseconds);
    if (seconds < 100) return formatted("%.3g s", seconds);
    return formatted("%.0f s", seconds);
}

}  // namespace

std::string htmlEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string pageStart(std::string_view title) {
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           htmlEscaped(title) +
           "</title><style>"
           "body{font:15px/1.4 sans-serif;margin:24px auto;padding:0 16px;max-width:1000px;color:#222}"
           "svg{width:100%;height:auto;background:#fafafa;border:1px solid #ddd;margin-bottom:16px}"
           "circle{fill:" +
           std::string{palette::point} + "}.pause{fill:" + std::string{palette::pause} +
           ";opacity:.6}.violation{stroke:" + std::string{palette::violation} +
           ";stroke-width:2}.never-seen{fill:" + std::string{palette::neverSeen} +
           ";opacity:.35}.tick{stroke:#555}.late,.jumped{stroke:" + std::string{palette::late} +
           ";stroke-width:2}.budget{stroke:" + std::string{palette::budget} +
           ";stroke-width:2;stroke-dasharray:8 4}.crash{stroke:" + std::string{palette::crash} +
           ";stroke-width:2;stroke-dasharray:2 3}.median{stroke:" + std::string{palette::median} +
           ";stroke-width:2}.line-name{font-size:13px;text-anchor:end;paint-order:stroke;stroke:#fafafa;stroke-width:"
           "3px}.column-range{stroke:" +
           std::string{palette::pointRange} + ";stroke-width:1}.column-p99{stroke:" + std::string{palette::point} +
           ";stroke-width:1.5}.column-median{stroke:" + std::string{palette::point} +
           ";stroke-width:3;stroke-linecap:round}.differs{stroke:" + std::string{palette::differs} +
           ";stroke-width:2}.bar{fill:" + std::string{palette::point} +
           "}.axis{"
           "font-"
           "size:13px;fill:#555;text-anchor:end}"
           ".count{font-size:12px;fill:#222;text-anchor:middle}.name{font-size:14px;fill:#333}"
           ".caption{margin:-10px 0 16px;font-size:13px;color:#555}"
           "@media (max-width:600px){body{margin:8px auto;padding:0 8px;font-size:16px}" +
           formatted(".axis,.count{font-size:%.0fpx}.name,.line-name{font-size:%.0fpx}", axisType, nameType) +
           "table{font-size:15px}}"
           "h1,h2,th,td,li,p{overflow-wrap:anywhere}table{border-collapse:collapse;margin-bottom:12px}th,td{text-align:"
           "left;padding:2px 12px 2px 0}"
           ".key span{display:inline-block;width:12px;height:12px;margin:0 4px 0 12px;vertical-align:middle}"
           "</style></head><body>";
}

std::string figureRow(std::string_view name, std::string_view key, std::string_view value) {
    const std::string shown = htmlEscaped(value);
    return "<tr><th>" + htmlEscaped(name) + "</th><td data-" + std::string{key} + "=\"" + shown + "\">" + shown +
           "</td></tr>";
}

std::string notDrawnRow(std::string_view what, std::string_view key, std::int64_t total, std::size_t drawn) {
    const std::int64_t left = total - static_cast<std::int64_t>(drawn);
    if (left <= 0) return {};
    return figureRow(std::string{what} + " not marked on the chart (the first " + std::to_string(drawn) + " are)", key,
                     std::to_string(left));
}

std::string stateList(std::string_view what, std::span<const std::string> items, std::int64_t total) {
    if (total <= 0 || items.empty()) return {};
    const std::size_t listed = std::min(items.size(), statesListedMost);
    std::string list = "<details><summary>" + htmlEscaped(what) + ": " + std::to_string(total);
    if (static_cast<std::int64_t>(listed) < total) list += ", the first " + std::to_string(listed) + " listed";
    list += "</summary><p>";
    for (std::size_t i = 0; i < listed; ++i) list += (i == 0 ? "" : ", ") + htmlEscaped(items[i]);
    if (const std::int64_t left = total - static_cast<std::int64_t>(listed); left > 0) {
        list += " and " + std::to_string(left) + " more";
    }
    return list + "</p></details>";
}

std::string runInWords(StateNumber first, StateNumber last) {
    return first == last ? std::to_string(first) : std::to_string(first) + " to " + std::to_string(last);
}

namespace {

std::string band(const LogScale& scale, const ChartMark& mark) {
    const double from = scale.x(mark.x);
    const double width = std::max(scale.x(mark.xEnd.value_or(mark.x)) - from, 0.0);
    const double shown = std::max(width, 1.5);  // a band of one state still shows, and no wider than it must
    return formatted("<rect class=\"%s\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\">",
                     htmlEscaped(mark.cssClass).c_str(), from - (shown - width) / 2, plotTop, shown,
                     plotBottom - plotTop) +
           "<title>" + htmlEscaped(mark.label) + "</title></rect>";
}

std::string line(const LogScale& scale, const ChartMark& mark) {
    // Late states and differing commands are ticks above the plot, each in a row of its own.
    const bool tick = mark.cssClass == "late" || mark.cssClass == "jumped" || mark.cssClass == "differs";
    const double top = mark.cssClass == "differs" ? plotTop - 16 : tick ? plotTop - 8 : plotTop;
    const double bottom = tick ? top + 6 : plotBottom;
    const double x = scale.x(mark.x);
    return formatted("<line class=\"%s\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\">",
                     htmlEscaped(mark.cssClass).c_str(), x, x, top, bottom) +
           "<title>" + htmlEscaped(mark.label) + "</title></line>";
}

// A label of the time axis, its end beside the plot. One that may be laid
// out wider than the margin (a time of days) starts at the chart's edge
// instead and runs over the plot, inside the chart still.
std::string timeLabel(double y, const std::string& time) {
    if (widthMost(time, axisType) <= plotLeft - tickGap - room) {
        return formatted("<text class=\"axis\" x=\"%.0f\" y=\"%.1f\">", plotLeft - tickGap, y) + time + "</text>";
    }
    return formatted("<text class=\"axis\" style=\"text-anchor:start\" x=\"%.0f\" y=\"%.1f\">", room, y) + time +
           "</text>";
}

// The x axis: ticks at each quarter, and under each, when given, the time
// the first point at or past it happened.
std::string xAxis(const LogScale& scale, const TimeChart& chart) {
    std::string svg;
    const bool timed = !chart.happenedAt.empty() && chart.happenedAt.size() == chart.xs.size();
    for (int quarter = 0; quarter <= 4; ++quarter) {
        const double at = chart.xMax * quarter / 4;
        const double x = scale.x(at);
        // Anchored so that the first and the last label stay inside the chart.
        const char* anchor = quarter == 0 ? "start" : quarter == 4 ? "end" : "middle";
        svg += formatted("<line class=\"tick\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\"/>", x, x, plotBottom,
                         plotBottom + 4);
        // Whole states where there are enough of them to count in, never "1e+07".
        const std::string label = chart.xMax >= 8 ? formatted("%.0f", std::round(at)) : formatted("%.2g", at);
        svg += formatted("<text class=\"axis\" style=\"text-anchor:%s\" x=\"%.1f\" y=\"%.0f\">", anchor, x,
                         plotBottom + 16) +
               label + "</text>";
        if (!timed) continue;
        const auto first = std::ranges::lower_bound(chart.xs, at);
        if (first == chart.xs.end()) continue;
        const std::int64_t happened = chart.happenedAt[static_cast<std::size_t>(first - chart.xs.begin())];
        svg += formatted("<text class=\"axis time\" style=\"text-anchor:%s\" x=\"%.1f\" y=\"%.0f\">", anchor, x,
                         plotBottom + 29) +
               axisTime(realMicrosecondsIn(std::chrono::nanoseconds{happened})) + "</text>";
    }
    const std::string name =
        timed ? std::string{chart.xName} + " (under it, the time since the start)" : std::string{chart.xName};
    return svg +
           formatted("<text class=\"name\" style=\"text-anchor:middle\" x=\"%.0f\" y=\"%.0f\">", chartWidth / 2,
                     xNameBaseline) +
           htmlEscaped(name) + "</text>";
}

// A line across the plot at a time, named at its right end ("budget 500
// us") and on hover ("the budget, 500 us").
std::string acrossLine(const LogScale& scale, std::string_view name, double microseconds, bool nameBelow = false) {
    const double y = scale.y(microseconds);
    const std::string time = axisTime(microseconds);
    return formatted("<line class=\"%s\" x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\"><title>the ",
                     std::string{name}.c_str(), plotLeft, plotLeft + plotWidth, y, y) +
           htmlEscaped(name) + ", " + time + "</title></line>" +
           formatted("<text class=\"line-name\" x=\"%.0f\" y=\"%.1f\">", plotLeft + plotWidth - 4,
                     nameBelow ? y + 16 : y - 5) +
           htmlEscaped(name) + " " + time + "</text>";
}

// Each point as it is, up to pointsDrawnMost; past that, each pixel column
// of the plot as the median (a dot), the p99 (a dash) and the maximum (the
// top of a line from the median) of the points that fall in it, three paths
// in all, so that the chart's size does not grow with the match.
std::string points(const LogScale& scale, const TimeChart& chart) {
    const std::size_t count = std::min(chart.xs.size(), chart.nanoseconds.size());
    const auto yOf = [&](std::int64_t nanoseconds) {
        return scale.y(realMicrosecondsIn(std::chrono::nanoseconds{nanoseconds}));
    };
    std::string svg;
    if (count <= pointsDrawnMost) {
        for (std::size_t i = 0; i < count; ++i) {
            svg += formatted("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"1.2\"/>", scale.x(chart.xs[i]),
                             yOf(chart.nanoseconds[i]));
        }
        return svg;
    }
    const auto columns = static_cast<std::size_t>(plotWidth);
    std::vector<std::vector<std::int64_t>> inColumn(columns);
    for (std::size_t i = 0; i < count; ++i) {
        const double offset = std::clamp(scale.x(chart.xs[i]) - plotLeft, 0.0, static_cast<double>(columns - 1));
        inColumn[static_cast<std::size_t>(offset)].push_back(chart.nanoseconds[i]);
    }
    std::string range, p99, median;
    for (std::size_t column = 0; column < columns; ++column) {
        std::vector<std::int64_t>& times = inColumn[column];
        if (times.empty()) continue;
        std::ranges::sort(times);
        const double x = plotLeft + static_cast<double>(column) + 0.5;
        const std::span<const std::int64_t> sorted{times};
        const double medianY = yOf(quantileOfSorted(sorted, 0.5));
        range += formatted("M%.1f %.1fV%.1f", x, medianY, yOf(times.back()));
        p99 += formatted("M%.1f %.1fh1.6", x - 0.8, yOf(quantileOfSorted(sorted, 0.99)));
        median += formatted("M%.1f %.1fh0", x, medianY);
    }
    const std::string note = formatted(
        "%zu points, drawn as %zu columns: in each, the median (dot), the p99 (dash) and "
        "the maximum (top of the line)",
        count, columns);
    return "<g><title>" + note + "</title><path class=\"column-range\" d=\"" + range +
           "\"/><path class=\"column-p99\" d=\"" + p99 + "\"/><path class=\"column-median\" d=\"" + median + "\"/></g>";
}

}  // namespace

std::string chartKey(std::span<const KeyItem> items) {
    std::string key = "<p class=\"key\">";
    for (const KeyItem& item : items) {
        if (!item.present) continue;
        key += "<span style=\"background:" + std::string{item.colour} + "\"></span>" + htmlEscaped(item.words);
    }
    return key + "</p>";
}

bool hasMark(std::span<const ChartMark> marks, std::string_view cssClass) {
    return std::ranges::any_of(marks, [&](const ChartMark& mark) { return mark.cssClass == cssClass; });
}

ChartMark neverSeenBand(StateNumber first, StateNumber last) {
    std::string label = first == last ? formatted("state %" PRId32 " never seen", first)
                                      : formatted("states %" PRId32 " to %" PRId32 " never seen", first, last);
    return {static_cast<double>(first), "never-seen", std::move(label), static_cast<double>(last) + 1};
}

std::string timeChart(const TimeChart& chart) {
    const std::span<const std::int64_t> nanoseconds = chart.nanoseconds;
    const double slowest =
        nanoseconds.empty() ? 0 : realMicrosecondsIn(std::chrono::nanoseconds{std::ranges::max(nanoseconds)});
    const LogScale scale{chart.xMax, 1.0, std::max({slowest * 1.2, chart.budgetMicroseconds * 1.2, 10.0})};
    std::string svg = formatted("<svg viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-label=\"", chartWidth, chartHeight) +
                      htmlEscaped(chart.ariaLabel) + "\">";
    // Bands first, so that the lines and the points stand over them.
    for (const ChartMark& mark : chart.marks) {
        if (mark.xEnd || mark.cssClass == "pause") svg += band(scale, mark);
    }
    for (const ChartMark& mark : chart.marks) {
        if (!mark.xEnd && mark.cssClass != "pause") svg += line(scale, mark);
    }
    svg += points(scale, chart);
    const std::size_t count = std::min(chart.xs.size(), nanoseconds.size());
    // Said under the chart too, where a finger and a small screen can read it.
    const std::string caption =
        count > pointsDrawnMost
            ? formatted(
                  "<p class=\"caption\">%zu points, drawn as %.0f columns: in each, the median (dot), the p99 "
                  "(dash) and the maximum (top of the line).</p>",
                  count, plotWidth)
            : std::string{};
    // The median and the budget over the points, so that no cloud hides them.
    std::optional<double> medianY;
    if (!nanoseconds.empty()) {
        const std::vector<std::int64_t> times(nanoseconds.begin(), nanoseconds.end());
        const double median = realMicrosecondsIn(std::chrono::nanoseconds{quantileOf(times, 0.5)});
        svg += acrossLine(scale, "median", median);
        medianY = scale.y(median);
    }
    if (chart.budgetMicroseconds > 0) {
        // Named below its line when it would stand on the median's name.
        const bool crowded = medianY && std::abs(*medianY - scale.y(chart.budgetMicroseconds)) < 18;
        svg += acrossLine(scale, "budget", chart.budgetMicroseconds, crowded);
    }
    double lastTickY = chartHeight;
    for (int decade = 0; std::pow(10.0, decade) <= scale.highest; ++decade) {
        const double tick = std::pow(10.0, decade);
        lastTickY = scale.y(tick);
        svg += timeLabel(lastTickY + 4, axisTime(tick));
    }
    // The top of the axis, so that the slowest point can be read off too,
    // unless it would sit on the last tick's label.
    if (lastTickY - plotTop >= 14) svg += timeLabel(plotTop + 4, axisTime(scale.highest));
    svg += xAxis(scale, chart);
    svg += formatted("<text class=\"name\" x=\"%.0f\" y=\"%.0f\">time (log scale)</text>", room, timeNameBaseline);
    return svg + "</svg>" + caption;
}

std::string timeHistogram(std::string_view ariaLabel, std::span<const std::int64_t> nanoseconds) {
    std::vector<std::int64_t> counts(24, 0);
    for (const std::int64_t value : nanoseconds) {
        const double microseconds = std::max(realMicrosecondsIn(std::chrono::nanoseconds{value}), 1.0);
        ++counts[std::min<std::size_t>(static_cast<std::size_t>(std::log2(microseconds)), counts.size() - 1)];
    }
    // Up to two empty buckets past the slowest, not the whole range.
    const auto lastUsed = static_cast<std::size_t>(std::distance(
        counts.begin(), std::find_if(counts.rbegin(), counts.rend(), [](std::int64_t n) { return n > 0; }).base()));
    counts.resize(std::min(counts.size(), std::max<std::size_t>(lastUsed + 2, 8)));
    const std::int64_t most = std::ranges::max(counts);
    const double barWidth = plotWidth / static_cast<double>(counts.size());
    std::string svg =
        formatted("<svg viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-label=\"", chartWidth, histogramHeight) +
        htmlEscaped(ariaLabel) + "\">";
    for (std::size_t bucket = 0; bucket < counts.size(); ++bucket) {
        // Heights on a logarithmic scale, so that the tail's few stay visible beside the thousands.
        const double height = most > 0 ? barHeightMost * std::log1p(static_cast<double>(counts[bucket])) /
                                             std::log1p(static_cast<double>(most))
                                       : 0;
        const double x = plotLeft + static_cast<double>(bucket) * barWidth;
        svg += formatted(
            "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"><title>%.0f to %.0f us: "
            "%" PRId64 "</title></rect>",
            x, barsBottom - height, barWidth - 2, height, std::exp2(bucket), std::exp2(bucket + 1), counts[bucket]);
        if (counts[bucket] > 0) {
            // Centred on its bar, unless a long count would cross the chart's edge there.
            const std::string count = std::to_string(counts[bucket]);
            const double half = widthMost(count, axisType) / 2;
            const double centre = std::clamp(x + barWidth / 2 - 1, room + half, chartWidth - room - half);
            svg += formatted("<text class=\"count\" x=\"%.1f\" y=\"%.1f\">", centre, barsBottom - countGap - height) +
                   count + "</text>";
        }
        if (bucket % 3 == 0) {
            svg += formatted("<text class=\"axis\" x=\"%.1f\" y=\"%.0f\">", x + 12, bucketBaseline) +
                   axisTime(std::exp2(bucket)) + "</text>";
        }
    }
    // The reading of the bars goes under the chart, where it wraps on a narrow screen.
    svg += formatted("<text class=\"name\" x=\"%.0f\" y=\"%.0f\">time</text>", plotLeft, histogramNameBaseline);
    return svg +
           "</svg><p class=\"caption\">Each bar is twice as wide as the one before; the heights are on a log "
           "scale; the number on a bar is its count.</p>";
}

}  // namespace qk
