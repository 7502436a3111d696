#include "match/outputs/html_page.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "match/figures/figures.h"

namespace qk {
namespace {

// The type of a chart's labels where it is largest in the chart's own
// units: on a narrow screen, which scales the chart down to about 0.39 of
// them at 390 px, so that a label stays 11 px high there (the page's style
// sets these).
constexpr double axisType = 30;  // .axis, .count
constexpr double nameType = 31;  // .name, .line-name, .mark-name

// Every mark and label keeps this much room from its chart's edges, and is
// placed by what a sans-serif face may take at most: above its baseline and
// below it, as a share of its size (the box a browser lays a label out in),
// and across, a character at a time. The faces differ by more than a pixel
// at a phone's width, so no placement may rest on one face's figures.
constexpr double room = 8;
constexpr double ascentMost = 1.1;
constexpr double descentMost = 0.35;
constexpr double labelHeight = (ascentMost + descentMost) * axisType;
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
// widest the axis takes in its usual range ("88.8 ms") with its room.
constexpr double plotLeft = 150;
constexpr double tickGap = 6;  // between a time label and the plot
constexpr double plotWidth = 800;
// Above the plot, the name of the time axis, then the rows of ticks: the
// differing commands' triangles, then the late commands' ticks.
constexpr double timeNameBaseline = room + ascentMost * nameType + 1;
constexpr double differsRowTop = timeNameBaseline + descentMost * nameType + 4;
constexpr double rowHeight = 8;
constexpr double lateRowTop = differsRowTop + rowHeight + 3;
constexpr double plotTop = lateRowTop + rowHeight + 3;
constexpr double plotBottom = plotTop + 240;
// Under the plot, the ticks' labels, the times under them and the axis's
// name, each a row lower.
constexpr double tickLength = 6;
constexpr double stateBaseline = plotBottom + tickLength + ascentMost * axisType + 1;
constexpr double happenedBaseline = stateBaseline + labelHeight + 2;
constexpr double xNameBaseline = happenedBaseline + descentMost * axisType + ascentMost * nameType + 2;
constexpr double chartHeight = xNameBaseline + descentMost * nameType + room + 1;
static_assert(plotLeft - tickGap - widthMost("88.8 ms", axisType) >= room);
static_assert(chartWidth - plotLeft - plotWidth >= room);
static_assert(timeNameBaseline - ascentMost * nameType >= room);
// Labels side by side keep this much apart.
constexpr double labelGap = 12;

// The histogram's rows: the bars standing on one line, against a count
// axis at their left, and under them the times and the axis's name. The
// tallest bar leaves head room for a count above it.
constexpr double countGap = 4;  // between a bar and its count
constexpr double barsTop = room + ascentMost * axisType + countGap;
constexpr double barsBottom = barsTop + 200;
constexpr double barHeightMost = barsBottom - barsTop;
constexpr double bucketBaseline = barsBottom + tickLength + ascentMost * axisType;
constexpr double histogramNameBaseline = bucketBaseline + descentMost * axisType + ascentMost * nameType + 2;
constexpr double histogramHeight = histogramNameBaseline + descentMost * nameType + room + 1;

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

std::string htmlBreakable(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        out += htmlEscaped(text.substr(at, 1));
        if (text[at] == '/' && at + 1 < text.size()) out += "<wbr>";
    }
    return out;
}

std::string pageStart(std::string_view title) {
    const auto colour = [](std::string_view name) { return std::string{name}; };
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           htmlEscaped(title) +
           "</title><style>"
           "body{font:15px/1.4 sans-serif;margin:24px auto;padding:0 16px;max-width:1000px;color:#222}"
           "svg.chart{width:100%;height:auto;background:#fafafa;border:1px solid #ddd;margin-bottom:16px}"
           ".points{stroke:" +
           colour(palette::point) + ";stroke-width:2.6;stroke-linecap:round}.pause{fill:" + colour(palette::pause) +
           ";opacity:.6}.violation{stroke:" + colour(palette::violation) +
           ";stroke-width:2}.never-seen{fill:" + colour(palette::neverSeen) +
           ";fill-opacity:.35;stroke:#777;stroke-width:1;stroke-dasharray:3 2}" +
           ".tick{stroke:#555}.late,.jumped{stroke:" + colour(palette::late) +
           ";stroke-width:2.5}.budget{stroke:" + colour(palette::budget) +
           ";stroke-width:2;stroke-dasharray:10 5}.pace{stroke:" + colour(palette::pace) +
           ";stroke-width:2;stroke-dasharray:12 4 2 4}.crash{stroke:" + colour(palette::crash) +
           ";stroke-width:2.5;stroke-dasharray:2 3}.median{stroke:" + colour(palette::median) +
           ";stroke-width:3}.line-name,.mark-name{paint-order:stroke;stroke:#fafafa;stroke-width:4px;fill:#222}"
           ".line-name{text-anchor:end}.column-p99{stroke:" +
           colour(palette::point) + ";stroke-width:1.5;fill:none}.column-median{stroke:" + colour(palette::point) +
           ";stroke-width:3;stroke-linecap:round}.column-max{stroke:" + colour(palette::pointRange) +
           ";stroke-width:1.2;fill:none}.differs{fill:" + colour(palette::differs) +
           ";stroke:none}.bar{fill:" + colour(palette::point) +
           "}.axis{fill:#444;text-anchor:end}.count{fill:#222;text-anchor:middle}.name{fill:#333}"
           ".axis,.count{font-size:16px}.name,.line-name,.mark-name{font-size:17px}"
           ".caption{margin:-6px 0 16px;font-size:13px;color:#555}.key{margin:-10px 0 12px}"
           ".verdict{font-size:18px;font-weight:bold;margin:8px 0}"
           "@media (max-width:800px){" +
           formatted(".axis,.count{font-size:%.0fpx}.name,.line-name,.mark-name{font-size:%.0fpx}", axisType,
                     nameType) +
           "}@media (max-width:600px){body{margin:8px auto;padding:0 8px;font-size:16px}table{font-size:15px}"
           ".caption{font-size:14px}}"
           "h1,h2,li,p,summary{overflow-wrap:break-word}table{border-collapse:collapse;margin-bottom:12px}"
           "th,td{text-align:left;vertical-align:top;padding:2px 12px 2px 0;overflow-wrap:normal;word-break:normal}"
           "th{font-weight:600}td.whole{white-space:nowrap}"
           ".key svg{display:inline-block;width:24px;height:14px;margin:0 4px 0 12px;vertical-align:middle}"
           "</style></head><body>";
}

std::string figureRow(std::string_view name, std::string_view key, std::string_view value) {
    // Short enough for one line on any screen: kept whole, as "3000 of 3000".
    constexpr std::size_t wholeMost = 24;
    return "<tr><th>" + htmlEscaped(name) + "</th><td" + (value.size() <= wholeMost ? " class=\"whole\"" : "") +
           " data-" + std::string{key} + "=\"" + htmlEscaped(value) + "\">" + htmlBreakable(value) + "</td></tr>";
}

std::string verdict(std::string_view kind, std::string_view words) {
    return "<p class=\"verdict\" data-verdict=\"" + htmlEscaped(kind) + "\">" + htmlBreakable(words) + "</p>";
}

std::string glanceTable(std::string_view rows) { return "<table class=\"glance\">" + std::string{rows} + "</table>"; }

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

bool isBand(const ChartMark& mark) { return mark.xEnd || mark.cssClass == "pause"; }

// Where a mark's line runs: late states and jumps as ticks in a row above
// the plot, differing commands as triangles in a row above that, the rest
// across the plot.
struct MarkRow {
    double top, bottom;
};
MarkRow rowOf(std::string_view cssClass) {
    if (cssClass == "differs") return {differsRowTop, differsRowTop + rowHeight};
    if (cssClass == "late" || cssClass == "jumped") return {lateRowTop, lateRowTop + rowHeight};
    return {plotTop, plotBottom};
}

// A band's left edge and width: as wide as the states it stands for, and a
// band of one state still shows.
std::pair<double, double> bandSpan(const LogScale& scale, const ChartMark& mark) {
    const double from = scale.x(mark.x);
    const double width = std::max(scale.x(mark.xEnd.value_or(mark.x)) - from, 0.0);
    const double shown = std::max(width, 1.5);
    return {from - (shown - width) / 2, shown};
}

// One mark as an element of its own, its label on hover.
std::string markElement(const LogScale& scale, const ChartMark& mark) {
    const std::string cssClass = htmlEscaped(mark.cssClass);
    const std::string title = "<title>" + htmlEscaped(mark.label) + "</title>";
    if (isBand(mark)) {
        const auto [from, width] = bandSpan(scale, mark);
        return formatted("<rect class=\"%s\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\">", cssClass.c_str(),
                         from, plotTop, width, plotBottom - plotTop) +
               title + "</rect>";
    }
    const MarkRow row = rowOf(mark.cssClass);
    const double x = scale.x(mark.x);
    if (mark.cssClass == "differs") {
        return formatted("<path class=\"differs\" d=\"M%.1f %.0fh10l-5 %.0fz\">", x - 5, row.top, rowHeight) + title +
               "</path>";
    }
    return formatted("<line class=\"%s\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\">", cssClass.c_str(), x, x,
                     row.top, row.bottom) +
           title + "</line>";
}

// The same mark as a piece of its kind's one path.
std::string markPathPiece(const LogScale& scale, const ChartMark& mark) {
    if (isBand(mark)) {
        const auto [from, width] = bandSpan(scale, mark);
        return formatted("M%.1f %.0fh%.1fv%.0fh%.1fz", from, plotTop, width, plotBottom - plotTop, -width);
    }
    const MarkRow row = rowOf(mark.cssClass);
    const double x = scale.x(mark.x);
    if (mark.cssClass == "differs") return formatted("M%.1f %.0fh10l-5 %.0fz", x - 5, row.top, rowHeight);
    return formatted("M%.1f %.0fV%.0f", x, row.top, row.bottom);
}

// The marks of one kind: the first marksOneByOne each an element with its
// label, the rest one path.
std::string marksOfKind(const LogScale& scale, std::span<const ChartMark> marks, const std::string& cssClass) {
    std::string svg, rest;
    std::size_t count = 0, more = 0;
    for (const ChartMark& mark : marks) {
        if (mark.cssClass != cssClass) continue;
        if (count++ < marksOneByOne) {
            svg += markElement(scale, mark);
        } else {
            rest += markPathPiece(scale, mark);
            ++more;
        }
    }
    if (more > 0) {
        svg += "<path class=\"" + htmlEscaped(cssClass) + "\" d=\"" + rest +
               formatted("\"><title>%zu more marks of this kind, each listed under the chart</title></path>", more);
    }
    return svg;
}

// The crash named where it is drawn, at the top of the plot, beside its line.
std::string crashName(const LogScale& scale, const ChartMark& mark) {
    const std::string name = mark.x >= 0 ? formatted("crash, state %.0f", mark.x) : std::string{"crash"};
    const double x = scale.x(mark.x);
    const double y = plotTop + ascentMost * nameType;
    const bool right = x + 6 + widthMost(name, nameType) <= chartWidth - room;
    return formatted("<text class=\"mark-name\" style=\"text-anchor:%s\" x=\"%.1f\" y=\"%.1f\">",
                     right ? "start" : "end", right ? x + 6 : x - 6, y) +
           htmlEscaped(name) + "</text>";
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

// A tick of the x axis with its labels: where it stands, how its labels are
// anchored, and the widest of them.
struct XTick {
    double at, x;
    std::string label, time;
    double widest;
};

// The x axis's ticks at the states given, each with its state and, when
// given, the time of the first point at or past it.
std::vector<XTick> ticksAt(const LogScale& scale, const TimeChart& chart, const std::vector<double>& states) {
    const bool timed = !chart.happenedAt.empty() && chart.happenedAt.size() == chart.xs.size();
    std::vector<XTick> ticks;
    for (const double at : states) {
        XTick tick{at, scale.x(at), {}, {}, 0};
        // Whole states where there are enough of them to count in, never "1e+07".
        tick.label = chart.xMax >= 8 ? formatted("%.0f", std::round(at)) : formatted("%.2g", at);
        if (timed) {
            const auto first = std::ranges::lower_bound(chart.xs, at);
            if (first != chart.xs.end()) {
                const std::int64_t happened = chart.happenedAt[static_cast<std::size_t>(first - chart.xs.begin())];
                tick.time = axisTime(realMicrosecondsIn(std::chrono::nanoseconds{happened}));
            }
        }
        tick.widest = std::max(widthMost(tick.label, axisType), widthMost(tick.time, axisType));
        ticks.push_back(std::move(tick));
    }
    return ticks;
}

// Where a tick's labels reach, anchored so that the first and the last stay
// inside the chart.
std::pair<double, double> reachOf(const XTick& tick, bool first, bool last) {
    if (first) return {tick.x, tick.x + tick.widest};
    if (last) return {tick.x - tick.widest, tick.x};
    return {tick.x - tick.widest / 2, tick.x + tick.widest / 2};
}

bool labelsApart(const std::vector<XTick>& ticks) {
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        const double leftEnds = reachOf(ticks[i - 1], i == 1, false).second;
        const double rightStarts = reachOf(ticks[i], false, i + 1 == ticks.size()).first;
        if (rightStarts - leftEnds < labelGap) return false;
    }
    return true;
}

// The states the x axis marks: 0, round steps (1, 2, 2.5 or 5 times a
// power of ten) as close as their labels allow, and the last state, a step
// too close to it left out.
std::vector<XTick> xTicks(const LogScale& scale, const TimeChart& chart) {
    if (chart.xMax >= 8) {
        const auto lowest = static_cast<int>(std::floor(std::log10(chart.xMax / 4)));
        for (int exponent = lowest; exponent <= lowest + 2; ++exponent) {
            for (const double factor : {1.0, 2.0, 2.5, 5.0}) {
                const double step = std::pow(10.0, exponent) * factor;
                if (step < chart.xMax / 4 || step >= chart.xMax) continue;
                std::vector<double> states;
                for (int multiple = 0; multiple * step < chart.xMax; ++multiple) states.push_back(multiple * step);
                states.push_back(chart.xMax);
                std::vector<XTick> ticks = ticksAt(scale, chart, states);
                if (!labelsApart(ticks) && ticks.size() > 2) {
                    ticks.erase(ticks.end() - 2);  // the step next to the last state
                }
                if (labelsApart(ticks)) return ticks;
            }
        }
        return ticksAt(scale, chart, {0, chart.xMax});
    }
    for (int parts = 4; parts > 1; --parts) {
        std::vector<double> states;
        for (int part = 0; part <= parts; ++part) states.push_back(chart.xMax * part / parts);
        std::vector<XTick> ticks = ticksAt(scale, chart, states);
        if (labelsApart(ticks)) return ticks;
    }
    return ticksAt(scale, chart, {0, chart.xMax});
}

// The x axis: ticks at round states, always one at the last; under each,
// when given, the time the first point at or past it happened.
std::string xAxis(const LogScale& scale, const TimeChart& chart) {
    const std::vector<XTick> ticks = xTicks(scale, chart);
    std::string svg;
    bool timed = false;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const XTick& tick = ticks[i];
        const char* anchor = i == 0 ? "start" : i + 1 == ticks.size() ? "end" : "middle";
        svg += formatted("<line class=\"tick\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\"/>", tick.x, tick.x,
                         plotBottom, plotBottom + tickLength);
        svg += formatted("<text class=\"axis\" style=\"text-anchor:%s\" x=\"%.1f\" y=\"%.1f\">", anchor, tick.x,
                         stateBaseline) +
               tick.label + "</text>";
        if (tick.time.empty()) continue;
        timed = true;
        svg += formatted("<text class=\"axis time\" style=\"text-anchor:%s\" x=\"%.1f\" y=\"%.1f\">", anchor, tick.x,
                         happenedBaseline) +
               tick.time + "</text>";
    }
    const std::string name =
        timed ? std::string{chart.xName} + " (under it, the time since the start)" : std::string{chart.xName};
    return svg +
           formatted("<text class=\"name\" style=\"text-anchor:middle\" x=\"%.0f\" y=\"%.1f\">", chartWidth / 2,
                     xNameBaseline) +
           htmlEscaped(name) + "</text>";
}

