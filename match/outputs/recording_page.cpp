// --replay FILE --report PAGE: the recorded match drawn as it happened. Its
// figures come from measureRecordingFile alone, and each also sits in a data-
// attribute, so that a test can check them against the recording.
#include <algorithm>
#include <array>
#include <cinttypes>

#include "match/figures/figures.h"
#include "match/outputs/html_page.h"
#include "match/outputs/outputs.h"

namespace qk {
namespace {

// Takes microseconds, as a recording stores them. Three decimals keep each one: 1,500 becomes
// "1.500".
std::string milliseconds(std::int64_t microseconds) {
    return formatted("%.3f", realMillisecondsIn(std::chrono::microseconds{microseconds}));
}

// A pause's length in milliseconds, whatever its recorded times.
std::string lengthOf(const RecordedPause& pause) {
    // The times come from a file and may be any number, so a plain subtraction could overflow,
    // which is undefined for signed integers. From 2,000,000 to 2,350,000 us gives "350.000".
    return milliseconds(saturatingDifference(pause.toMicroseconds, pause.fromMicroseconds));
}

// The crash, or the client's end, in words with its state; empty when it
// ended as a match should.
std::string crashWithState(const RecordedMatch& match) {
    // A crash record is asked before the client's end because it tells more: the state, and
    // whether it was another thread than the turn thread.
    if (match.crash) {
        return formatted("crashed on state %" PRId32 "%s: ", match.crash->counter,
                         match.crash->thread == CrashedThread::turnThread ? "" : " (on another thread)") +
               crashInWords(*match.crash);
    }
    if (match.clientEnd && endedInACrash(*match.clientEnd)) {
        return formatted("crashed on state %" PRId32 ": ", match.clientEnd->counter) +
               clientEndInWords(*match.clientEnd);
    }
    // The empty text is an answer in itself: verdictOf takes it to mean that the recording ended
    // without a crash.
    return {};
}

// How it went, in one line: the recorded end, and the replay's finding
// when there was one.
std::string verdictOf(const RecordedMatch& match, const ReplayReport* replay) {
    const std::string crashed = crashWithState(match);
    // The kind starts from the recording and later findings replace it, so the last one that
    // applies stays. A crashed recording whose replay differs is "replay-differs"; one whose
    // replay went well stays "crashed". The words are added up instead, so nothing found earlier
    // is lost.
    std::string kind = crashed.empty() ? "clean" : "crashed";
    std::string words = crashed.empty() ? std::string{"Recorded: "} : "The recorded client " + crashed + "; ";
    words += std::to_string(match.states) + " states, " + std::to_string(match.commands) + " commands";
    if (!match.unreadFrom.empty()) {
        kind = "unreadable";
        words += ", read only up to a fault";
    }
    if (replay != nullptr) {
        // A replay that failed has no comparison worth quoting, so its reason stands in place of
        // the counts.
        if (!replay->failure.empty()) {
            kind = "not-replayed";
            words += ". Not replayed: " + replay->failure;
        } else {
            const std::int64_t differing = differingCommands(*replay);
            // The exit status is asked as well because a replay can go wrong with each command
            // matching, for instance when the client broke the protocol.
            if (differing > 0 || replayExitStatus(*replay) != 0) kind = "replay-differs";
            words += formatted(". Replayed: %" PRId64 " of %" PRId64 " commands match", replay->commandsMatching,
                               replay->commandsCompared);
            // The list is tested before front(), since a replay in which nothing differs leaves it
            // empty.
            if (!replay->differingStates.empty()) {
                words += formatted(", first difference at state %" PRId32, replay->differingStates.front());
            }
            if (const std::string ended = replayedEndInWords(*replay); !ended.empty()) words += "; the client " + ended;
        }
    }
    return verdict(kind, words);
}

// The figures a team looks at first.
std::string glance(const RecordedMatch& match) {
    std::string rows;
    rows += figureRow("states", "states", std::to_string(match.states));
    rows += figureRow("commands", "commands", std::to_string(match.commands));
    // Think times are shown in microseconds and the pace below in milliseconds, so each call gives
    // spreadOf its own divisor. The divisor, the name of the row and its key have to change
    // together.
    if (const auto think = spreadOf(columnOf(match.thinks, &RecordedThink::nanoseconds), nanosecondsInAMicrosecond)) {
        rows += figureRow("think time median, us", "think-median-us", formatted("%.1f", think->median));
        rows += figureRow("think time p99, us", "think-p99-us", formatted("%.1f", think->p99));
    }
    if (const auto pace = spreadOf(columnOf(match.paces, &RecordedPace::nanoseconds), nanosecondsInAMillisecond)) {
        rows += figureRow("pace, ms a state (median)", "pace-median-ms", formatted("%.3f", pace->median));
    }
    rows += figureRow("pauses", "pauses", std::to_string(match.pauses.size()));
    rows += figureRow("states never seen", "never-seen", std::to_string(match.statesNeverSeen));
    // Shown only when there are some, as this tells of gaps in the recording itself and not of how
    // the client played.
    if (match.statesMissing > 0) {
        rows += figureRow("states not recorded in time", "states-missing", std::to_string(match.statesMissing));
    }
    // The crash record and the client's end are separate parts of a recording. Either may be
    // absent, and when both are there each gets its row.
    if (match.crash) {
        const std::string where = match.crash->thread == CrashedThread::turnThread
                                      ? "the strategy crashed on state "
                                      : "the strategy crashed on another thread than the turn thread, during state ";
        rows += figureRow(where + std::to_string(match.crash->counter), "crash", crashInWords(*match.crash));
    }
    if (const auto& end = match.clientEnd) {
        // This row comes for an ordinary end too, with "crashed, " put before it when the end was
        // a crash.
        rows += figureRow("the end", "client-end",
                          (endedInACrash(*end) ? "crashed, " : "") + clientEndInWords(*end) +
                              "; the state last served: " + std::to_string(end->counter));
    }
    return glanceTable(rows);
}

std::string figures(const RecordedMatch& match) {
    std::string rows;
    rows += figureRow("recorded by", "side", match.side == RecordingSide::client ? "the client" : "the platform");
    rows += figureRow("recorded on", "date", utcDate(match.startedUnixSeconds).value_or("not stated in the recording"));
    // The recorded registration is turned into the type a live match uses, so that both pages
    // share registrationRows. Without one the team row still appears and says so.
    if (match.registration) {
        rows += registrationRows(registrationOf(*match.registration));
    } else {
        rows += figureRow("team", "team", "not stated in the recording");
    }
    rows += figureRow("snapshots, repeats included", "snapshots", std::to_string(match.snapshots));
    rows += figureRow("length, s", "seconds",
                      formatted("%.3f", secondsIn(std::chrono::microseconds{match.lastMicroseconds})));
    if (const auto pace = spreadOf(columnOf(match.paces, &RecordedPace::nanoseconds), nanosecondsInAMillisecond)) {
        // A pace is turned into a rate: a median of 20 ms gives 1,000 / 20, or 50.0 states a
        // second. A median of zero is shown as 0.0, which avoids the division.
        rows += figureRow("pace: states a second", "states-per-second",
                          formatted("%.1f", pace->median > 0 ? millisecondsInASecond / pace->median : 0.0));
    }
    if (const auto think = spreadOf(columnOf(match.thinks, &RecordedThink::nanoseconds), nanosecondsInAMicrosecond)) {
        rows += figureRow("think time max, us", "think-max-us", formatted("%.1f", think->max));
    }
    rows += figureRow("jumps of the counter", "jumped", std::to_string(match.jumps.size()));
    // One jump counts as one here, though marksOf draws two marks for it. With 2,500 jumps the row
    // tells of 500 left out.
    rows += notDrawnRow("jumps of the counter", "jumped-not-drawn", static_cast<std::int64_t>(match.jumps.size()),
                        std::min(match.jumps.size(), marksDrawnMost));
    // A recording may hold any number of pauses, so marksOf caps them as it caps jumps, and this
    // row gives the difference.
    rows += notDrawnRow("pauses", "pauses-not-drawn", static_cast<std::int64_t>(match.pauses.size()),
                        std::min(match.pauses.size(), marksDrawnMost));
    if (match.cutShortAt) rows += figureRow("cut short at byte", "cut-at", std::to_string(*match.cutShortAt));
    // A time the recording's numbers put past what can be counted stops at
    // the end of the range; the figures above then say less than the file.
    const auto beyond = [](const auto& series) {
        // A point at the largest 64-bit value is taken as one that was stopped there. That many
        // nanoseconds is about 9.22 billion seconds, which is where the 292 years in the row come
        // from.
        return std::ranges::count_if(series, [](const auto& point) { return point.nanoseconds == int64Most; });
    };
    // Paces and thinks are added into one count, and the row is left out when no time reached the
    // end of the range.
    if (const auto count = beyond(match.paces) + beyond(match.thinks); count > 0) {
        rows += figureRow("times beyond what can be shown (292 years or more), counted as 292 years", "beyond-range",
                          std::to_string(count));
    }
    if (!match.unreadFrom.empty()) {
        rows += figureRow("read only up to a fault, drawn up to there", "unread-from", match.unreadFrom);
    }
    return "<h2>The recording</h2><table>" + rows +
           "</table><p class=\"caption\">A jump of the counter: a state after which the client missed the states "
           "between (a pause's jump not counted).</p>";
}

// A tick for each differing command, up to the cap.
void addDifferingMarks(std::vector<ChartMark>& marks, const ReplayReport& replay) {
    // Adds to the list it is given, so marksOf and replayMarksOf can both call it and the same
    // states are marked on the recording's charts and on the replay's.
    for (std::size_t i = 0; i < replay.differingStates.size() && i < marksDrawnMost; ++i) {
        const StateNumber counter = replay.differingStates[i];
        marks.push_back({static_cast<double>(counter), "differs",
                         formatted("state %" PRId32 ": the replayed command differs", counter)});
    }
}

// The recording's think time chart and its pace chart share this one list. Each kind that could
// grow with the file is capped by itself, so many jumps don't push out the pauses.
std::vector<ChartMark> marksOf(const RecordedMatch& match, const ReplayReport* replay) {
    std::vector<ChartMark> marks;
    // Without a replay there are no differing commands, and the list holds what the recording
    // alone can tell.
    if (replay != nullptr) addDifferingMarks(marks, *replay);
    // Each jump: a tick after the state it left, and a band over the states it passed.
    for (std::size_t i = 0; i < match.jumps.size() && i < marksDrawnMost; ++i) {
        // A jump from 10 to 15 gives a tick at 10 and a band over 11 to 14, the states the client
        // missed. Both ends of the jump were seen, hence the plus and minus one below.
        const StateNumber counter = match.jumps[i].from;
        marks.push_back({static_cast<double>(counter), "jumped",
                         formatted("after state %" PRId32 " the counter jumped: the client missed states", counter)});
        marks.push_back(neverSeenBand(counter + 1, match.jumps[i].to - 1));
    }
    // At most one crash is marked: the crash record when there is one, otherwise the client's end.
    // An end counts here only if it came on its own, so a client ended in another way gets no
    // crash mark.
    if (match.crash) {
        marks.push_back({static_cast<double>(match.crash->counter), "crash",
                         formatted("the strategy crashed on state %" PRId32 ": ", match.crash->counter) +
                             crashInWords(*match.crash)});
    } else if (match.clientEnd && match.clientEnd->way == ClientEndWay::onItsOwn && endedInACrash(*match.clientEnd)) {
        marks.push_back({static_cast<double>(match.clientEnd->counter), "crash",
                         formatted("the client crashed on state %" PRId32 ": ", match.clientEnd->counter) +
                             clientEndInWords(*match.clientEnd)});
    }
    // As on the live page: from 'S' (or the quiet's start) to the first state after 'R' (or the quiet).
    // However many pauses a recording holds, the page draws a bounded number of them.
    for (std::size_t i = 0; i < match.pauses.size() && i < marksDrawnMost; ++i) {
        // Without a state after the pause the band starts and ends at the pause's own counter, as
        // on the live page.
        const RecordedPause& pause = match.pauses[i];
        marks.push_back({static_cast<double>(pause.counter), "pause",
                         formatted("pause at state %" PRId32 ": %s ms", pause.counter, lengthOf(pause).c_str()),
                         static_cast<double>(pause.resumedCounter.value_or(pause.counter))});
    }
    return marks;
}

// What a pause band stands for, as this recording knows its pauses.
const char* pauseInWords(const RecordedMatch& match) {
    // The platform's recording knows its pauses by the letters it wrote. For a client's, one pause
    // known by letters is enough to choose those words for the whole key; with none, the key
    // explains the quiet that stands for a pause.
    if (match.side == RecordingSide::platform) return "a pause, from 'S' to the first state after 'R'";
    if (std::ranges::any_of(match.pauses, &RecordedPause::byLetters)) {
        return "a pause, from the 'S' the client obeyed to the first state after 'R'";
    }
    return "a pause the client lived (a quiet before a snapshot, far longer than its usual gap), to the state after "
           "it";
}

// The key of a chart over the states: its points, then every mark the
// recording's states may carry, each shown when the chart draws it.
std::array<KeyItem, 7> keyOfTheStates(const std::vector<ChartMark>& marks, const RecordedMatch& match,
                                      std::string_view points) {
    // Seven items, as the return type says; a new kind of mark needs both changed. The items hold
    // views and not copies, so the text passed as points must outlive the key. Both callers pass
    // literals.
    return {{
        {true, "points", points},
        {true, "median", "the median"},
        {hasMark(marks, "pause"), "pause", pauseInWords(match)},
        {hasMark(marks, "jumped"), "jumped", "a state after which the counter jumped"},
        {hasMark(marks, "never-seen"), "never-seen", "the states it jumped over, never seen"},
        {hasMark(marks, "differs"), "differs", "the replayed command differs"},
        {hasMark(marks, "crash"), "crash", "the state the client crashed on (dotted)"},
    }};
}

// No pauses means no heading either, so the page has no empty section.
std::string pauseList(const RecordedMatch& match) {
    if (match.pauses.empty()) return {};
    std::string list = "<h2>Pauses</h2><ul>";
    // The list has its own cap, lower than the chart's. Of 520 pauses, 500 are listed and the last
    // line says "and 20 more, not listed", while the chart still draws all 520.
    for (std::size_t i = 0; i < match.pauses.size() && i < statesListedMost; ++i) {
        const RecordedPause& pause = match.pauses[i];
        // The two times are seconds on the recording's clock and the length is in milliseconds.
        // The inner strings are temporaries that live until the outer call is done, which is as
        // long as their c_str() is needed.
        list += formatted("<li>at state %" PRId32 ": from %s s to %s s, %s ms (%s)</li>", pause.counter,
                          formatted("%.3f", secondsIn(std::chrono::microseconds{pause.fromMicroseconds})).c_str(),
                          formatted("%.3f", secondsIn(std::chrono::microseconds{pause.toMicroseconds})).c_str(),
                          lengthOf(pause).c_str(), pause.byLetters ? "from 'S' to 'R'" : "a quiet the client lived");
    }
    if (match.pauses.size() > statesListedMost) {
        list += "<li>and " + std::to_string(match.pauses.size() - statesListedMost) + " more, not listed</li>";
    }
    return list + "</ul>";
}

// The replay's think times taken as the recording's were: by the stand-in
// on both sides for a platform's recording, by the client on both for a
// client's (from the recording the replayed client made of itself). None
// when the client replayed into wrote none.
std::optional<std::vector<std::int64_t>> replayedThinkLikeRecorded(const RecordedMatch& match,
                                                                   const ReplayReport& replay) {
    // The replay's own measure is taken at the platform's side, so it can be set beside a
    // platform's recording as it is.
    if (match.side == RecordingSide::platform) return columnOf(replay.thinks, &ReplayedThink::nanoseconds);
    // For a client's recording the times have to come from the replayed client itself. An own
    // recording without a single think time counts as none, so the caller gets either nothing or a
    // list with something in it.
    if (replay.ownRecording && !replay.ownRecording->thinks.empty()) {
        return columnOf(replay.ownRecording->thinks, &RecordedThink::nanoseconds);
    }
    return std::nullopt;
}

// The replay's think time against the recording's: each quantile with its
// interval, and the change with a verdict only where the intervals part.
std::string thinkChangeRows(const RecordedMatch& match, const ReplayReport& replay) {
    std::string rows;
    // No replayed commands with a time, no rows at all, not even the one that says how times were
    // taken.
    if (replay.thinks.empty()) return rows;
    const auto replayedTimes = replayedThinkLikeRecorded(match, replay);
    // Times taken at different ends of the connection would differ by more than the client's
    // thinking. So no numbers are given here, just the row that says why.
    if (!replayedTimes) {
        return figureRow("how the think times were taken", "replay-think-taken",
                         "the recording's by its client, from reading a snapshot to writing the command; the client "
                         "replayed into recorded none of its own, so the two are not compared");
    }
    rows += figureRow("how the think times were taken", "replay-think-taken",
                      match.side == RecordingSide::client
                          ? "both by the client, from reading a snapshot to writing the command: the recorded one "
                            "in its recording, this one in the recording the replay had it make"
                          : "both by the platform's side, from writing the snapshot to reading the command");
    // The fraction picks the quantile, the name is for the reader and the key goes into the data-
    // attributes, such as "replay-think-p99-us". A further entry adds its rows by itself.
    constexpr struct {
        double fraction;
        const char* name;
        const char* key;
    } quantiles[] = {{0.5, "median", "median"}, {0.99, "p99", "p99"}};
    const std::vector<std::int64_t> recordedTimes = columnOf(match.thinks, &RecordedThink::nanoseconds);
    for (const auto& quantile : quantiles) {
        // The result is read below without a test. That rests on the list having at least one
        // time, which the two returns above see to: one for a platform's recording, the other for
        // a client's.
        auto replayed = quantileInterval(*replayedTimes, quantile.fraction, nanosecondsInAMicrosecond);
        // A client's own times are whole microseconds too.
        if (match.side == RecordingSide::client) {
            // The interval is widened by a microsecond either way, and its low end stops at zero
            // because a time can't be negative: 12.0 to 15.0 becomes 11.0 to 16.0, and 0.4 to 3.0
            // becomes 0.0 to 4.0. Times taken by the platform's side are left as they are.
            replayed->low = std::max(0.0, replayed->low - 1);
            replayed->high += 1;
        }
        // The replayed row is added before the recorded times are looked at, so it stays on the
        // page even when there is nothing to compare it with. The doubled percent sign prints as
        // one.
        rows += figureRow(formatted("replayed: think time %s, us (95%% interval)", quantile.name),
                          formatted("replay-think-%s-us", quantile.key),
                          formatted("%.1f (%.1f to %.1f)", replayed->value, replayed->low, replayed->high));
        auto recorded = quantileInterval(recordedTimes, quantile.fraction, nanosecondsInAMicrosecond);
        // A recording without think times has no quantile to compare with, so this quantile ends
        // with the replayed row alone.
        if (!recorded) continue;
        // A recording's times are whole microseconds, so a time between two
        // of them may be a microsecond off either way.
        recorded->low = std::max(0.0, recorded->low - 1);
        recorded->high += 1;
        // The comparison comes after both intervals were widened. Done earlier, a change smaller
        // than the rounding of the recorded times could pass for a real one.
        const TimeChange change = timeChange(*recorded, *replayed);
        // A ratio may be absent, and is then shown as "-" so that the row keeps its form.
        const auto times = [](const std::optional<double>& ratio) {
            return ratio ? formatted("%.3f", *ratio) : std::string{"-"};
        };
        rows += figureRow(formatted("replayed against recorded: think time %s (recorded %.1f us, %.1f to %.1f)",
                                    quantile.name, recorded->value, recorded->low, recorded->high),
                          formatted("replay-think-%s-change", quantile.key),
                          std::string{change.verdict} + ", ratio " + times(change.ratio) + " (" + times(change.low) +
                              " to " + times(change.high) + ")");
    }
    return rows;
}

std::string comparison(const RecordedMatch& match, const ReplayReport& replay) {
    std::string section = "<h2>Replayed against the client</h2><table>";
    section += figureRow("states replayed", "replay-states", std::to_string(replay.statesReplayed));
    // A row that would say zero is left out here, as with the close commands and the cut waits
    // below: each tells of something out of the ordinary.
    if (replay.statesAfterEnd > 0) {
        section += figureRow("states after the recording's 'E', not replayed", "replay-after-end",
                             std::to_string(replay.statesAfterEnd));
    }
    section += figureRow("commands matching", "replay-matching",
                         std::to_string(replay.commandsMatching) + " of " + std::to_string(replay.commandsCompared));
    // Commands that differ by rounding alone get rows of their own, apart from the differing ones,
    // so that a reader can tell noise from a changed decision.
    if (replay.commandsClose > 0) {
        section += figureRow(formatted("commands differing only in a real's last bits (%" PRIu64
                                       " %s in the last place at most; --exact counts them as differing)",
                                       replay.closeUnitsSeen, replay.closeUnitsSeen == 1 ? "unit" : "units"),
                             "replay-close", std::to_string(replay.commandsClose));
        // front() needs an entry, so a commandsClose above zero must come with at least one in
        // closeDifferences.
        const ReplayDifference& first = replay.closeDifferences.front();
        section += figureRow("the first of them", "replay-close-first",
                             formatted("at state %" PRId32 ": ", first.counter) + first.difference.what);
    }
    const std::int64_t differing = differingCommands(replay);
    // The name of the row depends on the count, because addDifferingMarks stops at the cap: up to
    // 2,000 each one is marked, and from 2,001 on the row says that only the first 2,000 are.
    section +=
        figureRow(differing > static_cast<std::int64_t>(marksDrawnMost)
                      ? "commands differing (the first " + std::to_string(marksDrawnMost) + " marked on the charts)"
                      : std::string{"commands differing (each marked on the charts)"},
                  "replay-differing", std::to_string(differing));
    // Each difference kept in detail gets two rows: what differs, and the command that shows that
    // state whole.
    for (const ReplayDifference& difference : replay.differences) {
        section += figureRow("difference", "replay-difference",
                             formatted("at state %" PRId32 ": ", difference.counter) + difference.difference.what);
        section += figureRow("to see that state whole, the snapshot and both commands", "replay-see-state",
                             stateCommand(replay.recording, difference.counter));
    }
    // Late commands and states never seen have a meaning only when the replay kept the recorded
    // times, so these rows depend on it, as do those on marks not drawn further down.
    if (replay.atRecordedPace) {
        section += figureRow("at the recorded pace: late commands", "replay-late", std::to_string(replay.late.count));
        section += figureRow("at the recorded pace: states never seen", "replay-never-seen",
                             std::to_string(replay.statesNeverSeen));
        // Waits that were cut make the replay shorter than the recording, so the time taken out is
        // told: 2,500,000 us reads "2.500 s taken out".
        if (replay.waitsCut > 0) {
            section += figureRow("at the recorded pace: waits cut to the time-out", "replay-waits-cut",
                                 formatted("%" PRId64 " (%.3f s taken out)", replay.waitsCut,
                                           secondsIn(std::chrono::microseconds{replay.microsecondsCut})));
        }
    }
    section += thinkChangeRows(match, replay);
    if (replay.atRecordedPace) {
        std::int64_t neverSeenMarked = 0;
        for (std::size_t i = 0; i < replay.neverSeenRuns.size() && i < marksDrawnMost; ++i) {
            // The total below counts states, so the runs drawn are turned into states too: runs of
            // 3 to 7 and 10 to 10 make 5 + 1 = 6. The last state is widened to 64 bits before the
            // subtraction, so the length can't overflow the counter's type.
            neverSeenMarked += std::int64_t{replay.neverSeenRuns[i].last} - replay.neverSeenRuns[i].first + 1;
        }
        section += notDrawnRow("late commands of the replay", "replay-late-not-drawn", replay.late.count,
                               std::min(replay.lateStates.size(), marksDrawnMost));
        // Here the figure is in states, where the live page's row of the same kind counts runs.
        // Passing the number of runs as drawn would claim far too many left out.
        section += notDrawnRow("states the replay never saw", "replay-never-seen-not-drawn", replay.statesNeverSeen,
                               static_cast<std::size_t>(neverSeenMarked));
    }
    if (const std::string ended = replayedEndInWords(replay); !ended.empty()) {
        section += figureRow("how the replayed client ended", "replay-client-end", ended);
    }
    // Present when the recorded client crashed or ended on its own. The row says which, gives the
    // cause and tells whether the replayed client did the same, with what happened instead when
    // that is known.
    if (const auto& crash = replay.recordedCrash) {
        section += figureRow(
            crash->crashed ? "the recorded client crashed on state " + std::to_string(crash->counter)
                           : "the recorded client ended on its own on state " + std::to_string(crash->counter),
            "replay-recorded-crash",
            crash->cause +
                (crash->reproduced
                     ? "; this one did too"
                     : "; this one did not" + (crash->otherwise.empty() ? std::string{} : ": " + crash->otherwise)));
        // A crash that did not come back may be due to another build, so this row stands next to
        // the crash and is asked for only when there is one.
        if (const std::string other = otherBuild(replay); !other.empty()) {
            section += figureRow("the build replayed into", "replay-other-build", other);
        }
    }
    // endComparison is empty when both ends were ordinary or when the recorded crash says it
    // already, so the page doesn't tell the same thing twice.
    if (const std::string ends = endComparison(replay); !ends.empty()) {
        section += figureRow("the two ends", "replay-end-comparison", ends);
    }
    for (const std::string& violation : replay.violations)
        section += figureRow("violation", "replay-violation", violation);
    // The reason of a failed replay comes last, after whatever was counted before it stopped.
    if (!replay.failure.empty()) section += figureRow("not replayed", "replay-failure", replay.failure);
    return section + "</table>";
}

// What the charts mark only with hover titles, as lists: the recording's
// jumps, and the replay's differing states, late commands and states never
// seen.
std::string markLists(const RecordedMatch& match, const ReplayReport* replay) {
    std::vector<std::string> jumps;
    for (std::size_t i = 0; i < match.jumps.size() && i < statesListedMost; ++i) {
        // Both ends named are states the client saw: "after 10 to 15" means that 11 to 14 were
        // missed.
        jumps.push_back(formatted("after %" PRId32 " to %" PRId32, match.jumps[i].from, match.jumps[i].to));
    }
    std::string lists =
        stateList("jumps of the counter in the recording", jumps, static_cast<std::int64_t>(match.jumps.size()));
    // Without a replay the recording's jumps are all there is to list. Below this line the pointer
    // may be used freely.
    if (replay == nullptr) return lists;
    std::vector<std::string> differing, late, neverSeen;
    // The three lists stop at statesListedMost, while the totals passed to stateList below are not
    // cut, so it can say how many are left out.
    for (std::size_t i = 0; i < replay->differingStates.size() && i < statesListedMost; ++i) {
        differing.push_back(std::to_string(replay->differingStates[i]));
    }
    for (std::size_t i = 0; i < replay->lateStates.size() && i < statesListedMost; ++i) {
        late.push_back(std::to_string(replay->lateStates[i]));
    }
    for (std::size_t i = 0; i < replay->neverSeenRuns.size() && i < statesListedMost; ++i) {
        neverSeen.push_back(runInWords(replay->neverSeenRuns[i].first, replay->neverSeenRuns[i].last));
    }
    return lists + stateList("states whose replayed command differs", differing, differingCommands(*replay)) +
           stateList("states whose replayed command came late", late, replay->late.count) +
           stateList("runs of states the replay never saw", neverSeen,
                     static_cast<std::int64_t>(replay->neverSeenRuns.size()));
}

// The counters of a series, as a chart's x.
template <typename Point>
std::vector<double> asX(const std::vector<Point>& series) {
    // Works for any series whose points have a counter: recorded thinks, replayed thinks and
    // paces. The order is kept, because timeChart pairs each x with the time at the same place.
    std::vector<double> xs;
    xs.reserve(series.size());
    for (const Point& point : series) xs.push_back(point.counter);
    return xs;
}

// What the replay itself did, state by state: its differences, and at the
// recorded pace its late commands and the states it never saw; its crash
// where it crashed.
std::vector<ChartMark> replayMarksOf(const ReplayReport& replay) {
    // Called twice for a page: recordingPage needs the marks to find how far the axis must reach,
    // and replayChart draws them. Both calls get the same replay, so the axis fits what is drawn.
    std::vector<ChartMark> marks;
    addDifferingMarks(marks, replay);
    for (std::size_t i = 0; i < replay.lateStates.size() && i < marksDrawnMost; ++i) {
        const StateNumber counter = replay.lateStates[i];
        marks.push_back({static_cast<double>(counter), "late",
                         formatted("state %" PRId32 ": the command came after the state was replaced", counter)});
    }
    for (std::size_t i = 0; i < replay.neverSeenRuns.size() && i < marksDrawnMost; ++i) {
        marks.push_back(neverSeenBand(replay.neverSeenRuns[i].first, replay.neverSeenRuns[i].last));
    }
    // The crash is placed at the last state served to the client. When none was served there is no
    // place for it, so the chart has no crash mark, and the comparison table still tells how the
    // client ended.
    if (replay.clientEnd && replay.clientEnd->crashed && replay.lastServedCounter) {
        marks.push_back({static_cast<double>(*replay.lastServedCounter), "crash",
                         "the replayed client " + replayedEndInWords(replay)});
    }
    return marks;
}

std::string replayChart(const ReplayReport& replay, double lastCounter) {
    // With no think times the section is left out whole, heading and histogram included.
    if (replay.thinks.empty()) return {};
    const std::vector<std::int64_t> thinks = columnOf(replay.thinks, &ReplayedThink::nanoseconds);
    const std::vector<ChartMark> marks = replayMarksOf(replay);
    // This key is not keyOfTheStates: a replay's chart can show late commands, and it has no
    // pauses or jumps of its own to explain.
    const KeyItem key[] = {
        {true, "points", "a command, from its state's snapshot to it, as the stand-in saw it"},
        {true, "median", "the median"},
        {hasMark(marks, "late"), "late", "a command that came after its state was replaced"},
        {hasMark(marks, "never-seen"), "never-seen", "states the replayed client never saw"},
        {hasMark(marks, "differs"), "differs", "the replayed command differs"},
        {hasMark(marks, "crash"), "crash", "the state the replayed client crashed on (dotted)"},
    };
    // The columns and marks are named because timeChart is given spans into them. No happenedAt is
    // passed, so the ticks of this axis give the state without a time.
    const std::vector<double> counters = asX(replay.thinks);
    return "<h2>Think time by state, replayed</h2>" +
           timeChart({.ariaLabel = "replayed think time by state",
                      .xName = "state (counter)",
                      .xMax = lastCounter,
                      .xs = counters,
                      .nanoseconds = thinks,
                      .marks = marks,
                      .key = key}) +
           "<h2>How the replayed think times spread</h2>" + timeHistogram("replayed think time histogram", thinks);
}

}  // namespace

std::string recordingPage(const std::string& path, const RecordedMatch& match, const ReplayReport* replay) {
    std::string page = pageStart("recorded match " + path);
    // The path comes from outside and is escaped before it goes into the heading.
    page += "<h1>Recorded match " + htmlEscaped(path) + "</h1>";
    page += verdictOf(match, replay) + glance(match);
    // Made once and used three times: for the end of the axis, for the think time chart and for
    // the pace chart.
    const std::vector<ChartMark> marks = marksOf(match, replay);
    // The axis runs to the last state, as the live page's does, and past the
    // last state answered to the one the client crashed on. Both the
    // recording's charts and the replay's share it, so that one state stands
    // at one place on each.
    double lastCounter = 1;
    // Adding 0.0 makes the counter a double, since std::max needs both arguments of one type. The
    // start value of 1 gives the axis a width even when the recording has no think times.
    for (const RecordedThink& think : match.thinks) lastCounter = std::max(lastCounter, think.counter + 0.0);
    for (const ChartMark& mark : marks) {
        // Of the recording's own marks only the crash can move the end of the axis: a client that
        // crashed before answering leaves no think time for that state.
        if (mark.cssClass == "crash") lastCounter = std::max(lastCounter, mark.x);
    }
    if (replay != nullptr) {
        // The replay may have come further than the recording, so its states count too. This has
        // to be done before the first chart is drawn, or the charts would not share one axis.
        for (const ReplayedThink& think : replay->thinks) lastCounter = std::max(lastCounter, think.counter + 0.0);
        for (const ChartMark& mark : replayMarksOf(*replay)) {
            // The end of a band is taken as one past its last state, so one is taken off: a band
            // from 11 with its end at 15 covers states up to 14, and the axis reaches 14. A line
            // has no end and counts with its x.
            lastCounter = std::max(lastCounter, mark.xEnd ? *mark.xEnd - 1 : mark.x);
        }
    }
    if (!match.thinks.empty()) {
        const std::vector<std::int64_t> thinks = columnOf(match.thinks, &RecordedThink::nanoseconds);
        // The times of the snapshots, in the same order as the think times, let each tick of the
        // axis say when that state was reached.
        const std::vector<std::int64_t> thinksAt = columnOf(match.thinks, &RecordedThink::snapshotAt);
        const auto key = keyOfTheStates(marks, match, "a command, from its state's snapshot to it");
        page += "<h2>Think time by state</h2>";
        const std::vector<double> thinkCounters = asX(match.thinks);
        page += timeChart({.ariaLabel = "think time by state",
                           .xName = "state (counter)",
                           .xMax = lastCounter,
                           .xs = thinkCounters,
                           .nanoseconds = thinks,
                           .marks = marks,
                           .key = key,
                           .happenedAt = thinksAt});
        page += "<h2>How the think times spread</h2>" + timeHistogram("think time histogram", thinks);
    }
    // The replayed chart follows the recorded one at once and gets the same lastCounter, so the
    // two can be read against each other state by state.
    if (replay != nullptr) page += replayChart(*replay, lastCounter);
    // The pace has its own test because it is a series apart from the think times: either chart
    // can appear without the other.
    if (!match.paces.empty()) {
        const std::vector<std::int64_t> paces = columnOf(match.paces, &RecordedPace::nanoseconds);
        const std::vector<std::int64_t> pacesAt = columnOf(match.paces, &RecordedPace::at);
        page += "<h2>The platform's pace: time from one new state to the next</h2>";
        // The same marks as on the think time chart, with just the words for the points changed: a
        // point here is a new state and not a command.
        const auto key = keyOfTheStates(marks, match, "a new state, from the one before it");
        const std::vector<double> paceCounters = asX(match.paces);
        page += timeChart({.ariaLabel = "time between new states",
                           .xName = "state (counter)",
                           .xMax = lastCounter,
                           .xs = paceCounters,
                           .nanoseconds = paces,
                           .marks = marks,
                           .key = key,
                           .happenedAt = pacesAt});
    }
    page += pauseList(match);
    // The table of the comparison comes even when the replay failed, since it also gives the
    // reason.
    if (replay != nullptr) page += comparison(match, *replay);
    // The recording's figures and the long lists close the page, so that the verdict, the charts
    // and the comparison are met first.
    return page + figures(match) + markLists(match, replay) + "</body></html>\n";
}

}  // namespace qk
