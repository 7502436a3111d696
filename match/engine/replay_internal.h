// What the files of a replay share: the replay as it goes, and the steps
// both paces take alike. Of the replay alone: nothing outside engine/
// includes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "match/engine/replay.h"
#include "match/figures/figures.h"
#include "match/recordings/recordings.h"
#include "protocol/control_block.h"

namespace qk {

struct Replay {
    Session& session;
    ReplayReport& report;
    bool progress = false;
    std::int64_t lastProgressAt = 0;
    std::int64_t snapshotsServed = 0;
    std::optional<CommandRecord> owed{};  // the command recorded for the state last served
    StateNumber owedCounter = noCounterYet;
    bool requestWaiting = false;      // a request heard while waiting for quiet, for the next step
    bool paused = false;              // 'S' written, 'R' not yet
    bool resumedEarly = false;        // the recorded 'R' already written
    std::int64_t pauseWrittenAt = 0;  // the last 'S', on the monotonic clock
    // At the recorded pace: a state served that the recorded client did not answer.
    std::optional<StateNumber> servedUnanswered{};
    bool thinking = false;       // the state served last is not yet answered
    bool awaitingCrash = false;  // the state served last is where the recorded client crashed
    bool closedAtCrash = false;  // and this client closed the pipe there
};

inline std::int64_t timeoutNanoseconds(const Replay& replay) {
    return nanosecondsIn(std::chrono::milliseconds{replay.session.settings.timeoutMilliseconds});
}

inline os::Deadline timeout(const Replay& replay) {
    return os::Deadline::in(std::chrono::milliseconds{replay.session.settings.timeoutMilliseconds});
}

// ---- Comparing commands (replay_commands.cpp) ---------------------------------

// After an interrupt the stand-in has killed the client: what goes wrong from
// then on is its own doing, not the client's. Each violation is stated once,
// however many waits come upon it.
void addViolation(Replay& replay, std::string what);
// The state asked to be shown: kept whole when served, with what answered it.
void keepShownState(Replay& replay, const StateSnapshot& snapshot, const std::optional<CommandRecord>& expected,
                    std::int64_t microseconds, std::int64_t expectedMicroseconds);
// A command from the client, compared with the one the recording holds for the state last served.
void compare(Replay& replay, const CommandRecord& command);
// A request for the next state: a command still owed for the last is missing.
void takeRequest(Replay& replay);
// Takes the client's messages until it asks for the next state. False when
// it cannot go on, or, given a short deadline, when it went quiet.
bool awaitRequest(Replay& replay, std::optional<os::Deadline> shortDeadline = std::nullopt);

// ---- What both paces share (replay.cpp) ---------------------------------------

// The client's registration, which both paces take first; false (said as a violation) when it broke it.
bool takeRegistration(Replay& replay);
// On standard error, as a match's, at most ten times a second.
void showProgress(Replay& replay, bool last);
// Repeats a step stands for beyond what one entry is served for are counted, not served.
void countRepeatsNotServed(Replay& replay, const Step& step);
// The match ended at 'E': what a recording holds after it was never played,
// so it is counted and said rather than passed over.
void countStatesAfterEnd(Replay& replay, StepReader& steps);

enum class StepTaken {
    next,        // on to the next step
    crashAhead,  // the recorded client crashed here: the replay waits to see whether this one does
    end,         // the recording's 'E'
    stopped,     // the replay cannot go on
};

// The one step handler of both paces: a state and a letter are the pace's
// own to serve (pace.state(step), false when the replay cannot go on, and
// pace.letter(letter)); a crash, a gap and the end are the same at either.
template <typename Pace>
StepTaken takeStep(Replay& replay, StepReader& steps, const Step& step, Pace& pace) {
    if (step.snapshot) {
        countRepeatsNotServed(replay, step);
        return pace.state(step) ? StepTaken::next : StepTaken::stopped;
    }
    if (step.endsHere) {
        // Does this client crash on the same state, or play on?
        replay.report.recordedCrash = step.endsHere;
        replay.awaitingCrash = true;
        return StepTaken::crashAhead;
    }
    if (step.gap) {
        replay.report.statesMissing += step.gap->statesMissing;
    } else if (step.letter == endLetter) {
        countStatesAfterEnd(replay, steps);
        return StepTaken::end;
    } else {
        pace.letter(step.letter);
    }
    return StepTaken::next;
}

// ---- The recorded crash (replay_crash.cpp) -------------------------------------

// Whether this client ended as the recorded one did where it crashed (or
// exited on its own), given that it ended on that state: the same kind of
// end and, where both recordings say it, at the same place (its own
// recording, when it made one, says its crash in the recorded client's
// words). Otherwise says how it ended instead.
void judgeRecordedCrash(ReplayCrash& recorded, const os::ProcessEnd& end, bool endedOnItsOwn,
                        const std::optional<RecordedMatch>& own);

// ---- The two paces (replay_asked_pace.cpp, replay_recorded_pace.cpp) -----------

void playAtAskedPace(Replay& replay, StepReader& steps);
void playAtRecordedPace(Replay& replay, StepReader& steps);

}  // namespace qk