// A line across the plot at a time, from x1 to x2, named at its right end
// ("budget 500 us") and on hover ("the budget, 500 us"): above the line, or
// below it when another's name stands there.
std::string acrossLine(const LogScale& scale, std::string_view name, double microseconds, double x1, double x2,
                       std::vector<double>& namesAt) {
    const double y = scale.y(microseconds);
    const std::string time = axisTime(microseconds);
    const std::string label = std::string{name} + " " + time;
    double baseline = y - 6;
    const auto crowded = [&](double at) {
        return std::ranges::any_of(namesAt, [&](double other) { return std::abs(other - at) < labelHeight; });
    };
    if (crowded(baseline) || baseline - ascentMost * nameType < plotTop) baseline = y + 4 + ascentMost * nameType;
    if (crowded(baseline)) baseline = y - 6;  // no room either way: the hover title still says it
    namesAt.push_back(baseline);
    const double width = widthMost(label, nameType);
    const bool endAnchored = x2 - 4 - width >= room;
    return formatted("<line class=\"%s\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"><title>the ",
                     std::string{name}.c_str(), x1, x2, y, y) +
           htmlEscaped(name) + ", " + time + "</title></line>" +
           formatted("<text class=\"line-name\" style=\"text-anchor:%s\" x=\"%.1f\" y=\"%.1f\">",
                     endAnchored ? "end" : "start", endAnchored ? x2 - 4 : x1 + 4, baseline) +
           htmlEscaped(label) + "</text>";
}

