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

// The violation that says the client crashed, which carries the state it
// crashed on; none when it did not crash.
const Violation* crashOf(const MatchReport& report) {
    // marksOf, endOf and verdictOf all ask this first. A non-null answer proves that
    // report.clientEnd is set, which is why they read its crashCode without a test of their own.
    if (!report.clientEnd || !report.clientEnd->crashed) return nullptr;
    // The crash is known by how its text begins, so wherever that violation is written its first
    // words have to stay "client crashed". With other words the chart would mark it as an ordinary
    // violation and the verdict would lose the state.
    const auto crash = std::ranges::find_if(
        report.violations, [](const Violation& violation) { return violation.what.starts_with("client crashed"); });
    // The pointer leads into report.violations itself, not to a copy. It holds as long as the
    // report is left unchanged, and marksOf relies on its address.
    return crash == report.violations.end() ? nullptr : &*crash;
}

// Collects the marks of the latency chart. htmlReport passes them to timeChart and also asks
// hasMark about them, so the key shows just the kinds gathered here.
std::vector<ChartMark> marksOf(const MatchReport& report) {
    std::vector<ChartMark> marks;
    // The cap counts runs, not states: a run of 300 states is one band and one mark. With 2,300
    // runs the first 2,000 are drawn, and figures tells of the other 300.
    for (std::size_t i = 0; i < report.neverSeenRuns.size() && i < marksDrawnMost; ++i) {
        marks.push_back(neverSeenBand(report.neverSeenRuns[i].first, report.neverSeenRuns[i].last));
    }
    // A pause after which no state came has no resumedAtState. Its band then starts and ends at
    // the pause's own state, and the chart's least width for a band keeps it visible.
    for (const PauseReaction& pause : report.pauses) {
        // The label grows by the parts that were measured, so a missing time leaves its words out
        // instead of showing a zero. A pause at state 50 held for 20,000,000 ns begins "pause at
        // state 50, 20.000 ms from 'S' to 'R'".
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
    // The places come from lateStates while the table's total comes from late.count. figures gives
    // both to notDrawnRow, so a difference between them is told on the page.
    for (std::size_t i = 0; i < report.lateStates.size() && i < marksDrawnMost; ++i) {
        const StateNumber state = report.lateStates[i];
        marks.push_back({static_cast<double>(state), "late", formatted("late command at state %" PRId32, state)});
    }
    // The crash is also one of the violations. It is looked up first so that the loop can pass
    // over it and it gets one mark, of its own kind.
    const Violation* crash = crashOf(report);
    for (const Violation& violation : report.violations) {
        // This compares addresses, so the loop has to go over the violations by reference. With a
        // copy in each turn nothing would equal the crash, and it would be marked twice.
        if (&violation == crash) continue;
        // A violation with a negative state is drawn at the left edge: -1 becomes 0. The list at
        // the foot of the page prints the state as it stands.
        marks.push_back({static_cast<double>(std::max<StateNumber>(violation.state, 0)), "violation", violation.what});
    }
    if (crash != nullptr) {
        marks.push_back({static_cast<double>(crash->state), "crash",
                         formatted("the client crashed on state %" PRId32 ": ", crash->state) +
                             os::crashName(report.clientEnd->crashCode)});
    }
    return marks;
}

// A missing measurement is said in words, so that it can't be taken for a client that used no
// memory.
std::string mebibytesFigure(std::optional<std::size_t> bytes) {
    return bytes ? formatted("%.2f", mebibytesOf(*bytes)) : "not measured";
}

// The order of the tests decides the words. A killed client is called killed even when its end
// also counts as a crash, and the exit status is given when neither holds.
std::string endOf(const MatchReport& report) {
    if (!report.clientEnd) return "not known";
    if (report.clientKilled) return "killed: it did not end when told";
    if (report.clientEnd->crashed) {
        // The state is known from the violation alone. When no violation in the list carries the
        // crash, the words give its name without a state.
        const Violation* crash = crashOf(report);
        return (crash != nullptr ? "crashed on state " + std::to_string(crash->state) + ": " : "crashed: ") +
               os::crashName(report.clientEnd->crashCode);
    }
    return "exit status " + std::to_string(report.clientEnd->exitStatus);
}

// What was played: who registered, and the match's settings.
std::string settings(const MatchOptions& options, const MatchReport& report) {
    // Apart from the team's rows, which need a registration, these come from the options: what was
    // asked for, not what took place.
    std::string rows;
    if (report.registered) rows += registrationRows(report.registration);
    rows += figureRow("seed", "seed", std::to_string(options.seed));
    // One of two ways to advance is named: by time when statesPerSecond is above zero, by requests
    // otherwise. With %g a rate of 50 reads "50" and one of 62.5 reads "62.5".
    rows += figureRow("pace", "pace",
                      options.statesPerSecond > 0
                          ? formatted("%g states a second", options.statesPerSecond)
                          : "a new state every " + std::to_string(options.requestsPerState) + " requests");
    std::string pauses = "none";
    if (options.pause) {
        // A negative pauseAt stands for the middle of the match, in whole numbers: 1,001 states
        // give state 500. With pauseEvery at 200 and a hold of 50 ms the row reads "at state 500,
        // then every 200 states, each held 50 ms once the client is quiet".
        pauses = formatted("at state %" PRId32, options.pauseAt >= 0 ? options.pauseAt : options.states / 2);
        if (options.pauseEvery > 0) pauses += formatted(", then every %d states", options.pauseEvery);
        pauses += formatted(", each held %d ms once the client is quiet", options.pauseMilliseconds);
    }
    rows += figureRow("pauses asked for", "pause-schedule", pauses);
    rows += figureRow("time-out, ms", "timeout-ms", std::to_string(options.session.timeoutMilliseconds));
    return "<h2>The match</h2><table>" + rows + "</table>";
}

// The pace the platform keeps, in microseconds from one state to the next:
// none when it advances by requests, which the client's own speed sets.
double paceMicroseconds(const MatchOptions& options) {
    // One second is 1,000,000 us, so 50 states a second give 20,000. Zero means no pace to each
    // caller: glance leaves the row out, the key leaves its item out and timeChart draws no line.
    return options.statesPerSecond > 0
               ? std::chrono::duration<double, std::micro>{std::chrono::seconds{1}}.count() / options.statesPerSecond
               : 0;
}

// How it went, in one line: the end, and what a team looks at first.
std::string verdictOf(const MatchOptions& options, const MatchReport& report) {
    // The tests below run from the most particular cause to the most general, and the first that
    // fits gives the verdict. Moving one changes what the page says of a match that fits several.
    const std::string served =
        std::to_string(report.statesServed) + " of " + std::to_string(options.states) + " states served";
    // Violations kept in detail and those merely counted are added, the same sum that figures
    // prints, so the verdict and the table agree.
    const std::int64_t violations = static_cast<std::int64_t>(report.violations.size()) + report.violationsNotKept;
    // An interrupt comes before the client's end because the interrupted client is killed. Tested
    // later, the match would be blamed on a client that was stopped from outside.
    if (report.interruption)
        return verdict("interrupted", std::string{"Interrupted by "} + report.interruption->name + ": " + served);
    if (const Violation* crash = crashOf(report)) {
        return verdict("crashed", "Crashed on state " + std::to_string(crash->state) + " (" +
                                      os::crashName(report.clientEnd->crashCode) + "): " + served);
    }
    // Reached when the process crashed but no violation in the list says on which state, so the
    // words come from endOf.
    if (report.clientEnd && report.clientEnd->crashed)
        return verdict("crashed", "Crashed: " + endOf(report) + "; " + served);
    // Late commands and those over the budget are told inside the clean verdict: a match that
    // matchExitStatus counts as clean may still have some of both.
    if (matchExitStatus(report) == 0) {
        std::string words = "Clean: " + served;
        if (options.budgetMicroseconds > 0)
            words += ", " + std::to_string(report.overBudget.count) + " over the budget";
        if (options.statesPerSecond > 0) words += ", " + std::to_string(report.late.count) + " late";
        return verdict("clean", words);
    }
    // The count can be above zero while the list is empty, since violationsNotKept is part of it.
    // The test for an empty list keeps front() from being called on nothing.
    if (violations > 0) {
        return verdict("broke-the-protocol",
                       "Broke the protocol: " + std::to_string(violations) +
                           (violations == 1 ? " violation" : " violations") +
                           ", first: " + (report.violations.empty() ? std::string{} : report.violations.front().what) +
                           "; " + served);
    }
    // What is left has no violation and no crash, yet an exit status other than 0, so the client's
    // end is all there is to tell.
    return verdict("ended-badly", "Did not end well: " + endOf(report) + "; " + served);
}

// The figures a team looks at first: how far the match came, how fast the
// client answered against the pace or the budget, its pauses and its end.
std::string glance(const MatchOptions& options, const MatchReport& report) {
    std::string rows = figureRow("states served", "states-served",
                                 std::to_string(report.statesServed) + " of " + std::to_string(options.states));
    rows += figureRow("commands", "commands", std::to_string(report.commands));
    // When spreadOf has nothing to give, both rows are left out. The largest latency comes later,
    // in figures, to keep this table short.
    if (const auto latency =
            spreadOf(columnOf(report.timedCommands, &TimedCommand::nanoseconds), nanosecondsInAMicrosecond)) {
        rows += figureRow("latency median, us", "median-us", formatted("%.1f", latency->median));
        rows += figureRow("latency p99, us", "p99-us", formatted("%.1f", latency->p99));
    }
    if (const double pace = paceMicroseconds(options); pace > 0) {
        rows += figureRow("pace, us a state", "pace-us", formatted("%.1f", pace));
    }
    if (options.budgetMicroseconds > 0) {
        rows += figureRow("budget, us", "budget-us", std::to_string(options.budgetMicroseconds));
        rows += figureRow("over the budget", "over-budget", std::to_string(report.overBudget.count));
    }
    // The row also appears when pauses were asked for and none came, as "0 of 0", and when some
    // came without being asked for.
    if (options.pause || !report.pauses.empty()) {
        const auto held = std::ranges::count_if(report.pauses, &PauseReaction::tookHold);
        rows += figureRow("pauses held", "pauses-held",
                          std::to_string(held) + " of " + std::to_string(report.pauses.size()));
    }
    // An absent count means it is not known, which differs from zero, so the row is left out.
    // figures tests the same value before its rows about states never seen.
    if (report.statesNeverSeen) {
        rows += figureRow("states missed", "states-never-seen", std::to_string(*report.statesNeverSeen));
    }
    rows += figureRow("the end", "end", endOf(report));
    return verdictOf(options, report) + glanceTable(rows);
}

std::string figures(const MatchOptions& options, const MatchReport& report) {
    std::string rows, notes;  // the notes under the table say what a short name stands for
    if (report.statesNeverSeen) {
        // "Of those" refers to the row of missed states in the glance table, which is why this
        // stands inside the test for that count.
        if (report.statesPassedWhilePaused > 0) {
            rows += figureRow("of those, passed while held", "states-passed-while-paused",
                              std::to_string(report.statesPassedWhilePaused));
            notes +=
                "Passed while held: states the schedule passed while the client was held, whether the pause "
                "took hold or not (under the pause's band). ";
        }
        // Total and drawn both count runs here, to match what marksOf caps. The row is empty when
        // nothing was left out.
        rows += notDrawnRow("runs of states never seen", "never-seen-runs-not-drawn",
                            static_cast<std::int64_t>(report.neverSeenRuns.size()),
                            std::min(report.neverSeenRuns.size(), marksDrawnMost));
    }
    if (report.commandsNotTimed > 0) {
        rows += figureRow("commands not timed", "commands-not-timed", std::to_string(report.commandsNotTimed));
        notes +=
            "Not timed, and not on the latency chart: a command whose snapshot went out as the client was being "
            "paused, its time holding the pause, or one for a counter already answered. ";
    }
    if (const auto latency =
            spreadOf(columnOf(report.timedCommands, &TimedCommand::nanoseconds), nanosecondsInAMicrosecond)) {
        rows += figureRow("latency max, us", "max-us", formatted("%.1f", latency->max));
    }
    rows += figureRow("pauses", "pauses", std::to_string(report.pauses.size()));
    if (report.pauseBeyondEnd) {
        rows += figureRow("pause set for a state the match never came to", "pause-beyond-end",
                          std::to_string(*report.pauseBeyondEnd));
    }
    if (options.statesPerSecond > 0) {
        rows += figureRow("late commands", "late", std::to_string(report.late.count));
        // The number drawn is held down both by the cap and by how many states the list has. With
        // 5,000 late commands and 3,000 listed, 2,000 are drawn and the row tells of the rest.
        rows += notDrawnRow("late commands", "late-not-drawn", report.late.count,
                            std::min(report.lateStates.size(), marksDrawnMost));
    }
    rows += figureRow("peak memory a tenth in, MiB", "memory-early-mib", mebibytesFigure(report.clientPeakMemoryEarly));
    rows += figureRow("peak memory at the end, MiB", "memory-end-mib", mebibytesFigure(report.clientPeakMemoryAtEnd));
    // Those kept in detail and those only counted, as the summary and the JSON count them.
    const std::int64_t violations = static_cast<std::int64_t>(report.violations.size()) + report.violationsNotKept;
    rows += figureRow("violations", "violations", std::to_string(violations));
    // marksOf puts no cap on violations and draws each one in the list, the crash as its own mark.
    // So the size of the list is the number drawn, and what is left out are those merely counted.
    rows += notDrawnRow("violations", "violations-not-drawn", violations, report.violations.size());
    return "<h2>More figures</h2><table>" + rows + "</table>" +
           (notes.empty() ? std::string{} : "<p class=\"caption\">" + notes + "</p>");
}

std::string pauseTable(const MatchReport& report) {
    if (report.pauses.empty()) return {};
    const auto ms = [](const std::optional<std::int64_t>& nanoseconds) {
        return nanoseconds ? formatted("%.3f", realMillisecondsIn(std::chrono::nanoseconds{*nanoseconds}))
                           : std::string{"never"};
    };
    std::string rows =
        "<tr><th>state</th><th>held, ms</th><th>stopped after 'S', ms</th><th>on again after 'R', ms</th></tr>";
    for (const PauseReaction& pause : report.pauses) {
        // Quiet from the letter on takes the place of a stopping time, which would otherwise read
        // "never" for a client that sent nothing after 'S'.
        const std::string stopped = pause.quietFromLetter ? "quiet from 'S' on" : ms(pause.stoppedNanoseconds);
        // The held time goes in twice, once for a test to read and once for people. The strings
        // behind c_str() live until the whole call is done, so they may be temporaries. A new
        // column needs its place in the header row and here.
        rows += formatted("<tr><td class=\"whole\">%" PRId32
                          "</td><td class=\"whole\" data-pause-held-ms=\"%s\">%s</td><td>%s</td><td "
                          "class=\"whole\">%s</td></tr>",
                          pause.state, ms(pause.heldNanoseconds).c_str(), ms(pause.heldNanoseconds).c_str(),
                          stopped.c_str(), ms(pause.resumedNanoseconds).c_str());
    }
    return "<h2>Pauses</h2><table>" + rows +
           "</table><p class=\"caption\">Held: from 'S' to 'R' written. Stopped: from 'S' to the client's last "
           "byte. On again: from 'R' to its first byte.</p>";
}

}  // namespace

