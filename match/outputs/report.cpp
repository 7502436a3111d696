// The closing summary, for a person or, with --json, for a program. A figure
// that was not measured is left out of the summary and null in the JSON,
// never shown as zero.
#include <algorithm>
#include <cinttypes>
#include <nlohmann/json.hpp>

#include "match/figures/figures.h"
#include "match/outputs/html_page.h"
#include "match/outputs/outputs.h"
#include "match/outputs/slow_json.h"
#include "text/unicode.h"

namespace qk {
namespace {

using Json = nlohmann::ordered_json;

// Counts the label column too, which leaves 68 for the words of a line.
constexpr std::size_t summaryWidth = 80;
// Summary::add resizes each label to this width, so a longer label would be cut. The longest in
// use, "registered" and "violations", have 10 characters and leave two spaces before the words.
constexpr std::size_t labelWidth = 12;

std::vector<std::int64_t> reactionTimes(const MatchReport& report, bool stop) {
    std::vector<std::int64_t> times;
    for (const PauseReaction& pause : report.pauses) {
        const auto& value = stop ? pause.stoppedNanoseconds : pause.resumedNanoseconds;
        if (value) times.push_back(*value);
    }
    return times;
}

std::string mebibytes(std::size_t bytes) { return formatted("%.1f MiB", mebibytesOf(bytes)); }

std::string quotedName(std::u16string_view text) { return quotedForDisplay(text); }

// How the client ended, in words: an exit status, or a crash by name.
std::string clientEndText(const os::ProcessEnd& end) {
    // The text has to read on after "the client", since addEnd puts it into such sentences. A
    // crash is tested first because the exit status is used only for an end without one.
    if (end.crashed) return "crashed: " + os::crashName(end.crashCode);
    return "exited with status " + std::to_string(end.exitStatus);
}

// One labelled entry of the summary, its words wrapped under the label so
// that no line is wider than the terminal's 80 columns.
class Summary {
public:
    // Words are split at single spaces only, so that a run of spaces inside
    // a name stays as it came.
    void add(std::string_view label, std::string_view words) {
        // Pads the label to its column. An empty label gives blanks alone, which is how further
        // lines are put under an earlier entry.
        std::string line{label};
        line.resize(labelWidth, ' ');
        std::size_t lineStart = 0;
        // True while the current line has no word yet, so that no space is put before its first
        // word and a line is never broken before it has one.
        bool first = true;
        // The <= lets empty words go round once, so a label alone still gets its line. It ends
        // because begin is set one past the end of the last word, which is beyond words.size().
        for (std::size_t begin = 0; begin <= words.size();) {
            std::size_t end = words.find(' ', begin);
            if (end == std::string_view::npos) end = words.size();
            const std::string_view word = words.substr(begin, end - begin);
            begin = end + 1;
            // The 1 is the space before the word. A line of 70 characters takes a word of 9, for
            // exactly 80, while a word of 10 goes to the next line.
            const bool fits = line.size() - lineStart + 1 + word.size() <= summaryWidth;
            // A word too long for any line is put on a line by itself and runs over, since
            // breaking before it again would not help. An empty word comes from a second space in
            // a row and does not start a new line, so such spaces stay where they were.
            if (!first && !fits && !word.empty()) {
                text_ += line + "\n";
                line.assign(labelWidth, ' ');
                lineStart = 0;
                first = true;
            }
            // Puts back the space that the split removed. "a  b" is split into "a", an empty word
            // and "b", and so comes out with both its spaces.
            if (!first) line += ' ';
            line += word;
            first = false;
        }
        // Writes the line still being filled; without it the last words of every entry would be
        // lost.
        text_ += line + "\n";
    }
    const std::string& text() const { return text_; }

private:
    // Whole lines, each with its newline, in the order in which add was called.
    std::string text_;
};

// The fields of the registration are read only once the client has registered; before that the
// entry is a plain "no".
void addRegistration(Summary& summary, const MatchReport& report) {
    if (!report.registered) {
        summary.add("registered", "no");
        return;
    }
    const Registration& team = report.registration;
    // The passcode is given by its length only, here and in jsonText. Keep it so, because a
    // summary is easily copied or logged.
    summary.add("registered", "team " + quotedName(team.teamName) + ", user " + quotedName(team.userName) +
                                  ", passcode of " + std::to_string(team.passcodeLength) + " characters, heroes " +
                                  quotedName(team.heroName1) + ", " + quotedName(team.heroName2) + ", " +
                                  quotedName(team.heroName3));
}

// Adds the entries on states, commands, latency, lateness and budget. The last two depend on the
// options and not on the figures: a match without a set rate or a budget has no such entry, while
// one that has them gets it even when the count is zero.
void addPlay(Summary& summary, const MatchOptions& options, const MatchReport& report) {
    std::string states =
        formatted("%" PRId64 " of %d served in %.2f s", report.statesServed, options.states, report.seconds);
    // Guards the division: a match that ended before its first state has no requests per state.
    if (report.statesServed > 0) {
        states += formatted(", %.2f requests per state",
                            static_cast<double>(report.requests) / static_cast<double>(report.statesServed));
    }
    if (report.statesNeverSeen) {
        // The states passed during pauses are part of those never seen, so they are taken off to
        // leave the ones the client missed by itself. With 12 never seen and 3 of them passed in
        // pauses, 9 came and went unasked.
        const std::int64_t unasked = *report.statesNeverSeen - report.statesPassedWhilePaused;
        states += formatted("; %" PRId64 " never seen: %" PRId64 " came and went while the client did not ask",
                            *report.statesNeverSeen, unasked);
        if (report.statesPassedWhilePaused > 0) {
            states += formatted(", %" PRId64 " while the platform held it paused", report.statesPassedWhilePaused);
        }
    }
    summary.add("states", states);
    summary.add("commands", std::to_string(report.commands) + " (one is due for each new state)");
    // The entry is left out when spreadOf gives nothing. The divisor turns nanoseconds into the
    // microseconds of the text.
    if (const auto latency =
            spreadOf(columnOf(report.timedCommands, &TimedCommand::nanoseconds), nanosecondsInAMicrosecond)) {
        summary.add("latency", formatted("median %.1f us, p99 %.1f us, max %.1f us: from a snapshot sent to its "
                                         "command back, the strategy's think time and the pipe",
                                         latency->median, latency->p99, latency->max));
    }
    if (options.statesPerSecond > 0) {
        std::string late = std::to_string(report.late.count) + " of the commands came after their state was replaced";
        // With no late command there is no worst one, so its delay and state are not shown.
        if (report.late.count > 0) {
            late += formatted(" (worst %.3f ms late, at state %" PRId32 ")",
                              realMillisecondsIn(std::chrono::nanoseconds{report.late.worstNanoseconds}),
                              report.late.worstState);
        }
        summary.add("late", late);
    }
    if (options.budgetMicroseconds > 0) {
        // The count covers every command over the budget, while overBudgetStates may hold fewer,
        // so the number is not taken from the list's size.
        std::string budget = formatted("%" PRId64 " us: %" PRId64 " commands slower", options.budgetMicroseconds,
                                       report.overBudget.count);
        if (report.overBudget.count > 0) {
            budget += formatted(" (worst %.1f us, at state %" PRId32 "), at states",
                                realMicrosecondsIn(std::chrono::nanoseconds{report.overBudget.worstNanoseconds}),
                                report.overBudget.worstState);
            // The first few here; --json and the page list many more.
            constexpr std::size_t named = 5;
            const std::vector<StateNumber>& slow = report.overBudgetStates;
            // Bounded by the list as well as by named, since fewer than five states may be there.
            // The first is set off by a space and the others by a comma.
            for (std::size_t i = 0; i < slow.size() && i < named; ++i) {
                budget += (i == 0 ? " " : ", ") + std::to_string(slow[i]);
            }
            // Works from the full count: 8 commands over the budget name five states and add "and
            // 3 more". The two limits in the text come from the constants, so the words follow if
            // those are changed.
            if (report.overBudget.count > static_cast<std::int64_t>(named)) {
                budget += formatted(" and %" PRId64 " more (--json lists the first %zu, the page the first %zu)",
                                    report.overBudget.count - static_cast<std::int64_t>(named), overBudgetStatesKept,
                                    statesListedMost);
            }
            // matchExitStatus does not look at the budget, so going over it leaves the exit status
            // as it was.
            budget += "; a warning, not a violation";
        }
        summary.add("budget", budget);
    }
}

// Tells three cases apart: pauses were set but the match ended before the first, there were none
// at all and nothing is said, or some happened and their times are summed up, with a line for each
// that did not take hold.
void addPauses(Summary& summary, const MatchReport& report) {
    if (report.pauseBeyondEnd && report.pauses.empty()) {
        summary.add("pauses", "none: the first was set for state " + std::to_string(*report.pauseBeyondEnd) +
                                  ", which the match never came to");
        return;
    }
    if (report.pauses.empty()) return;
    std::string words = std::to_string(report.pauses.size());
    // In milliseconds here, while jsonText gives the same spreads in microseconds. Stop and resume
    // are taken apart, as a pause may have one time and not the other; the one without a
    // measurement is left out of the sentence.
    const auto stop = spreadOf(reactionTimes(report, true), nanosecondsInAMillisecond);
    const auto resume = spreadOf(reactionTimes(report, false), nanosecondsInAMillisecond);
    if (stop) words += formatted(": traffic stopped a median %.3f ms after 'S' (p99 %.3f)", stop->median, stop->p99);
    if (resume) words += formatted(" and went on a median %.3f ms after 'R' (p99 %.3f)", resume->median, resume->p99);
    if (stop || resume) words += ", how soon the client obeys the platform";
    summary.add("pauses", words);
    // Pauses did happen if this point is reached, so this is about the next one and not the first.
    // The empty label puts it under "pauses".
    if (report.pauseBeyondEnd) {
        summary.add("", "the next was set for state " + std::to_string(*report.pauseBeyondEnd) +
                            ", which the match never came to");
    }
    // These clients were already quiet when the letter came, so there was no traffic whose end
    // could be timed. They are counted so that the median is not taken to cover them.
    const auto quiet =
        std::ranges::count_if(report.pauses, [](const PauseReaction& pause) { return pause.quietFromLetter; });
    if (quiet > 0) {
        summary.add("", std::to_string(quiet) + " of them quiet from 'S' on: how soon it obeyed is not measured");
    }
    // Pauses that took hold get no line. ignored is tested before tookHold(), so a client that
    // kept asking is not reported as one whose match ended too soon.
    for (const PauseReaction& pause : report.pauses) {
        if (pause.ignored) {
            summary.add("", "the pause at state " + std::to_string(pause.state) +
                                " never took hold: the client kept asking for states");
        } else if (!pause.tookHold()) {
            summary.add("", "the pause at state " + std::to_string(pause.state) +
                                " never took hold: the match ended before the client stopped");
        }
    }
}

// Adds the memory entry if at least one reading was made, and then exactly one entry on how the
// match ended.
void addEnd(Summary& summary, const MatchReport& report) {
    if (report.clientPeakMemoryEarly || report.clientPeakMemoryAtEnd) {
        std::string words = "client peak";
        if (report.clientPeakMemoryEarly) {
            words += " " + mebibytes(*report.clientPeakMemoryEarly) + " a tenth of the way in";
        }
        if (report.clientPeakMemoryAtEnd) {
            // The separator depends on whether the early figure is there: a comma after it, or a
            // space straight after "client peak".
            words +=
                (report.clientPeakMemoryEarly ? ", " : " ") + mebibytes(*report.clientPeakMemoryAtEnd) + " at the end";
        }
        if (report.clientPeakMemoryEarly && report.clientPeakMemoryAtEnd) {
            // Made signed before the subtraction, because the later peak may be the smaller one
            // and an unsigned difference would wrap to a huge number. From 10 MiB to 9.5 MiB gives
            // -512 KiB.
            const auto early = static_cast<std::int64_t>(*report.clientPeakMemoryEarly);
            const auto late = static_cast<std::int64_t>(*report.clientPeakMemoryAtEnd);
            // %+ writes the sign in both directions, so a rise shows as +300 KiB and not as a bare
            // size.
            words += formatted(" (%+" PRId64 " KiB)", (late - early) / 1024);
            // A few pages come and go with any run; a leak keeps growing with the match.
            if (late - early > std::int64_t{1024} * 1024) words += ": a growth this large over a match may be a leak";
        }
        summary.add("memory", words);
    }
    // The order of these cases matters. An interruption kills the client, so it has to come before
    // the case of a client that would not end. The test for a missing clientEnd has to come before
    // the last two cases, which dereference it.
    if (report.interruption) {
        summary.add("end", std::string{"interrupted by "} + report.interruption->name +
                               ": the client was killed, and every figure above is the match's up to there");
    } else if (!report.clientEnd) {
        summary.add("end", "the client's end is not known");
    } else if (report.clientKilled) {
        summary.add("end", "the client did not end when told, so it was killed");
    } else if (!report.endNanoseconds) {
        // No time to the end was measured, which is told as a client that was gone before it was
        // asked to stop.
        summary.add("end", "the client had already " + clientEndText(*report.clientEnd));
    } else {
        // A controlled match ends with a letter in the shared block; without one, closing the pipe
        // is the sign to end.
        const char* how = report.controlled ? "'E' written" : "pipe closed (the block has no name the client shares)";
        // c_str() points into a temporary string, which lives until the whole call is done, so
        // formatted can still read it.
        summary.add("end", formatted("%s; %.3f ms later the client %s", how,
                                     realMillisecondsIn(std::chrono::nanoseconds{*report.endNanoseconds}),
                                     clientEndText(*report.clientEnd).c_str()));
    }
}

void addViolations(Summary& summary, const MatchReport& report) {
    if (report.violations.empty()) {
        summary.add("violations", "none");
        return;
    }
    // The list may have been cut, so the total is what was kept plus what was only counted: 100
    // kept and 20 not kept give 120.
    const std::int64_t count = static_cast<std::int64_t>(report.violations.size()) + report.violationsNotKept;
    summary.add("violations", std::to_string(count));
    for (const Violation& violation : report.violations) {
        // A negative state marks a violation from before the first state, during registration. The
        // JSON keeps the number as it is.
        const std::string where = violation.state < 0 ? "registration" : "state " + std::to_string(violation.state);
        summary.add("", where + ": " + violation.what);
    }

    if (report.violationsNotKept > 0) {
        summary.add("", "and " + std::to_string(report.violationsNotKept) + " more, not kept in detail");
    }
}

// Null stands for a spread that could not be formed, in keeping with the rule that nothing
// unmeasured is shown as zero.
Json spreadJson(const std::optional<Spread>& spread) {
    if (!spread) return nullptr;
    return Json{{"median", spread->median}, {"p99", spread->p99}, {"max", spread->max}};
}

// For values that go into the JSON as they are. Those that need a change of unit, such as
// endNanoseconds, are converted where they are used.
template <typename Value>
Json optionalJson(const std::optional<Value>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// One object for each pause, with those that never took hold among them, so its length equals the
// "pauses" count in jsonText.
Json pausesJson(const MatchReport& report) {
    Json pauses = Json::array();
    for (const PauseReaction& pause : report.pauses) {
        // Takes the optional itself, so that a time not measured becomes null before any
        // conversion is tried.
        const auto microseconds = [](const std::optional<std::int64_t>& nanoseconds) {
            return nanoseconds ? Json(realMicrosecondsIn(std::chrono::nanoseconds{*nanoseconds})) : Json(nullptr);
        };
        pauses.push_back({{"state", pause.state},
                          {"stopMicroseconds", microseconds(pause.stoppedNanoseconds)},
                          {"resumeMicroseconds", microseconds(pause.resumedNanoseconds)},
                          {"quietFromLetter", pause.quietFromLetter},
                          {"ignored", pause.ignored},
                          {"heldMicroseconds", microseconds(pause.heldNanoseconds)},
                          {"resumedAtState", pause.resumedAtState ? Json(*pause.resumedAtState) : Json(nullptr)}});
    }
    return pauses;
}

}  // namespace

// An interruption gives its own status, a failure of the match or of its outputs gives 2, and
// otherwise the result is 0 for a match without violations whose client exited with status 0, or
// 1. Late commands, the budget, memory growth and ignored pauses are not read here; they count
// only if they were also recorded as violations.
int matchExitStatus(const MatchReport& report) {
    if (report.interruption) return report.interruption->exitStatus;
    if (!report.failure.empty() || !report.outputFailure.empty()) return 2;
    // An end that is not known counts as a bad one. The test of clientEnd comes first because the
    // others read through it.
    const bool endedWell = report.clientEnd && !report.clientEnd->crashed && report.clientEnd->exitStatus == 0;
    return report.violations.empty() && endedWell ? 0 : 1;
}

// The calls set the order of the entries, since Summary only appends. Violations come last, where
// a reader at a terminal sees them first.
std::string summaryText(const MatchOptions& options, const MatchReport& report) {
    Summary summary;
    addRegistration(summary, report);
    addPlay(summary, options, report);
    addPauses(summary, report);
    addEnd(summary, report);
    addViolations(summary, report);
    return summary.text();
}

// Gives the same match as summaryText, but every key is written whatever happened, with null for
// what was not measured or not asked for. Times carry their unit in the key, and it can differ
// from the unit used in the summary.
std::string jsonText(const MatchOptions& options, const MatchReport& report) {
    const Registration& team = report.registration;
    Json json;
    json["failure"] = report.failure.empty() ? Json(nullptr) : Json(report.failure);
    json["outputFailure"] = report.outputFailure.empty() ? Json(nullptr) : Json(report.outputFailure);
    json["registered"] = report.registered;
    json["team"] = nullptr;
    // Until the client registers there is nothing to take names from, so team stays null. The
    // names are escaped as they are for display, and the passcode is again given as a length
    // alone.
    if (report.registered) {
        json["team"] = {
            {"teamName", escapedForDisplay(team.teamName)},
            {"heroNames",
             {escapedForDisplay(team.heroName1), escapedForDisplay(team.heroName2), escapedForDisplay(team.heroName3)}},
            {"userName", escapedForDisplay(team.userName)},
            {"passcodeLength", team.passcodeLength}};
    }
    json["statesPlanned"] = options.states;
    json["statesServed"] = report.statesServed;
    json["requests"] = report.requests;
    // Null and not zero when no state was served, which also avoids dividing by zero.
    json["requestsPerState"] =
        report.statesServed > 0 ? Json(static_cast<double>(report.requests) / static_cast<double>(report.statesServed))
                                : Json(nullptr);
    json["commands"] = report.commands;
    json["commandsNotTimed"] = report.commandsNotTimed;
    json["seconds"] = report.seconds;
    json["commandLatencyMicroseconds"] =
        spreadJson(spreadOf(columnOf(report.timedCommands, &TimedCommand::nanoseconds), nanosecondsInAMicrosecond));
    json["statesNeverSeen"] = optionalJson(report.statesNeverSeen);
    json["statesPassedWhilePaused"] = report.statesPassedWhilePaused;
    // The option decides, not the count: null says that no rate was set, while a count of zero
    // says that one was set and kept.
    json["lateCommands"] = options.statesPerSecond > 0
                               ? slowJson(report.late, nanosecondsInAMillisecond, "worstMillisecondsLate")
                               : Json(nullptr);
    json["budgetMicroseconds"] = options.budgetMicroseconds > 0 ? Json(options.budgetMicroseconds) : Json(nullptr);
    json["overBudget"] = nullptr;
    if (options.budgetMicroseconds > 0) {
        // The object from slowJson gets two more keys below, so slowJson has to return an object:
        // nlohmann throws when a key is set on a number or an array.
        json["overBudget"] = slowJson(report.overBudget, nanosecondsInAMicrosecond, "worstMicroseconds");
        json["overBudget"]["states"] = report.overBudgetStates;
        // Tells a program that the list is not complete. With 1200 commands over the budget and
        // 1000 states listed, it is 200.
        json["overBudget"]["statesNotKept"] =
            report.overBudget.count - static_cast<std::int64_t>(report.overBudgetStates.size());
    }
    json["pauses"] = report.pauses.size();
    json["pauseBeyondEnd"] = optionalJson(report.pauseBeyondEnd);
    // From the same times as the summary's "pauses" entry, but in microseconds, to match
    // pauseDetails.
    json["pauseStopMicroseconds"] = spreadJson(spreadOf(reactionTimes(report, true), nanosecondsInAMicrosecond));
    json["pauseResumeMicroseconds"] = spreadJson(spreadOf(reactionTimes(report, false), nanosecondsInAMicrosecond));
    json["pauseDetails"] = pausesJson(report);
    json["clientPeakMemoryEarlyBytes"] = optionalJson(report.clientPeakMemoryEarly);
    json["clientPeakMemoryAtEndBytes"] = optionalJson(report.clientPeakMemoryAtEnd);
    json["controlled"] = report.controlled;
    json["endMilliseconds"] = report.endNanoseconds
                                  ? Json(realMillisecondsIn(std::chrono::nanoseconds{*report.endNanoseconds}))
                                  : Json(nullptr);
    // Both are false when the end is not known, which then gives null for the exit status and for
    // the crash.
    const bool exited = report.clientEnd && !report.clientEnd->crashed;
    const bool crashed = report.clientEnd && report.clientEnd->crashed;
    json["clientExitStatus"] = exited ? Json(report.clientEnd->exitStatus) : Json(nullptr);
    // A client that was killed is not reported as crashed, even if its end looks like a crash;
    // clientKilled tells that case.
    json["clientCrash"] =
        crashed && !report.clientKilled ? Json(os::crashName(report.clientEnd->crashCode)) : Json(nullptr);
    json["clientKilled"] = report.clientKilled;
    json["interruptedBy"] = report.interruption ? Json(report.interruption->name) : Json(nullptr);
    // The full number, as in the summary. The array below may be shorter, by violationsNotKept.
    json["violationCount"] = static_cast<std::int64_t>(report.violations.size()) + report.violationsNotKept;
    json["violationsNotKept"] = report.violationsNotKept;
    json["violations"] = Json::array();
    for (const Violation& violation : report.violations) {
        json["violations"].push_back({{"state", violation.state}, {"what", violation.what}});
    }
    // Names come from the client and may hold bytes that are no text.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace qk
