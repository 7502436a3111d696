// --report: one page that shows a match at a glance. It is self-contained:
// inline SVG and CSS, no script, nothing fetched. The figures it prints are
// the ones the JSON summary gives, so the two can be checked against each
// other (each also sits in a data- attribute).
#include <algorithm>
#include <iterator>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "match/formatting.h"
#include "match/outputs.h"
#include "protocol/unicode.h"

namespace qk {
namespace {

constexpr double chartWidth = 960;
constexpr double chartHeight = 300;
constexpr double margin = 50;

std::string escaped(std::string_view text) {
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

// Latency on a logarithmic scale, so that the usual microseconds and the
// rare long stall both show.
struct Scale {
    double states, lowest, highest;
    double x(double state) const { return margin + state / std::max(states, 1.0) * (chartWidth - 2 * margin); }
    double y(double microseconds) const {
        const double position = (std::log10(std::max(microseconds, lowest)) - std::log10(lowest)) /
                                (std::log10(highest) - std::log10(lowest));
        return chartHeight - margin - position * (chartHeight - 2 * margin);
    }
};

std::string latencyChart(const MatchOptions& options, const MatchReport& report) {
    const double highest = static_cast<double>(std::ranges::max(report.commandLatencies)) / 1e3 * 1.2;
    const Scale scale{static_cast<double>(options.states), 1.0, std::max(highest, 10.0)};
    std::string svg = formatted("<svg viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-label=\"command latency by state\">",
                                chartWidth, chartHeight);
    for (const PauseReaction& pause : report.pauses) {
        const double x = scale.x(static_cast<double>(pause.state));
        std::string label = formatted("pause at state %" PRId64, pause.state);
        if (pause.stoppedNanoseconds) label += formatted(": stopped %.3f ms", *pause.stoppedNanoseconds / 1e6);
        if (pause.resumedNanoseconds) label += formatted(", resumed %.3f ms", *pause.resumedNanoseconds / 1e6);
        if (!pause.stoppedNanoseconds) label += ": never took hold";
        svg += formatted(
            "<rect class=\"pause\" x=\"%.1f\" y=\"%.0f\" width=\"6\" height=\"%.0f\"><title>%s</title></rect>", x - 3,
            margin, chartHeight - 2 * margin, escaped(label).c_str());
    }
    for (std::size_t i = 0; i < report.commandLatencies.size(); ++i) {
        svg += formatted("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"1.2\"/>",
                         scale.x(static_cast<double>(report.commandLatencyStates[i])),
                         scale.y(static_cast<double>(report.commandLatencies[i]) / 1e3));
    }
    for (const std::int64_t state : report.lateStates) {
        svg +=
            formatted("<line class=\"late\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\"/>",
                      scale.x(static_cast<double>(state)), scale.x(static_cast<double>(state)), margin - 8, margin - 2);
    }
    for (const Violation& violation : report.violations) {
        const double x = scale.x(static_cast<double>(std::max<std::int64_t>(violation.state, 0)));
        svg += formatted(
            "<line class=\"violation\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\"><title>%s</title></line>", x, x,
            margin, chartHeight - margin, escaped(violation.what).c_str());
    }
    for (double tick = 1; tick <= scale.highest; tick *= 10) {
        svg +=
            formatted("<text class=\"axis\" x=\"%.0f\" y=\"%.1f\">%g us</text>", margin - 6, scale.y(tick) + 4, tick);
    }
    svg += formatted("<text class=\"axis\" x=\"%.0f\" y=\"%.0f\">state 0</text>", margin, chartHeight - margin + 18);
    svg += formatted("<text class=\"axis\" x=\"%.0f\" y=\"%.0f\">state %d</text>", chartWidth - margin,
                     chartHeight - margin + 18, options.states);
    return svg + "</svg>";
}

std::string histogram(const MatchReport& report) {
    // Buckets a power of two wide, in microseconds.
    std::vector<std::int64_t> counts(24, 0);
    for (const std::int64_t nanoseconds : report.commandLatencies) {
        const double microseconds = std::max(static_cast<double>(nanoseconds) / 1e3, 1.0);
        const auto bucket = std::min<std::size_t>(static_cast<std::size_t>(std::log2(microseconds)), counts.size() - 1);
        ++counts[bucket];
    }
    // Up to two empty buckets past the slowest command, not the whole range.
    const auto lastUsed = static_cast<std::size_t>(std::distance(
        counts.begin(), std::find_if(counts.rbegin(), counts.rend(), [](std::int64_t n) { return n > 0; }).base()));
    counts.resize(std::min(counts.size(), std::max<std::size_t>(lastUsed + 2, 8)));
    const std::int64_t most = std::ranges::max(counts);
    const double barWidth = (chartWidth - 2 * margin) / static_cast<double>(counts.size());
    std::string svg =
        formatted("<svg viewBox=\"0 0 %.0f 220\" role=\"img\" aria-label=\"latency histogram\">", chartWidth);
    for (std::size_t bucket = 0; bucket < counts.size(); ++bucket) {
        const double height = most > 0 ? 150.0 * static_cast<double>(counts[bucket]) / static_cast<double>(most) : 0;
        const double x = margin + static_cast<double>(bucket) * barWidth;
        svg += formatted(
            "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"><title>%.0f to %.0f us: "
            "%" PRId64 "</title></rect>",
            x, 170 - height, barWidth - 2, height, std::exp2(bucket), std::exp2(bucket + 1), counts[bucket]);
        if (bucket % 3 == 0) {
            svg += formatted("<text class=\"axis\" x=\"%.1f\" y=\"190\">%.0f us</text>", x, std::exp2(bucket));
        }
    }
    return svg + "</svg>";
}

std::string figures(const MatchOptions& options, const MatchReport& report) {
    std::string rows;
    const auto row = [&rows](const char* name, const char* key, const std::string& value) {
        rows += formatted("<tr><th>%s</th><td data-%s=\"%s\">%s</td></tr>", name, key, value.c_str(), value.c_str());
    };
    row("states served", "states-served",
        std::to_string(report.statesServed) + " of " + std::to_string(options.states));
    row("commands", "commands", std::to_string(report.commands));
    if (const auto latency = spreadOf(report.commandLatencies, 1e3)) {
        row("latency median, us", "median-us", formatted("%.1f", latency->median));
        row("latency p99, us", "p99-us", formatted("%.1f", latency->p99));
        row("latency max, us", "max-us", formatted("%.1f", latency->max));
    }
    row("pauses", "pauses", std::to_string(report.pauses.size()));
    if (options.statesPerSecond > 0) row("late commands", "late", std::to_string(report.late.count));
    row("violations", "violations", std::to_string(report.violations.size()));
    return "<table>" + rows + "</table>";
}

}  // namespace

std::string htmlReport(const MatchOptions& options, const MatchReport& report) {
    std::string page =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>qk-match report</title><style>"
        "body{font:15px/1.4 sans-serif;margin:24px auto;max-width:1000px;color:#222}"
        "svg{width:100%;height:auto;background:#fafafa;border:1px solid #ddd;margin-bottom:16px}"
        "circle{fill:#1f6fb2}.pause{fill:#f3c24d;opacity:.5}.violation{stroke:#c0392b;stroke-width:2}"
        ".late{stroke:#e67e22;stroke-width:2}.bar{fill:#1f6fb2}.axis{font-size:11px;fill:#555;text-anchor:end}"
        "table{border-collapse:collapse}th,td{text-align:left;padding:2px 12px 2px 0}"
        ".key span{display:inline-block;width:12px;height:12px;margin:0 4px 0 12px;vertical-align:middle}"
        "</style></head><body>";
    page += "<h1>Match of team " + escaped(utf16ToDisplayText(report.registration.teamName)) + "</h1>";
    if (!report.failure.empty())
        return page + "<p>No match was played: " + escaped(report.failure) + "</p></body></html>";
    page += figures(options, report);
    if (!report.commandLatencies.empty()) {
        page +=
            "<h2>Command latency by state</h2><p class=\"key\">"
            "<span style=\"background:#1f6fb2\"></span>a command, from its snapshot sent to it back"
            "<span style=\"background:#f3c24d\"></span>a pause"
            "<span style=\"background:#c0392b\"></span>a violation"
            "<span style=\"background:#e67e22\"></span>a late command</p>";
        page += latencyChart(options, report);
        page += "<h2>How the latencies spread</h2>" + histogram(report);
    }
    if (!report.violations.empty()) {
        page += "<h2>Violations</h2><ul>";
        for (const Violation& violation : report.violations) {
            page += formatted("<li>state %" PRId64 ": ", violation.state) + escaped(violation.what) + "</li>";
        }
        page += "</ul>";
    }
    return page + "</body></html>\n";
}

}  // namespace qk
