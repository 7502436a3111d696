// A replay's line (one for each recording of a folder), its JSON and its
// exit status.
#include <algorithm>

#include <nlohmann/json.hpp>

#include <cinttypes>

#include "match/figures/figures.h"
#include "match/outputs/outputs.h"
#include "match/outputs/slow_json.h"
#include "text/unicode.h"

namespace qk {

// Checks run from strongest to weakest, and the first that applies decides. An interruption gives
// its own status, a file passed over as no recording gives 0, and a failure of the replay or of
// its outputs gives 2. After those, the result is 0 if the client played and ended as the
// recording did, and 1 if it did not. replayJsonText stores the same number under exitStatus, so a
// change here shows there too.
int replayExitStatus(const ReplayReport& report) {
    if (report.interruption) return report.interruption->exitStatus;
    // Tested before the failures, so a folder that also holds other kinds of file does not fail
    // for them. replayLine keeps the same order.
    if (report.passedOver) return 0;
    if (!report.failure.empty() || !report.outputFailure.empty()) return 2;
    // A crash the recording holds, reproduced, is the replay going as recorded.
    const bool crashedAsRecorded = report.recordedCrash && report.recordedCrash->reproduced;
    // The recorded client ended at this state and the replayed one went on. That alone rules out
    // 0, even if the replayed client then exited with status 0 and every compared command matched.
    const bool playedOnPastACrash = report.recordedCrash && !report.recordedCrash->reproduced;
    // clientEnd is tested first because the other two read through it. An end that is not known
    // therefore counts as not ended well.
    const bool endedWell = report.clientEnd && !report.clientEnd->crashed && report.clientEnd->exitStatus == 0;
    // Every condition must hold for 0. A reproduced crash stands in for a clean end: a client that
    // crashed where the recording did, with no differing command and no violation, gives 0, while
    // one that exited with status 3 and reproduced no crash gives 1. States recorded after the end
    // were not replayed, so a single one is enough for 1.
    return differingCommands(report) == 0 && report.violations.empty() && (endedWell || crashedAsRecorded) &&
                   !playedOnPastACrash && report.statesAfterEnd == 0
               ? 0
               : 1;
}

namespace {

// A file name is text from outside: shown so that nothing in it can act on a terminal.
std::string shownName(const std::string& path) { return escapedForDisplay(utf8ToUtf16Escaped(path)); }

}  // namespace

// Builds the line by adding clauses, each opened with "; " and left out when there is nothing to
// say. A file passed over or a failed replay returns early, as its figures would mean nothing. No
// newline is added at the end, so that is left to the caller.
std::string replayLine(const ReplayReport& report) {
    if (report.passedOver) {
        return shownName(report.recording) + ": passed over: its first bytes are not a recording's";
    }
    // The failure text takes the place of the figures; an outputFailure, in contrast, is added
    // after them at the end, since the replay itself did run.
    if (!report.failure.empty()) return shownName(report.recording) + ": not replayed: " + report.failure;
    std::string line = shownName(report.recording) + ": " + std::to_string(report.statesReplayed) + " states, " +
                       std::to_string(report.commandsMatching) + " of " + std::to_string(report.commandsCompared) +
                       " commands match";
    // commandsClose guards the call to front(): whoever fills the report must keep at least one
    // entry in closeDifferences whenever commandsClose is above zero, or front() reads from an
    // empty vector.
    if (report.commandsClose > 0) {
        const ReplayDifference& first = report.closeDifferences.front();
        // The two plurals are chosen apart, because the number of commands and the number of units
        // are unrelated. One command that is off by 2 units reads "1 command differs only in a
        // real's last bits (2 units in the last place at most...".
        line += "; " + std::to_string(report.commandsClose) +
                (report.commandsClose == 1 ? " command differs" : " commands differ") +
                formatted(" only in a real's last bits (%" PRIu64
                          " %s in the last place at most, as two C runtimes' library functions may; --exact "
                          "counts them as differences), first at state ",
                          report.closeUnitsSeen, report.closeUnitsSeen == 1 ? "unit" : "units") +
                std::to_string(first.counter) + ": " + first.difference.what;
    }
    // differences holds the ones kept in words, while differingCommands gives the full number, so
    // the count comes from the latter and the example from the former.
    if (!report.differences.empty()) {
        const ReplayDifference& first = report.differences.front();
        const std::int64_t differing = differingCommands(report);
        line += "; " + std::to_string(differing) + (differing == 1 ? " command differs" : " commands differ") +
                ", first difference at state " + std::to_string(first.counter) + " (snapshot " +
                std::to_string(first.snapshotServed) + " served): " + first.difference.what;
        // The rest by state alone, so that the line stays a line: the JSON
        // has the first few in words and every state, the page marks them.
        const std::size_t named = std::min(report.differingStates.size(), differencesInWords);
        // Starts at 1 because the state at index 0 has already been named as the first difference.
        // With differing states 10, 12 and 15, and room to name three, this adds "; differing too
        // at states 12, 15". With a single one the loop adds nothing.
        for (std::size_t next = 1; next < named; ++next) {
            line += (next == 1 ? "; differing too at states " : ", ") + std::to_string(report.differingStates[next]);
        }
        // named counts the first difference too, so the subtraction leaves just the states not yet
        // mentioned: 12 differing with 5 named gives " and 7 more". The cast keeps the comparison
        // and the subtraction signed. The wording then depends on whether the report kept every
        // differing state or had to stop and count the rest.
        if (differing > static_cast<std::int64_t>(named)) {
            line += " and " + std::to_string(differing - static_cast<std::int64_t>(named)) +
                    (report.differingStatesNotKept > 0
                         ? " more (the states of the first " + std::to_string(differingStatesKept) +
                               " in --json and on --report's charts, the rest counted)"
                         : std::string{" more (all in --json and on --report's charts)"});
        }
    }
    // Lateness, unseen states and shortened waits are told for a replay at the recorded pace
    // alone; replayJsonText sets the matching keys to null otherwise.
    if (report.atRecordedPace) {
        line += "; at the recorded pace, " + std::to_string(report.late.count) +
                (report.late.count == 1 ? " command" : " commands") + " came after their state was replaced";
        // The worst delay and its state describe some late command, so they are left out when none
        // was late.
        if (report.late.count > 0) {
            line += formatted(" (worst %.3f ms late, at state %" PRId32 ")",
                              realMillisecondsIn(std::chrono::nanoseconds{report.late.worstNanoseconds}),
                              report.late.worstState);
        }
        line += ", " + std::to_string(report.statesNeverSeen) + " states never seen";
        if (report.waitsCut > 0) {
            // waitsCut counts the waits and microsecondsCut sums what was removed from them. Two
            // waits with 1500000 microseconds removed read "2 waits longer than the time-out cut
            // to it (1.500 s taken out)".
            line += formatted(", %" PRId64 " %s than the time-out cut to it (%.3f s taken out)", report.waitsCut,
                              report.waitsCut == 1 ? "wait longer" : "waits longer",
                              secondsIn(std::chrono::microseconds{report.microsecondsCut}));
        }
        // From this state on the two clients were no longer given the same input, so the
        // differences are split there: the ones before it cannot be put down to other states
        // having been seen.
        if (report.sawOtherStatesFrom) {
            // The second part is the total less this one, so the two always add up to
            // differingCommands. With 7 differences, 2 of them earlier, the line says "2
            // differences before it, 5 from it".
            const std::int64_t before = differencesBeforeOtherStates(report);
            line += "; from state " + std::to_string(*report.sawOtherStatesFrom) +
                    " on this client saw other states than the recorded one, so a strategy that keeps state may "
                    "differ from there for that alone (" +
                    std::to_string(before) + (before == 1 ? " difference" : " differences") + " before it, " +
                    std::to_string(differingCommands(report) - before) +
                    " from it); --pace asked serves every recorded state, to compare strategies exactly";
        }
    }
    // A recorded end other than the usual one is told whether or not it happened again. The
    // crashed flag only chooses the verb, so the same clause covers a client that ended on its
    // own.
    if (const auto& crash = report.recordedCrash) {
        const std::string ended = crash->crashed ? "crashed" : "ended on its own";
        // The conditional binds more loosely than +, so each arm is a whole sentence. What
        // happened instead is added to the second arm when it is known, and its colon is left out
        // with it.
        line += crash->reproduced ? "; " + ended + " at state " + std::to_string(crash->counter) + ", as recorded (" +
                                        crash->cause + ")"
                                  : "; the recorded client " + ended + " at state " + std::to_string(crash->counter) +
                                        " (" + crash->cause + "), this one did not" +
                                        (crash->otherwise.empty() ? std::string{} : ": " + crash->otherwise);
    }
    // otherBuild and endComparison return an empty string when they have nothing to report.
    // Holding the result in the if saves building the text twice.
    if (const std::string other = otherBuild(report); !other.empty()) line += "; " + other;
    if (const std::string ends = endComparison(report); !ends.empty()) line += "; " + ends;
    // Violations are listed in full here, with no limit like the one on differing states, so a
    // replay with many of them gives a long line.
    for (const std::string& violation : report.violations) line += "; " + violation;
    // Gaps in the recording are told but not judged: replayExitStatus does not read this count,
    // nor the repeats not served, nor the byte where a recording is cut short.
    if (report.statesMissing > 0) {
        line += "; the recording misses " + std::to_string(report.statesMissing) +
                " states its client could not write in time";
    }
    // Unlike the other remarks on the recording itself, this one also turns the exit status to 1.
    if (report.statesAfterEnd > 0) {
        line += "; the recording goes on for " + std::to_string(report.statesAfterEnd) +
                " states after its 'E', which were not replayed";
    }
    if (report.repeatsNotServed > 0) {
        line += "; " + std::to_string(report.repeatsNotServed) +
                " repeats were not served, more than the recording's times can hold or than 10000 for one entry "
                "(first at state " +
                std::to_string(report.firstRepeatsNotServedAt) + ")";
    }
    // An optional and not a zero marks an uncut recording, so that a cut at byte 0 could still be
    // told.
    if (report.cutShortAt) {
        line += "; the recording is cut short at byte " + std::to_string(*report.cutShortAt) + ", replayed up to there";
    }
    // The figures before this clause stay in the line and cover the replay up to the interruption.
    if (report.interruption) {
        line += std::string{"; interrupted by "} + report.interruption->name + ", the client killed there";
    }
    // Comes last, after all the figures. They still hold, although replayExitStatus gives 2 for
    // this unless the replay was interrupted.
    if (!report.outputFailure.empty()) line += "; " + report.outputFailure;
    return line;
}

namespace {

// The bytes up to the last that is not zero, 16 a line with their offset;
// the zeros after are counted.
std::string bytesInLines(std::span<const std::byte> bytes, std::string_view indent) {
    // Walks back over the zeros at the end, leaving shown one past the last byte that is not zero.
    // If every byte is zero it reaches 0, the loop below prints no line, and the text is just
    // "all" and the count.
    std::size_t shown = bytes.size();
    while (shown > 0 && bytes[shown - 1] == std::byte{0}) --shown;
    std::string text;
    for (std::size_t line = 0; line < shown; line += 16) {
        // A string_view need not end in a zero byte, so it is printed with an explicit length,
        // which printf formats take as an int. The offset is padded to four digits and grows wider
        // if it needs more.
        text += formatted("%.*s%04zx ", static_cast<int>(indent.size()), indent.data(), line);
        for (std::size_t at = line; at < std::min(line + 16, shown); ++at) {
            // std::byte is an enumeration with no implicit conversion to a number, so it must be
            // made unsigned before %02x can read it.
            text += formatted(" %02x", std::to_integer<unsigned>(bytes[at]));
        }
        text += "\n";
    }
    // Nothing is added when the last byte is not zero. An empty span also ends here with shown
    // equal to its size, and gives an empty text.
    if (shown < bytes.size()) {
        text += std::string{indent} + (shown == 0 ? "all " : "then ") + std::to_string(bytes.size() - shown) +
                " bytes of zero\n";
    }
    return text;
}

// The bytes as hexadecimal digits, two a byte, for a program to read back.
std::string hexOf(std::span<const std::byte> bytes) {
    // Zeros at the end are kept here, unlike in bytesInLines, so that a reader gets back the exact
    // length: half the number of digits.
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::byte b : bytes) text += formatted("%02x", std::to_integer<unsigned>(b));
    return text;
}

// Says "none" for a missing command, so that both command lines of shownStateText have something
// after their colon.
std::string commandInWords(const std::optional<CommandRecord>& command) {
    return command ? describeCommand(*command) : std::string{"none"};
}

// How the replayed command stands to the recorded one.
std::string commandsCompared(const ShownState& shown) {
    // The case with both commands missing has to come first, or it would be taken for one of the
    // next two. Once these three tests are passed, both optionals hold a command and may be
    // dereferenced.
    if (!shown.recordedCommand && !shown.replayedCommand) return "neither client answered this state";
    if (!shown.recordedCommand) return "a command where the recording has none";
    if (!shown.replayedCommand) return "no command where the recording has one";
    // An empty result means no difference at all. Commands that differ in a real's last bits are
    // not set apart here, as they are in replayLine.
    const auto difference = differenceBetween(*shown.recordedCommand, *shown.replayedCommand);
    return difference ? "they differ: " + difference->what : std::string{"the same, byte for byte"};
}

}  // namespace

