// --replay --pace recorded: each state becomes current at the time the
// recording says it came (relative to the first), and each letter goes out
// at its own, whatever the client asks; the client may then see other
// states than the recorded one did, and answer late.
#include <algorithm>
#include <utility>

#include "match/engine/replay_internal.h"
#include "match/figures/figures.h"

namespace qk {
namespace {

// The state current at the recorded pace, and the next step, not yet due.
struct PacedStates {
    std::int64_t startedAt = 0;          // this replay's time of the recording's first step, ns
    std::int64_t firstMicroseconds = 0;  // the recording's time of its first step
    std::int64_t lastMicroseconds = 0;   // the recording's time of the last state or letter taken
    std::int64_t cutMicroseconds = 0;    // taken out of the recording's long waits so far
    std::optional<Step> next;
    std::optional<StateSnapshot> current;
    std::optional<CommandRecord> currentExpected;  // the command recorded for the current state
    std::int64_t currentMicroseconds = 0;          // when the recording says the current state came
    std::int64_t currentExpectedMicroseconds = 0;  // and its command
    bool currentServed = false;
    std::optional<std::int64_t> owedReplacedAt;  // when a newer state replaced the one a command is owed for
    bool ended = false;                          // 'E', a crash, or the recording's end
};

// When a step is due in this replay's time, whatever numbers the recording holds.
std::int64_t dueAt(const PacedStates& paced, const Step& step) {
    const std::int64_t since =
        saturatingDifference(saturatingDifference(step.microseconds, paced.firstMicroseconds), paced.cutMicroseconds);
    return saturatingDifference(paced.startedAt, -saturatingProduct(std::max<std::int64_t>(since, 0), 1000));
}

// The step comes next. A wait before a state or a letter longer than the
// time-out is cut to it, and counted: whatever times a recording states, its
// replay at this pace costs at most the time-out an entry.
void scheduleNext(Replay& replay, PacedStates& paced, const Step& step) {
    paced.next = step;
    if (!step.snapshot && step.letter == 0) return;  // a crash or a gap stands where the entry before it does
    const std::int64_t longest = microsecondsIn(std::chrono::milliseconds{replay.session.settings.timeoutMilliseconds});
    const std::int64_t wait = saturatingDifference(step.microseconds, paced.lastMicroseconds);
    paced.lastMicroseconds = step.microseconds;
    if (wait <= longest) return;
    const std::int64_t cut = wait - longest;
    paced.cutMicroseconds = saturatingDifference(paced.cutMicroseconds, -cut);
    replay.report.microsecondsCut = saturatingDifference(replay.report.microsecondsCut, -cut);
    ++replay.report.waitsCut;
}

void sawOtherStates(Replay& replay, StateNumber counter) {
    if (!replay.report.sawOtherStatesFrom) replay.report.sawOtherStatesFrom = counter;
}

// A state never seen joins the run it follows, or starts one.
void noteNeverSeen(ReplayReport& report, StateNumber counter) {
    auto& runs = report.neverSeenRuns;
    if (!runs.empty() && std::int64_t{counter} - runs.back().last == 1) {  // a recording's counters may wrap
        runs.back().last = counter;
    } else if (runs.size() < statesMarkedMost) {
        runs.push_back({counter, counter});
    }
}

// A state that becomes current. The one it replaces was never served if the
// client did not ask while it was current.
void makeCurrent(Replay& replay, PacedStates& paced, const Step& step, std::int64_t now) {
    if (paced.current && paced.current->counter == step.snapshot->counter) {
        if (!paced.currentExpected) {
            paced.currentExpected = step.expected;
            paced.currentExpectedMicroseconds = step.expectedMicroseconds;
        }
        return;
    }
    if (paced.current && !paced.currentServed) {
        ++replay.report.statesNeverSeen;
        noteNeverSeen(replay.report, paced.current->counter);
        if (paced.currentExpected) sawOtherStates(replay, paced.current->counter);
    }
    if (replay.owed && !paced.owedReplacedAt) paced.owedReplacedAt = now;
    paced.current = step.snapshot;
    paced.currentExpected = step.expected;
    paced.currentMicroseconds = step.microseconds;
    paced.currentExpectedMicroseconds = step.expectedMicroseconds;
    paced.currentServed = false;
}

// Takes every step that is due by now: states become current, letters are
// written at their time. False once the replay has come to its end.
// At this pace a state becomes current at its time, whether the client asks or not.
struct RecordedPace {
    Replay& replay;
    PacedStates& paced;

