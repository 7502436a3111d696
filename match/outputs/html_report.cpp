// --report: one page that shows a match at a glance. It is self-contained:
// inline SVG and CSS, no script, nothing fetched. The figures it prints are
// the ones the JSON summary gives, so the two can be checked against each
// other (each also sits in a data- attribute).
#include <algorithm>
#include <cinttypes>

#include "match/figures/figures.h"
#include "match/outputs/html_page.h"
#include "match/outputs/outputs.h"
#include "text/unicode.h"

namespace qk {
namespace {

std::vector<ChartMark> marksOf(const MatchReport& report) {
    std::vector<ChartMark> marks;
    for (std::size_t i = 0; i < report.neverSeenRuns.size() && i < marksDrawnMost; ++i) {
        marks.push_back(neverSeenBand(report.neverSeenRuns[i].first, report.neverSeenRuns[i].last));
    }
    for (const PauseReaction& pause : report.pauses) {
        std::string label = formatted("pause at state %" PRId32, pause.state);
        if (pause.heldNanoseconds)
            label += formatted(", %.3f ms from 'S' to 'R'",
                               realMillisecondsIn(std::chrono::nanoseconds{*pause.heldNanoseconds}));
        if (pause.stoppedNanoseconds)
            label +=
                formatted(": stopped %.3f ms", realMillisecondsIn(std::chrono::nanoseconds{*pause.stoppedNanoseconds}));
        if (pause.resumedNanoseconds)
            label +=
                formatted(", resumed %.3f ms", realMillisecondsIn(std::chrono::nanoseconds{*pause.resumedNanoseconds}));
        if (pause.quietFromLetter) label += ": held, quiet from 'S' on";
        if (!pause.tookHold()) label += ": never took hold";
        // The band runs to the first state after 'R': the states the schedule
        // passed while the client was held lie under it.
        marks.push_back({static_cast<double>(pause.state), "pause", label,
                         static_cast<double>(pause.resumedAtState.value_or(pause.state))});
    }
    for (std::size_t i = 0; i < report.lateStates.size() && i < marksDrawnMost; ++i) {
        const StateNumber state = report.lateStates[i];
        marks.push_back({static_cast<double>(state), "late", formatted("late command at state %" PRId32, state)});
    }
    for (const Violation& violation : report.violations) {
        marks.push_back({static_cast<double>(std::max<StateNumber>(violation.state, 0)), "violation", violation.what});
    }
    return marks;
}

std::string mebibytesFigure(std::optional<std::size_t> bytes) {
    return bytes ? formatted("%.2f", mebibytesOf(*bytes)) : "not measured";
}

std::string endOf(const MatchReport& report) {
    if (!report.clientEnd) return "not known";
    if (report.clientKilled) return "killed: it did not end when told";
    if (report.clientEnd->crashed) return "crashed: " + os::crashName(report.clientEnd->crashCode);
    return "exit status " + std::to_string(report.clientEnd->exitStatus);
}

// What was played: who registered, and the match's settings.
std::string settings(const MatchOptions& options, const MatchReport& report) {
    std::string rows;
    if (report.registered) rows += registrationRows(report.registration);
    rows += figureRow("seed", "seed", std::to_string(options.seed));
    rows += figureRow("pace", "pace",
                      options.statesPerSecond > 0
                          ? formatted("%g states a second", options.statesPerSecond)
                          : "a new state every " + std::to_string(options.requestsPerState) + " requests");
    std::string pauses = "none";
    if (options.pause) {
        pauses = formatted("at state %" PRId32, options.pauseAt >= 0 ? options.pauseAt : options.states / 2);
        if (options.pauseEvery > 0) pauses += formatted(", then every %d states", options.pauseEvery);
        pauses += formatted(", each held %d ms once the client is quiet", options.pauseMilliseconds);
    }
    rows += figureRow("pauses asked for", "pause-schedule", pauses);
    rows += figureRow("time-out, ms", "timeout-ms", std::to_string(options.session.timeoutMilliseconds));
    return "<h2>The match</h2><table>" + rows + "</table>";
}

std::string figures(const MatchOptions& options, const MatchReport& report) {
    std::string rows;
    rows += figureRow("states served", "states-served",
                      std::to_string(report.statesServed) + " of " + std::to_string(options.states));
    if (report.statesNeverSeen) {
        rows += figureRow("states never seen", "states-never-seen", std::to_string(*report.statesNeverSeen));
        if (report.statesPassedWhilePaused > 0) {
            rows += figureRow(
                "of those, passed while the client was held, whether the pause took hold or not "
                "(under the pause's band)",
                "states-passed-while-paused", std::to_string(report.statesPassedWhilePaused));
        }
        rows += notDrawnRow("runs of states never seen", "never-seen-runs-not-drawn",
                            static_cast<std::int64_t>(report.neverSeenRuns.size()),
                            std::min(report.neverSeenRuns.size(), marksDrawnMost));
    }
    rows += figureRow("commands", "commands", std::to_string(report.commands));
    if (report.commandsNotTimed > 0) {
        rows += figureRow(
            "commands not on the latency chart (a command whose snapshot went out as the client was being paused, "
            "its time holding the pause; or one for a counter already answered)",
            "commands-not-timed", std::to_string(report.commandsNotTimed));
    }
    if (const auto latency =
            spreadOf(columnOf(report.timedCommands, &TimedCommand::nanoseconds), nanosecondsInAMicrosecond)) {
        rows += figureRow("latency median, us", "median-us", formatted("%.1f", latency->median));
        rows += figureRow("latency p99, us", "p99-us", formatted("%.1f", latency->p99));
        rows += figureRow("latency max, us", "max-us", formatted("%.1f", latency->max));
    }
    if (options.budgetMicroseconds > 0) {
        rows += figureRow("budget, us", "budget-us", std::to_string(options.budgetMicroseconds));
        rows += figureRow("commands over the budget", "over-budget", std::to_string(report.overBudget.count));
    }
    rows += figureRow("pauses", "pauses", std::to_string(report.pauses.size()));
    if (report.pauseBeyondEnd) {
        rows += figureRow("pause set for a state the match never came to", "pause-beyond-end",
                          std::to_string(*report.pauseBeyondEnd));
    }
    if (options.statesPerSecond > 0) {
        rows += figureRow("late commands", "late", std::to_string(report.late.count));
        rows += notDrawnRow("late commands", "late-not-drawn", report.late.count,
                            std::min(report.lateStates.size(), marksDrawnMost));
    }
    rows += figureRow("client peak memory a tenth of the way in, MiB", "memory-early-mib",
                      mebibytesFigure(report.clientPeakMemoryEarly));
    rows += figureRow("client peak memory at the end, MiB", "memory-end-mib",
                      mebibytesFigure(report.clientPeakMemoryAtEnd));
    rows += figureRow("the client's end", "end", endOf(report));
    // Those kept in detail and those only counted, as the summary and the JSON count them.
    const std::int64_t violations = static_cast<std::int64_t>(report.violations.size()) + report.violationsNotKept;
    rows += figureRow("violations", "violations", std::to_string(violations));
    rows += notDrawnRow("violations", "violations-not-drawn", violations, report.violations.size());
    return "<h2>What happened</h2><table>" + rows + "</table>";
}

std::string pauseTable(const MatchReport& report) {
    if (report.pauses.empty()) return {};
    const auto ms = [](const std::optional<std::int64_t>& nanoseconds) {
        return nanoseconds ? formatted("%.3f", realMillisecondsIn(std::chrono::nanoseconds{*nanoseconds}))
                           : std::string{"never"};
    };
    std::string rows = "<tr><th>state</th><th>traffic stopped after 'S', ms</th><th>went on after 'R', ms</th></tr>";
    for (const PauseReaction& pause : report.pauses) {
        const std::string stopped =
            pause.quietFromLetter ? "not measured: quiet from 'S' on" : ms(pause.stoppedNanoseconds);
        rows += formatted("<tr><td>%" PRId32 "</td><td>%s</td><td>%s</td></tr>", pause.state, stopped.c_str(),
                          ms(pause.resumedNanoseconds).c_str());
    }
    return "<h2>Pauses</h2><table>" + rows + "</table>";
}

}  // namespace

std::string registrationRows(const Registration& team) {
    return figureRow("team", "team", quotedForDisplay(team.teamName)) +
           figureRow("heroes", "heroes",
                     quotedForDisplay(team.heroName1) + ", " + quotedForDisplay(team.heroName2) + ", " +
                         quotedForDisplay(team.heroName3)) +
           figureRow("user", "user", quotedForDisplay(team.userName)) +
           figureRow("passcode", "passcode-length", std::to_string(team.passcodeLength) + " characters (not shown)");
}

// The late commands and the states never seen, which the chart marks only
// with hover titles, and the commands over the budget, as lists.
std::string markLists(const MatchReport& report) {
    std::vector<std::string> late, neverSeen, overBudget;
    for (std::size_t i = 0; i < report.overBudgetStates.size() && i < statesListedMost; ++i) {
        overBudget.push_back(std::to_string(report.overBudgetStates[i]));
    }
    for (std::size_t i = 0; i < report.lateStates.size() && i < statesListedMost; ++i) {
        late.push_back(std::to_string(report.lateStates[i]));
    }
    for (std::size_t i = 0; i < report.neverSeenRuns.size() && i < statesListedMost; ++i) {
        neverSeen.push_back(runInWords(report.neverSeenRuns[i].first, report.neverSeenRuns[i].last));
    }
    return stateList("states whose command came late", late, static_cast<std::int64_t>(report.lateStates.size())) +
           stateList("runs of states never seen (those passed while held left out)", neverSeen,
                     static_cast<std::int64_t>(report.neverSeenRuns.size())) +
           stateList("states whose command was slower than the budget", overBudget, report.overBudget.count);
}

std::string htmlReport(const MatchOptions& options, const MatchReport& report) {
    std::string page = pageStart("qk-match report");
    page += "<h1>Match of team " + htmlEscaped(quotedForDisplay(report.registration.teamName)) + "</h1>";
    if (!report.failure.empty()) {
        return page + "<p>No match was played: " + htmlEscaped(report.failure) + "</p></body></html>";
    }
    if (report.interruption) {
        page += std::string{"<p class=\"interrupted\" data-interrupted-by=\""} + report.interruption->name +
                "\">Interrupted by " + report.interruption->name + " after " + std::to_string(report.statesServed) +
                " states: the client was killed, and the page shows the match up to there.</p>";
    }
    page += settings(options, report) + figures(options, report) + pauseTable(report);
    if (!report.timedCommands.empty()) {
        const std::vector<ChartMark> marks = marksOf(report);
        const KeyItem key[] = {
            {true, palette::point, "a command, from its snapshot sent to it back"},
            {true, palette::median, "the median"},
            {hasMark(marks, "pause"), palette::pause, "a pause, from 'S' to the first state after 'R'"},
            {hasMark(marks, "violation"), palette::violation, "a violation"},
            {hasMark(marks, "late"), palette::late, "a late command: it came after its state was replaced"},
            {hasMark(marks, "never-seen"), palette::neverSeen, "states never seen"},
            {options.budgetMicroseconds > 0, palette::budget, "the budget (dashed)"},
        };
        page += "<h2>Command latency by state</h2>" + chartKey(key);
        std::vector<double> states;
        for (const TimedCommand& command : report.timedCommands) states.push_back(static_cast<double>(command.state));
        const std::vector<std::int64_t> latencies = columnOf(report.timedCommands, &TimedCommand::nanoseconds);
        const std::vector<std::int64_t> sentAt = columnOf(report.timedCommands, &TimedCommand::sentAt);
        page += timeChart({.ariaLabel = "command latency by state",
                           .xName = "state",
                           .xMax = static_cast<double>(options.states),
                           .xs = states,
                           .nanoseconds = latencies,
                           .marks = marks,
                           .budgetMicroseconds = static_cast<double>(options.budgetMicroseconds),
                           .happenedAt = sentAt});
        page += "<h2>How the latencies spread</h2>" + timeHistogram("latency histogram", latencies);
    }
    page += markLists(report);
    if (!report.violations.empty()) {
        page += "<h2>Violations</h2><ul>";
        for (const Violation& violation : report.violations) {
            page += formatted("<li>state %" PRId32 ": ", violation.state) + htmlEscaped(violation.what) + "</li>";
        }
        page += "</ul>";
    }
    return page + "</body></html>\n";
}

}  // namespace qk