// Gives an empty text when no state was asked for, so a caller can print the result as it comes.
// If a state was asked for but never served, a single line says so; otherwise the text runs over
// several lines, each ending in a newline.
std::string shownStateText(const ReplayReport& report) {
    if (!report.stateAsked) return {};
    const std::string name = shownName(report.recording);
    // stateAsked is the request and shownState the answer. The number in this message comes from
    // the request, as there is no served state to read it from.
    if (!report.shownState) {
        return formatted("state %" PRId32 " of ", *report.stateAsked) + name +
               ": never served (the recording holds no such state, or the replay ended before it)\n";
    }
    const ShownState& shown = *report.shownState;
    std::string text = formatted("state %" PRId32 " of ", shown.counter) + name +
                       formatted(", snapshot %" PRId64 " served:\n", shown.snapshotServed);
    text += formatted("  came %.6f s into the recorded match\n",
                      secondsIn(std::chrono::microseconds{shown.recordedMicroseconds}));
    text += "  the body, read as the stand-in lays out its own: " + describeSnapshotBody(shown.snapshot.body) + "\n";
    text += formatted("  the body's %zu bytes:\n", shown.snapshot.body.size());
    text += bytesInLines(shown.snapshot.body, "    ");
    // The newline is held back until the next entry begins, because the time of the command may
    // still have to go on this line.
    text += "  recorded command: " + commandInWords(shown.recordedCommand);
    // Both times count from the same start in the recording, so their difference is the recorded
    // client's delay: a snapshot at 1500 and a command at 4000 microseconds give 2.500 ms.
    if (shown.recordedCommandMicroseconds) {
        text += formatted(", %.3f ms after the snapshot",
                          realMillisecondsIn(std::chrono::microseconds{*shown.recordedCommandMicroseconds -
                                                                       shown.recordedMicroseconds}));
    }
    text += "\n  replayed command: " + commandInWords(shown.replayedCommand);
    // This is already a length of time, measured from the serving of the snapshot, so nothing is
    // subtracted as it is for the recorded command.
    if (shown.replayedThinkNanoseconds) {
        text += formatted(", %.3f ms after the snapshot was served",
                          realMillisecondsIn(std::chrono::nanoseconds{*shown.replayedThinkNanoseconds}));
    }
    text += "\n  " + commandsCompared(shown) + "\n";
    // The crash belongs in this text only if it happened on the state shown. The && makes sure
    // there is a crash before its counter is read.
    if (const auto& crash = report.recordedCrash; crash && crash->counter == shown.counter) {
        text += std::string{"  the recorded client "} + (crash->crashed ? "crashed" : "ended on its own") +
                " on this state: " + crash->cause + "\n";
        if (const std::string other = otherBuild(report); !other.empty()) text += "  " + other + "\n";
    }
    return text;
}