// This stands outside the unnamed namespace because the recording's page builds its team rows with
// it too. Of the passcode it gives the length alone.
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
    // A run is one item, however many states it covers: 17 to 20 is listed once, as "17 to 20".
    // The total given below counts runs as well.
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
    // The name is quoted first and escaped last, so the escaping also covers what the quoting
    // added.
    page += "<h1>Match of team " + htmlEscaped(quotedForDisplay(report.registration.teamName)) + "</h1>";
    // With no match played there is nothing to measure, so the page closes here with its verdict,
    // before any chart or table.
    if (!report.failure.empty()) {
        return page + verdict("not-played", "No match was played: " + report.failure) + "</body></html>";
    }
    if (report.interruption) {
        page += std::string{"<p class=\"interrupted\" data-interrupted-by=\""} + report.interruption->name +
                "\">Interrupted by " + report.interruption->name + " after " + std::to_string(report.statesServed) +
                " states: the client was killed, and the page shows the match up to there.</p>";
    }
    page += glance(options, report);
    // Without a timed command there are no points for a chart or a histogram. The tables and lists
    // below still come, so violations and pauses are told either way.
    if (!report.timedCommands.empty()) {
        const std::vector<ChartMark> marks = marksOf(report);
        // Budget and pace are lines across the plot and not marks, so the options decide whether
        // the key shows them, by the same tests that decide whether timeChart gets a value above
        // zero.
        const KeyItem key[] = {
            {true, "points", "a command, from its snapshot sent to it back"},
            {true, "median", "the median"},
            {hasMark(marks, "pause"), "pause", "a pause, from 'S' to the first state after 'R'"},
            {hasMark(marks, "violation"), "violation", "a violation"},
            {hasMark(marks, "crash"), "crash", "the state the client crashed on (dotted)"},
            {hasMark(marks, "late"), "late", "a late command: it came after its state was replaced"},
            {hasMark(marks, "never-seen"), "never-seen", "states never seen"},
            {options.budgetMicroseconds > 0, "budget", "the budget (dashed)"},
            {paceMicroseconds(options) > 0, "pace", "the pace: the time from one state to the next (dash-dotted)"},
        };
        page += "<h2>Command latency by state</h2>";
        // timeChart takes spans, which own nothing, so its columns are named variables that live
        // until it returns. All three are taken from timedCommands in the same order, which keeps
        // each state beside its latency and its time.
        std::vector<double> states;
        for (const TimedCommand& command : report.timedCommands) states.push_back(static_cast<double>(command.state));
        const std::vector<std::int64_t> latencies = columnOf(report.timedCommands, &TimedCommand::nanoseconds);
        const std::vector<std::int64_t> sentAt = columnOf(report.timedCommands, &TimedCommand::sentAt);
        // The axis runs to the last state asked for, so that a match cut short shows where.
        page += timeChart({.ariaLabel = "command latency by state",
                           .xName = "state",
                           .xMax = static_cast<double>(std::max(options.states - 1, 1)),
                           .xs = states,
                           .nanoseconds = latencies,
                           .marks = marks,
                           .budgetMicroseconds = static_cast<double>(options.budgetMicroseconds),
                           .paceMicroseconds = paceMicroseconds(options),
                           .key = key,
                           .happenedAt = sentAt});
        page += "<h2>How the latencies spread</h2>" + timeHistogram("latency histogram", latencies);
    }
    page += pauseTable(report) + figures(options, report) + settings(options, report);
    page += markLists(report);
    // Here each violation in the list is written out, the crash among them. Its text may hold what
    // the client sent, so it is escaped before it goes into the page.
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