// Each point as it is, up to pointsDrawnMost, as dots of one path; past
// that, each pixel column of the plot as the median (a dot) and the p99 (a
// dash) of the points that fall in it, and its maximum as a cross of its
// own, three paths in all, so that the chart's size does not grow with the
// match. The quantiles are those every figure uses.
std::string points(const LogScale& scale, const TimeChart& chart) {
    const std::size_t count = std::min(chart.xs.size(), chart.nanoseconds.size());
    const auto yOf = [&](std::int64_t nanoseconds) {
        return scale.y(realMicrosecondsIn(std::chrono::nanoseconds{nanoseconds}));
    };
    if (count <= pointsDrawnMost) {
        std::string d;
        for (std::size_t i = 0; i < count; ++i) {
            d += formatted("M%.1f %.1fh0", scale.x(chart.xs[i]), yOf(chart.nanoseconds[i]));
        }
        return count == 0 ? std::string{} : "<path class=\"points\" d=\"" + d + "\"/>";
    }
    const auto columns = static_cast<std::size_t>(plotWidth);
    std::vector<std::vector<std::int64_t>> inColumn(columns);
    for (std::size_t i = 0; i < count; ++i) {
        const double offset = std::clamp(scale.x(chart.xs[i]) - plotLeft, 0.0, static_cast<double>(columns - 1));
        inColumn[static_cast<std::size_t>(offset)].push_back(chart.nanoseconds[i]);
    }
    std::string most, p99, median;
    for (std::size_t column = 0; column < columns; ++column) {
        std::vector<std::int64_t>& times = inColumn[column];
        if (times.empty()) continue;
        std::ranges::sort(times);
        const double x = plotLeft + static_cast<double>(column) + 0.5;
        const std::span<const std::int64_t> sorted{times};
        const double p99Y = yOf(quantileOfSorted(sorted, 0.99));
        median += formatted("M%.1f %.1fh0", x, yOf(quantileOfSorted(sorted, 0.5)));
        p99 += formatted("M%.1f %.1fh1.6", x - 0.8, p99Y);
        // Only a maximum that stands apart from the p99 is marked.
        if (const double mostY = yOf(times.back()); p99Y - mostY >= 3) {
            most += formatted("M%.1f %.1fl3 3m0 -3l-3 3", x - 1.5, mostY - 1.5);
        }
    }
    const std::string note = formatted(
        "%zu points, drawn as %zu columns: in each, the median (dot) and the p99 (dash), and the maximum (cross) "
        "where it stands apart",
        count, columns);
    return "<g><title>" + note + "</title>" + (most.empty() ? "" : "<path class=\"column-max\" d=\"" + most + "\"/>") +
           "<path class=\"column-p99\" d=\"" + p99 + "\"/><path class=\"column-median\" d=\"" + median + "\"/></g>";
}

