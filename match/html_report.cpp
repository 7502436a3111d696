// --report: one page that shows a match at a glance. It is self-contained:
// inline SVG and CSS, no script, nothing fetched. The figures it prints are
// the ones the JSON summary gives, so the two can be checked against each
// other (each also sits in a data- attribute).
#include <algorithm>
#include <cinttypes>

#include "match/formatting.h"
#include "match/html_page.h"
#include "match/outputs.h"
#include "protocol/unicode.h"

namespace qk {
namespace {

std::vector<ChartMark> marksOf(const MatchReport& report) {
    std::vector<ChartMark> marks;
    for (const PauseReaction& pause : report.pauses) {
        std::string label = formatted("pause at state %" PRId64, pause.state);
        if (pause.stoppedNanoseconds) label += formatted(": stopped %.3f ms", *pause.stoppedNanoseconds / 1e6);
        if (pause.resumedNanoseconds) label += formatted(", resumed %.3f ms", *pause.resumedNanoseconds / 1e6);
        if (!pause.stoppedNanoseconds) label += ": never took hold";
        marks.push_back({static_cast<double>(pause.state), "pause", label});
    }
    for (const std::int64_t state : report.lateStates) {
        marks.push_back({static_cast<double>(state), "late", formatted("late command at state %" PRId64, state)});
    }
    for (const Violation& violation : report.violations) {
        marks.push_back({static_cast<double>(std::max<std::int64_t>(violation.state, 0)), "violation", violation.what});
    }
    return marks;
}

std::string figures(const MatchOptions& options, const MatchReport& report) {
    std::string rows;
    rows += figureRow("states served", "states-served",
                      std::to_string(report.statesServed) + " of " + std::to_string(options.states));
    rows += figureRow("commands", "commands", std::to_string(report.commands));
    if (const auto latency = spreadOf(report.commandLatencies, 1e3)) {
        rows += figureRow("latency median, us", "median-us", formatted("%.1f", latency->median));
        rows += figureRow("latency p99, us", "p99-us", formatted("%.1f", latency->p99));
        rows += figureRow("latency max, us", "max-us", formatted("%.1f", latency->max));
    }
    rows += figureRow("pauses", "pauses", std::to_string(report.pauses.size()));
    if (options.statesPerSecond > 0) rows += figureRow("late commands", "late", std::to_string(report.late.count));
    rows += figureRow("violations", "violations", std::to_string(report.violations.size()));
    return "<table>" + rows + "</table>";
}

}  // namespace

std::string htmlReport(const MatchOptions& options, const MatchReport& report) {
    std::string page = pageStart("qk-match report");
    page += "<h1>Match of team " + htmlEscaped(utf16ToDisplayText(report.registration.teamName)) + "</h1>";
    if (!report.failure.empty()) {
        return page + "<p>No match was played: " + htmlEscaped(report.failure) + "</p></body></html>";
    }
    page += figures(options, report);
    if (!report.commandLatencies.empty()) {
        page +=
            "<h2>Command latency by state</h2><p class=\"key\">"
            "<span style=\"background:#1f6fb2\"></span>a command, from its snapshot sent to it back"
            "<span style=\"background:#f3c24d\"></span>a pause"
            "<span style=\"background:#c0392b\"></span>a violation"
            "<span style=\"background:#e67e22\"></span>a late command</p>";
        std::vector<double> states;
        for (const std::int64_t state : report.commandLatencyStates) states.push_back(static_cast<double>(state));
        const std::vector<ChartMark> marks = marksOf(report);
        page += timeChart("command latency by state", "state", options.states, states, report.commandLatencies, marks);
        page += "<h2>How the latencies spread</h2>" + timeHistogram("latency histogram", report.commandLatencies);
    }
    if (!report.violations.empty()) {
        page += "<h2>Violations</h2><ul>";
        for (const Violation& violation : report.violations) {
            page += formatted("<li>state %" PRId64 ": ", violation.state) + htmlEscaped(violation.what) + "</li>";
        }
        page += "</ul>";
    }
    return page + "</body></html>\n";
}

}  // namespace qk