// The result is an array even for a single recording, so a reading program needs one form only.
// Keys that do not apply are null and not left out, and ordered_json keeps them in the order they
// are set here, so moving an assignment moves it in the output.
std::string replayJsonText(const std::vector<ReplayReport>& reports) {
    using Json = nlohmann::ordered_json;
    // Must be made an array by hand: a plain Json is null, and an empty list of reports would then
    // be written as null and not as [].
    Json all = Json::array();
    for (const ReplayReport& report : reports) {
        Json json;
        // The path goes in unescaped, unlike in the line for people. Bytes in it that are not
        // UTF-8 are dealt with when the text is written, at the end.
        json["recording"] = report.recording;
        // Both arms are wrapped in Json because the conditional needs one type. An empty failure
        // becomes null, so a program need not know that an empty string means none.
        json["failure"] = report.failure.empty() ? Json(nullptr) : Json(report.failure);
        json["passedOver"] = report.passedOver;
        json["outputFailure"] = report.outputFailure.empty() ? Json(nullptr) : Json(report.outputFailure);
        json["statesReplayed"] = report.statesReplayed;
        json["commandsCompared"] = report.commandsCompared;
        json["commandsMatching"] = report.commandsMatching;
        json["commandsDiffering"] = differingCommands(report);
        // Set to an empty array first, so that a replay without differences gives [] and not null;
        // closeDifferences and neverSeenRuns are treated the same way.
        json["differences"] = Json::array();
        for (const ReplayDifference& difference : report.differences) {
            // Every inner pair begins with a string, which makes nlohmann build an object from the
            // list and not an array of arrays.
            json["differences"].push_back({{"counter", difference.counter},
                                           {"snapshotServed", difference.snapshotServed},
                                           {"offsets", difference.difference.offsets},
                                           {"what", difference.difference.what}});
        }
        json["differingStates"] = report.differingStates;
        json["differingStatesNotKept"] = report.differingStatesNotKept;
        json["exact"] = report.exact;
        json["commandsClose"] = report.commandsClose;
        // Zero units would read as a measurement, so null is given when no command was close.
        json["closeUnitsMost"] = report.commandsClose > 0 ? Json(report.closeUnitsSeen) : Json(nullptr);
        json["closeDifferences"] = Json::array();
        for (const ReplayDifference& difference : report.closeDifferences) {
            json["closeDifferences"].push_back({{"counter", difference.counter},
                                                {"snapshotServed", difference.snapshotServed},
                                                {"offsets", difference.difference.offsets},
                                                {"what", difference.difference.what}});
        }
        json["pace"] = report.atRecordedPace ? "recorded" : "asked";
        // These four keys are written as null first and replaced below for a replay at the
        // recorded pace. That way they are present, and in the same place, at either pace.
        json["lateCommands"] = nullptr;
        json["statesNeverSeen"] = nullptr;
        json["waitsCut"] = nullptr;
        json["secondsCut"] = nullptr;
        if (report.atRecordedPace) {
            json["lateCommands"] = slowJson(report.late, nanosecondsInAMillisecond, "worstMillisecondsLate");
            json["statesNeverSeen"] = report.statesNeverSeen;
            json["waitsCut"] = report.waitsCut;
            json["secondsCut"] = secondsIn(std::chrono::microseconds{report.microsecondsCut});
        }
        json["thinkMicroseconds"] = nullptr;
        const std::vector<std::int64_t> thinks = columnOf(report.thinks, &ReplayedThink::nanoseconds);
        // The median decides whether there is anything to show. p99 is then dereferenced without a
        // test of its own, so quantileInterval has to give a value for 0.99 whenever it gives one
        // for 0.5 on the same times.
        if (const auto median = quantileInterval(thinks, 0.5, nanosecondsInAMicrosecond)) {
            const auto p99 = quantileInterval(thinks, 0.99, nanosecondsInAMicrosecond);
            // The times are kept in nanoseconds and given in microseconds. An interval is written
            // as an array of two numbers, low and then high.
            json["thinkMicroseconds"] = {{"answered", thinks.size()},
                                         {"median", median->value},
                                         {"medianInterval", {median->low, median->high}},
                                         {"p99", p99->value},
                                         {"p99Interval", {p99->low, p99->high}}};
        }
        json["lateStates"] = report.lateStates;
        json["neverSeenRuns"] = Json::array();
        // A run is an array of its first and last state: 5 and 9 become [5, 9]. Neither is a
        // string, so nlohmann does not take the pair for a key and its value.
        for (const StateRun& run : report.neverSeenRuns) json["neverSeenRuns"].push_back({run.first, run.last});
        // Null means that the client never left the recorded states, which a plain 0 could not
        // tell apart from leaving them at state 0.
        json["sawOtherStatesFrom"] = report.sawOtherStatesFrom ? Json(*report.sawOtherStatesFrom) : Json(nullptr);
        json["differencesBeforeOtherStates"] =
            report.sawOtherStatesFrom ? Json(differencesBeforeOtherStates(report)) : Json(nullptr);
        json["violations"] = report.violations;
        json["cutShortAt"] = report.cutShortAt ? Json(*report.cutShortAt) : Json(nullptr);
        json["recordedCrash"] = nullptr;
        if (const auto& crash = report.recordedCrash) {
            json["recordedCrash"] = {{"counter", crash->counter},
                                     {"cause", crash->cause},
                                     {"crashed", crash->crashed},
                                     {"reproduced", crash->reproduced},
                                     {"place", crash->place.empty() ? Json(nullptr) : Json(crash->place)},
                                     {"otherwise", crash->otherwise.empty() ? Json(nullptr) : Json(crash->otherwise)},
                                     {"build", crash->build.empty() ? Json(nullptr) : Json(crash->build)}};
        }
        // A build that was not found out and one that is empty both end as null. The optional is
        // tested first, as the second test reads through it.
        json["clientBuild"] =
            report.clientBuild && !report.clientBuild->empty() ? Json(*report.clientBuild) : Json(nullptr);
        const std::string other = otherBuild(report);
        json["otherBuild"] = other.empty() ? Json(nullptr) : Json(other);
        // Stays null when the end is not known. Otherwise exitStatus and crash exclude each other:
        // the one that does not apply is null.
        json["clientEnd"] = nullptr;
        if (const auto& end = report.clientEnd) {
            json["clientEnd"] = {
                {"how", replayedEndInWords(report)},
                {"onItsOwn", report.clientEndedOnItsOwn},
                {"crashed", end->crashed},
                {"exitStatus", end->crashed ? Json(nullptr) : Json(end->exitStatus)},
                {"crash", end->crashed ? Json(os::crashName(end->crashCode)) : Json(nullptr)},
                {"killed", report.clientKilled},
                {"lastState", report.lastServedCounter ? Json(*report.lastServedCounter) : Json(nullptr)}};
        }
        json["recordedEnd"] = nullptr;
        if (const auto& end = report.recordedEnd) {
            // Indexed by the numeric value of way, so the order here must follow that enumeration,
            // and a new way needs its name added at the matching place. Index 0 is only a filler.
            constexpr const char* ways[] = {"", "onItsOwn", "whenTold", "killed", "byItsStrategy"};
            // As an unsigned number a negative value turns into a very large one, so the single
            // test against the size of ways catches it. A way of 2 gives "whenTold"; 0 or 5 gives
            // null.
            const auto way = static_cast<std::uint32_t>(end->way);
            json["recordedEnd"] = {{"how", clientEndInWords(*end)},
                                   {"way", way < std::size(ways) && way > 0 ? Json(ways[way]) : Json(nullptr)},
                                   {"crashed", endedInACrash(*end)},
                                   {"lastState", end->counter}};
        }
        const std::string ends = endComparison(report);
        json["endComparison"] = ends.empty() ? Json(nullptr) : Json(ends);
        json["statesMissing"] = report.statesMissing;
        json["repeatsNotServed"] = report.repeatsNotServed;
        json["statesAfterEnd"] = report.statesAfterEnd;
        json["interruptedBy"] = report.interruption ? Json(report.interruption->name) : Json(nullptr);
        json["shownState"] = nullptr;
        if (const auto& shown = report.shownState) {
            // Serves the recorded and the replayed command alike, so both have the same keys, or
            // null where that client gave no command.
            const auto commandJson = [](const std::optional<CommandRecord>& command) {
                return command ? Json{{"kind", command->kind},
                                      {"firstReal", command->firstReal},
                                      {"secondReal", command->secondReal}}
                               : Json(nullptr);
            };
            // The same facts as in shownStateText, with the times as numbers. The body is given
            // twice, in words and as hexadecimal digits with its zeros at the end, so a program
            // can rebuild it byte for byte.
            json["shownState"] = {
                {"counter", shown->counter},
                {"snapshotServed", shown->snapshotServed},
                {"seconds", secondsIn(std::chrono::microseconds{shown->recordedMicroseconds})},
                {"body", describeSnapshotBody(shown->snapshot.body)},
                {"bodyBytes", hexOf(shown->snapshot.body)},
                {"recordedCommand", commandJson(shown->recordedCommand)},
                {"recordedCommandMillisecondsAfterSnapshot",
                 shown->recordedCommandMicroseconds
                     ? Json(realMillisecondsIn(std::chrono::microseconds{*shown->recordedCommandMicroseconds -
                                                                         shown->recordedMicroseconds}))
                     : Json(nullptr)},
                {"replayedCommand", commandJson(shown->replayedCommand)},
                {"replayedCommandMillisecondsAfterServed",
                 shown->replayedThinkNanoseconds
                     ? Json(realMillisecondsIn(std::chrono::nanoseconds{*shown->replayedThinkNanoseconds}))
                     : Json(nullptr)},
                {"compared", commandsCompared(*shown)},
                {"recordedCrash", report.recordedCrash && report.recordedCrash->counter == shown->counter
                                      ? Json(report.recordedCrash->cause)
                                      : Json(nullptr)}};
        }
        // Worked out for this recording alone; nothing here combines the statuses of several
        // recordings.
        json["exitStatus"] = replayExitStatus(report);
        all.push_back(json);
    }
    // Indents by two spaces and leaves characters outside ASCII as they are. By default nlohmann
    // throws on a string that is not valid UTF-8; with replace, such bytes become the replacement
    // character, so one odd file name cannot cost the whole output.
    return all.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace qk
