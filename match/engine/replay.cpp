// --replay: the recording read as steps, served to the client at the asked
// or the recorded pace, and its end set against the recorded one's. The
// session hears the client as a live match does, so a pause that holds the
// client anywhere never loses the place.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "match/engine/client_output.h"
#include "match/engine/replay_internal.h"
#include "match/figures/figures.h"
#include "recording_files/recording_file_reader.h"
#include "text/unicode.h"

namespace qk {

bool takeRegistration(Replay& replay) {
    const RegistrationHeard registration = awaitRegistration(replay.session);
    if (registration.violation.empty()) return true;
    addViolation(replay, registration.violation);
    return false;
}

void showProgress(Replay& replay, bool last) {
    if (!replay.progress) return;
    const std::int64_t now = os::monotonicNanoseconds();
    if (!last && now - replay.lastProgressAt < nanosecondsIn(progressEvery)) return;
    replay.lastProgressAt = now;
    showClientLines(replay.session);
    char line[160];
    std::snprintf(line, sizeof line, "\r  replayed %" PRId64 " states  %" PRId64 " of %" PRId64 " commands match   %s",
                  replay.report.statesReplayed, replay.report.commandsMatching, replay.report.commandsCompared,
                  last ? "\n" : "");
    showOnStandardError(line);
}

void countRepeatsNotServed(Replay& replay, const Step& step) {
    if (step.servingsNotServed > 0 && replay.report.repeatsNotServed == 0) {
        replay.report.firstRepeatsNotServedAt = step.snapshot->counter;
    }
    replay.report.repeatsNotServed += step.servingsNotServed;
}

void countStatesAfterEnd(Replay& replay, StepReader& steps) {
    std::optional<StateNumber> counter;
    for (Step step; steps.next(step);) {
        if (!step.snapshot || step.snapshot->counter == counter) continue;
        counter = step.snapshot->counter;
        ++replay.report.statesAfterEnd;
    }
}

namespace {

// Reads on to the recording's 'Q' entry, if it has one, noting whether the
// recording holds states past where the replay stopped. What is left is read
// once, entry by entry, so it costs what the file's size does.
void noteRecordedEnd(ReplayReport& report, StepReader& steps) {
    for (Step step; steps.next(step);) {
        if (step.snapshot) report.recordingWentOn = true;
    }
    report.recordedEnd = steps.recordedEnd();
}

// QK_RECORD for the client replayed into: its own recording, read back when
// it has ended. One the settings or the stand-in's own environment name
// already is the team's: it is read and left in place, as the team asked
// for it. Only one that names the recording replayed is not passed on, so
// that the replayed client never writes over what is being read.
struct OwnRecording {
    TemporaryFile made;
    std::string path;
};

bool sameFile(const std::string& one, const std::string& other) {
    std::error_code error;
    return one == other || std::filesystem::equivalent(one, other, error);
}

void askForOwnRecording(SessionSettings& settings, const std::string& replayed, OwnRecording& own) {
    auto& environment = settings.client.environment;
    for (auto variable = environment.begin(); variable != environment.end(); ++variable) {
        if (!variable->starts_with("QK_RECORD=")) continue;
        const std::string path = variable->substr(std::string_view{"QK_RECORD="}.size());
        if (path.empty() || sameFile(path, replayed)) {
            environment.erase(variable);
            break;
        }
        own.path = path;
        return;
    }
    if (const auto named = os::environmentVariable(u"QK_RECORD"); named && !named->empty()) {
        const std::string path = utf16ToUtf8Escaped(*named).value_or("");
        if (!path.empty() && !sameFile(path, replayed)) {
            own.path = path;
            return;
        }
    }
    if (!makeTemporaryFile("the replayed client's recording", "-replayed.qk", own.made).empty()) return;
    own.path = own.made.path;
    settings.client.environment.push_back("QK_RECORD=" + own.path);
}

std::optional<RecordedMatch> readOwnRecording(OwnRecording& own) {
    std::optional<RecordedMatch> read;
    if (!own.path.empty()) {
        RecordedMatch measured;
        // A client that never wrote it (no qk-client) leaves it empty: no header, no recording.
        if (const std::string failure = measureRecordingFile(own.path, measured);
            failure.empty() || !measured.unreadFrom.empty()) {
            read = std::move(measured);
        }
    }
    removeTemporaryFile(own.made);
    return read;
}

}  // namespace

std::int64_t differencesBeforeOtherStates(const ReplayReport& report) {
    if (!report.sawOtherStatesFrom) return differingCommands(report);
    return report.notKeptBeforeOtherStates +
           std::count_if(report.differingStates.begin(), report.differingStates.end(),
                         [&](StateNumber state) { return state < *report.sawOtherStatesFrom; });
}

ReplayReport replayRecording(const SessionSettings& settings, const std::string& path, bool progress, ReplayPace pace,
                             std::optional<StateNumber> stateToShow, bool exact) {
    ReplayReport report;
    report.recording = path;
    report.exact = exact;
    report.stateAsked = stateToShow;
    RecordingFileReader recording;
    report.failure = recording.open(path);
    if (!report.failure.empty()) return report;
    Session session;
    SessionSettings own = settings;
    own.clientLinesThroughFile = own.clientLinesThroughFile || progress;
    report.clientBuild = programBuildOf(own.client.program.empty() ? os::programPath("qk-client") : own.client.program);
    if (const std::string crashed = buildOfRecordedCrash(path); !crashed.empty()) {
        own.client.environment.push_back("QK_RECORDED_BUILD=" + crashed);
    }
    OwnRecording ownRecording;
    askForOwnRecording(own, path, ownRecording);
    report.failure = openSession(session, std::move(own), os::monotonicNanoseconds());
    if (!report.failure.empty()) {
        removeTemporaryFile(ownRecording.made);
        return report;
    }
    Replay replay{.session = session, .report = report, .progress = progress};
    StepReader steps{recording.entries()};
    report.atRecordedPace = pace == ReplayPace::recorded;
    if (report.atRecordedPace) {
        playAtRecordedPace(replay, steps);
    } else {
        playAtAskedPace(replay, steps);
    }
    showProgress(replay, true);
    report.cutShortAt = recording.entries().cutShortAt();
    // A malformation found on the way stops the replay there: the file cannot be used.
    if (std::string failure = recording.failure(); !failure.empty()) report.failure = std::move(failure);
    noteRecordedEnd(report, steps);
    if (replay.snapshotsServed > 0) report.lastServedCounter = replay.owedCounter;
    const ClientEnding ending = endClient(session);
    report.clientEnd = ending.end;
    report.clientEndedOnItsOwn = ending.end && !ending.nanoseconds && !ending.killed;
    report.clientKilled = ending.killed;
    report.ownRecording = readOwnRecording(ownRecording);
    if (report.recordedCrash && replay.closedAtCrash && ending.end && !ending.killed) {
        judgeRecordedCrash(*report.recordedCrash, *ending.end, report.clientEndedOnItsOwn, report.ownRecording);
    }
    report.interruption = os::interruption();
    if (ending.killed && !report.interruption) {
        report.violations.push_back("the client did not end within " + std::to_string(settings.timeoutMilliseconds) +
                                    " ms");
    }
    report.outputFailure = finishOutputs(session);
    return report;
}

}  // namespace qk