    bool state(const Step& step) {
        makeCurrent(replay, paced, step, dueAt(paced, step));
        return true;
    }
    void letter(std::uint8_t letter) {
        if (!isControlled(replay.session)) return;
        replay.paused = letter == pauseLetter;
        sendLetter(replay.session, letter);
    }
};

// Takes every step that is due by now: states become current, letters are
// written at their time. False once the replay has come to its end.
bool takeDueSteps(Replay& replay, StepReader& steps, PacedStates& paced) {
    const std::int64_t now = os::monotonicNanoseconds();
    RecordedPace pace{replay, paced};
    while (paced.next && dueAt(paced, *paced.next) <= now) {
        const Step step = *std::exchange(paced.next, std::nullopt);
        if (takeStep(replay, steps, step, pace) != StepTaken::next) {
            paced.ended = true;
            return false;
        }
        Step following;
        if (steps.next(following)) scheduleNext(replay, paced, following);
    }
    // The last state is served once it is asked for, as every state before it could be.
    if (!paced.next && (!paced.current || paced.currentServed)) paced.ended = true;
    return !paced.ended;
}

void serveCurrent(Replay& replay, PacedStates& paced) {
    if (const std::string failure = sendSnapshot(replay.session, *paced.current); !failure.empty()) {
        addViolation(replay, failure);
        paced.ended = true;
        return;
    }
    ++replay.snapshotsServed;
    replay.owed = paced.currentServed ? std::nullopt : paced.currentExpected;
    replay.owedCounter = paced.current->counter;
    replay.thinking = true;
    keepShownState(replay, *paced.current, paced.currentExpected, paced.currentMicroseconds,
                   paced.currentExpectedMicroseconds);
    replay.servedUnanswered =
        paced.currentServed || paced.currentExpected ? std::nullopt : std::optional{paced.current->counter};
    paced.owedReplacedAt.reset();
    if (!std::exchange(paced.currentServed, true)) ++replay.report.statesReplayed;
}

// A command that came after a newer state had become current is late, by
// how long after; it is compared with its own state's all the same.
void takePacedCommand(Replay& replay, PacedStates& paced, const CommandRecord& command) {
    if (paced.owedReplacedAt) {
        noteSlow(replay.report.late, os::monotonicNanoseconds() - *paced.owedReplacedAt, replay.owedCounter);
        if (replay.report.lateStates.size() < statesMarkedMost) replay.report.lateStates.push_back(replay.owedCounter);
    }
    paced.owedReplacedAt.reset();
    // An answer to a state the recorded client left unanswered: from here
    // on this client's strategy knows what the recorded one never did.
    if (!replay.owed && replay.servedUnanswered == replay.owedCounter) sawOtherStates(replay, replay.owedCounter);
    replay.servedUnanswered.reset();
    compare(replay, command);
}

// How long to listen: until the next step is due, and never past the
// longest quiet taken from a client that should be asking.
os::Deadline pacedDeadline(const Replay& replay, const PacedStates& paced, std::int64_t lastHeardAt) {
    std::int64_t until = lastHeardAt + timeoutNanoseconds(replay);
    if (paced.next) until = std::min(until, dueAt(paced, *paced.next));
    return os::Deadline::at(os::MonotonicClock::at(until));
}

}  // namespace

void playAtRecordedPace(Replay& replay, StepReader& steps) {
    if (!takeRegistration(replay)) return;
    PacedStates paced;
    if (Step first; steps.next(first)) {
        paced.firstMicroseconds = paced.lastMicroseconds = first.microseconds;
        scheduleNext(replay, paced, first);
    }
    paced.startedAt = os::monotonicNanoseconds();
    std::int64_t lastHeardAt = paced.startedAt;
    std::int64_t lastRequestAt = paced.startedAt;  // a client that only sends commands is not asking
    bool requestWaiting = false;
    while (!os::interruption() && takeDueSteps(replay, steps, paced)) {
        if (requestWaiting && paced.current) {
            requestWaiting = false;
            serveCurrent(replay, paced);
            showProgress(replay, false);
            continue;
        }
        // A client held by 'S', or waiting for a state, may be quiet as long
        // as the recording says: its quiet counts from when it should ask.
        const bool quietCounts = !replay.paused && !requestWaiting;
        if (!quietCounts) lastHeardAt = lastRequestAt = os::monotonicNanoseconds();
        const Hearing heard = listen(replay.session, pacedDeadline(replay, paced, lastHeardAt));
        // Up to the end of this wait too: the client's quiet counts from the 'R' or the state that ends it.
        if (!quietCounts) lastHeardAt = lastRequestAt = os::monotonicNanoseconds();
        if (heard.what == Heard::partial) continue;
        if (heard.what == Heard::closed) {
            // Where the recorded client crashed next, this one ending is what the recording says,
            // even a little before the crash's recorded time.
            if (paced.next && paced.next->endsHere) {
                replay.report.recordedCrash = paced.next->endsHere;
                replay.closedAtCrash = true;
            } else {
                addViolation(replay, "the client closed the pipe");
            }
            return;
        }
        const std::int64_t now = os::monotonicNanoseconds();
        if (heard.what == Heard::quiet) {
            // A client held by 'S' is quiet by rule; any other should be asking.
            if (quietCounts && now - lastHeardAt >= timeoutNanoseconds(replay)) {
                addViolation(replay, "the client stopped asking for states");
                return;
            }
            continue;
        }
        lastHeardAt = now;
        if (heard.message.kind == ClientMessageKind::command) {
            takePacedCommand(replay, paced, heard.message.command);
            if (quietCounts && now - lastRequestAt >= timeoutNanoseconds(replay)) {
                addViolation(replay, "the client stopped asking for states, though it sent commands");
                return;
            }
        } else if (heard.message.kind == ClientMessageKind::stateRequest) {
            lastRequestAt = now;
            takeRequest(replay);
            requestWaiting = true;  // served above, once a state is current
        } else {
            addViolation(replay, "the client sent a byte that is no message");
            return;
        }
    }
    // The state the recorded client crashed on is served however late it is
    // asked for: whether this client crashes there too is what a replay is for.
    if (replay.awaitingCrash && paced.current && !paced.currentServed && (requestWaiting || awaitRequest(replay))) {
        serveCurrent(replay, paced);
    }
    // The command owed for the last state served, or where the recorded client crashed.
    if (replay.owed || replay.awaitingCrash) awaitRequest(replay);
}

}  // namespace qk