// A mark of the key, drawn in small as the chart draws it, in the same
// class, so that its colour and its dash are the chart's own.
std::string swatch(std::string_view mark) {
    std::string shape;
    const std::string cssClass = htmlEscaped(mark);
    if (mark == "points") {
        shape = "<path class=\"points\" d=\"M5 10h0M12 4h0M19 8h0\"/>";
    } else if (mark == "column-median") {
        shape = "<path class=\"column-median\" d=\"M12 7h0\"/>";
    } else if (mark == "column-p99") {
        shape = "<path class=\"column-p99\" d=\"M7 7h10\"/>";
    } else if (mark == "column-max") {
        shape = "<path class=\"column-max\" d=\"M8 3l8 8m0 -8l-8 8\"/>";
    } else if (mark == "pause" || mark == "never-seen") {
        shape = "<rect class=\"" + cssClass + "\" x=\"5\" y=\"1\" width=\"14\" height=\"12\"/>";
    } else if (mark == "violation" || mark == "crash") {
        shape = "<line class=\"" + cssClass + "\" x1=\"12\" x2=\"12\" y1=\"0\" y2=\"14\"/>";
    } else if (mark == "late" || mark == "jumped") {
        shape = "<line class=\"" + cssClass + "\" x1=\"12\" x2=\"12\" y1=\"3\" y2=\"11\"/>";
    } else if (mark == "differs") {
        shape = "<path class=\"differs\" d=\"M7 3h10l-5 8z\"/>";
    } else {  // a line across: the median, the budget, the pace
        shape = "<line class=\"" + cssClass + "\" x1=\"0\" x2=\"24\" y1=\"7\" y2=\"7\"/>";
    }
    return "<svg viewBox=\"0 0 24 14\" aria-hidden=\"true\" data-mark=\"" + cssClass + "\">" + shape + "</svg>";
}

}  // namespace

std::string chartKey(std::span<const KeyItem> items) {
    std::string key = "<p class=\"key\">";
    for (const KeyItem& item : items) {
        if (!item.present) continue;
        key += "<span>" + swatch(item.mark) + htmlEscaped(item.words) + "</span> ";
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
    const std::size_t count = std::min(chart.xs.size(), nanoseconds.size());
    const bool columned = count > pointsDrawnMost;
    std::vector<KeyItem> key;
    for (const KeyItem& item : chart.key) {
        if (item.mark != "points" || !columned) {
            key.push_back(item);
            continue;
        }
        key.push_back({item.present, "column-median", "the median of a column of commands"});
        key.push_back({item.present, "column-p99", "its p99"});
        key.push_back({item.present, "column-max", "its maximum, where it stands apart"});
    }
    const double slowest =
        nanoseconds.empty() ? 0 : realMicrosecondsIn(std::chrono::nanoseconds{std::ranges::max(nanoseconds)});
    const LogScale scale{chart.xMax, 1.0,
                         std::max({slowest * 1.2, chart.budgetMicroseconds * 1.2, chart.paceMicroseconds * 1.2, 10.0})};
    std::string svg = formatted("<svg class=\"chart\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-label=\"", chartWidth,
                                chartHeight) +
                      htmlEscaped(chart.ariaLabel) + "\">";
    // Bands first, so that the lines and the points stand over them.
    for (const char* cssClass : {"never-seen", "pause"}) svg += marksOfKind(scale, chart.marks, cssClass);
    for (const char* cssClass : {"violation", "late", "jumped", "differs", "crash"}) {
        svg += marksOfKind(scale, chart.marks, cssClass);
    }
    svg += points(scale, chart);
    // Said under the chart too, where a finger and a small screen can read it.
    const std::string caption =
        columned ? formatted(
                       "<p class=\"caption\">%zu points, drawn as %.0f columns: in each, the median (dot) and the "
                       "p99 (dash), and the maximum (cross) where it stands apart.</p>",
                       count, plotWidth)
                 : std::string{};
    // The median (over the states drawn), the budget and the pace over the
    // points, so that no cloud hides them.
    std::vector<double> namesAt;
    if (count > 0) {
        const std::vector<std::int64_t> times(nanoseconds.begin(), nanoseconds.begin() + static_cast<long>(count));
        const double median = realMicrosecondsIn(std::chrono::nanoseconds{quantileOf(times, 0.5)});
        const auto [first, last] = std::ranges::minmax(chart.xs.first(count));
        svg +=
            acrossLine(scale, "median", median, scale.x(first), std::max(scale.x(last), scale.x(first) + 2), namesAt);
    }
    if (chart.budgetMicroseconds > 0) {
        svg += acrossLine(scale, "budget", chart.budgetMicroseconds, plotLeft, plotLeft + plotWidth, namesAt);
    }
    if (chart.paceMicroseconds > 0) {
        svg += acrossLine(scale, "pace", chart.paceMicroseconds, plotLeft, plotLeft + plotWidth, namesAt);
    }
    for (const ChartMark& mark : chart.marks) {
        if (mark.cssClass == "crash") svg += crashName(scale, mark);
    }
    // A label for each decade that keeps clear of the one below it.
    double lastLabelY = std::numeric_limits<double>::infinity();
    for (int decade = 0; std::pow(10.0, decade) <= scale.highest; ++decade) {
        const double tick = std::pow(10.0, decade);
        const double y = scale.y(tick);
        if (lastLabelY - y < labelHeight) continue;
        lastLabelY = y;
        svg += timeLabel(y + 0.35 * axisType, axisTime(tick));
    }
    // The top of the axis, so that the slowest point can be read off too,
    // unless it would sit on the last tick's label.
    if (lastLabelY - plotTop >= labelHeight) svg += timeLabel(plotTop + 0.35 * axisType, axisTime(scale.highest));
    svg += xAxis(scale, chart);
    svg += formatted("<text class=\"name\" x=\"%.0f\" y=\"%.1f\">time (log scale)</text>", room, timeNameBaseline);
    // The key under the chart, so that on a phone the chart comes first.
    return svg + "</svg>" + (key.empty() ? std::string{} : chartKey(key)) + caption;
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
    // Heights on a logarithmic scale, so that the tail's few stay visible beside the thousands.
    const auto heightOf = [&](double count) {
        return most > 0 ? barHeightMost * std::log1p(count) / std::log1p(static_cast<double>(most)) : 0;
    };
    std::string svg = formatted("<svg class=\"chart\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-label=\"", chartWidth,
                                histogramHeight) +
                      htmlEscaped(ariaLabel) + "\">";
    // The count axis: 0 and each power of ten up to the most, each label
    // clear of the one below it.
    double lastLabelY = std::numeric_limits<double>::infinity();
    for (std::int64_t count = 0; count <= most; count = count == 0 ? 1 : count * 10) {
        const double y = barsBottom - heightOf(static_cast<double>(count));
        if (lastLabelY - y < labelHeight) continue;
        lastLabelY = y;
        svg += formatted("<line class=\"tick\" x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\"/>",
                         plotLeft - tickLength, plotLeft, y, y) +
               formatted("<text class=\"axis\" x=\"%.0f\" y=\"%.1f\">%" PRId64 "</text>", plotLeft - tickGap - 2,
                         y + 0.35 * axisType, count);
    }
    // A time under every bucket whose label keeps clear of the last one's.
    double lastLabelEnd = 0;
    for (std::size_t bucket = 0; bucket < counts.size(); ++bucket) {
        const double height = heightOf(static_cast<double>(counts[bucket]));
        const double x = plotLeft + static_cast<double>(bucket) * barWidth;
        svg += formatted(
            "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"><title>%.0f to %.0f us: "
            "%" PRId64 "</title></rect>",
            x, barsBottom - height, barWidth - 2, height, std::exp2(bucket), std::exp2(bucket + 1), counts[bucket]);
        // The count written on its bar where it fits the bar's width; the axis and the hover title say it besides.
        const std::string count = std::to_string(counts[bucket]);
        if (counts[bucket] > 0 && widthMost(count, axisType) <= barWidth - 2) {
            svg += formatted("<text class=\"count\" x=\"%.1f\" y=\"%.1f\">", x + barWidth / 2 - 1,
                             barsBottom - countGap - height) +
                   count + "</text>";
        }
        // The first starts at the plot's edge, clear of the count axis beside it.
        const std::string time = axisTime(std::exp2(bucket));
        const double width = widthMost(time, axisType);
        const double from = bucket == 0 ? x : x - width / 2;
        if (from >= lastLabelEnd + labelGap && from + width <= chartWidth - room) {
            svg += formatted("<line class=\"tick\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\"/>", x, x, barsBottom,
                             barsBottom + tickLength) +
                   formatted("<text class=\"axis\" style=\"text-anchor:%s\" x=\"%.1f\" y=\"%.1f\">",
                             bucket == 0 ? "start" : "middle", x, bucketBaseline) +
                   time + "</text>";
            lastLabelEnd = from + width;
        }
    }
    // The reading of the bars goes under the chart, where it wraps on a narrow screen.
    svg += formatted("<text class=\"name\" x=\"%.0f\" y=\"%.1f\">time</text>", plotLeft, histogramNameBaseline);
    return svg +
           "</svg><p class=\"caption\">Each bar is twice as wide as the one before and starts at the time under it; "
           "the axis at the left counts the times in a bar, on a log scale.</p>";
}

}  // namespace qk
