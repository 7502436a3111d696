// One match: registration, then turns served as the client asks for them,
// with the control letters written on schedule, then the end. The session
// hears the client; this keeps the schedule and judges what it hears.
#include "match/engine/match.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "match/engine/client_output.h"
#include "match/figures/figures.h"
#include "protocol/control_block.h"

namespace qk {
namespace {

enum class Phase { playing, pausing, paused, resuming, ending };

struct Match {
    const MatchOptions& options;
    MatchReport& report;
    Session& session;

    StateSnapshot snapshot{};
    StateNumber state = -1;  // the state being served
    std::int32_t requestsInState = 0;
    std::int64_t firstRequestAt = -1;
    StateNumber lastCommandedCounter = noCounterYet;
    bool commandOwed = false;  // the last snapshot carried a counter not yet answered
    std::int64_t snapshotWrittenAt = 0;
    bool snapshotCrossesPause = false;  // its command's latency would measure the pause

    Phase phase = Phase::playing;
    std::int64_t phaseStartedAt = 0;
    std::int64_t stopWrittenAt = 0;      // the last 'S'
    StateNumber nextPauseAt = -1;        // the state at or after which the next pause falls due; -1: none
    bool resumedSinceLastState = false;  // states the schedule passed while the client was held are counted apart
    std::int64_t lastRequestAt = 0;
    bool trafficSincePause = false;
    std::int64_t lastProgressAt = 0;
    bool scheduleRanOut = false;  // the schedule came to its last state: the match was played whole
};

// A violation that can happen once a match (it mostly ends it) is always kept.
// After an interrupt the stand-in has killed the client: what goes wrong from
// then on is its own doing, not the client's.
void addViolation(Match& match, std::string what) {
    if (os::interruption()) return;
    traceNote(match.session.trace, "violation: " + what);
    match.report.violations.push_back({match.state, std::move(what)});
}

// One that a client can repeat at every message is kept in detail only so
// often; the rest are counted, so that a flood cannot fill the memory.
void addRecurringViolation(Match& match, std::string what) {
    if (os::interruption()) return;
    if (match.report.violations.size() < violationsKept) {
        addViolation(match, std::move(what));
    } else {
        ++match.report.violationsNotKept;
    }
}

// The letter begins a phase of the match, timed from when it was written.
void beginPhaseWithLetter(Match& match, std::uint8_t letter) {
    match.phaseStartedAt = os::monotonicNanoseconds();
    sendLetter(match.session, letter);
}

StateNumber firstPause(const MatchOptions& options) {
    return options.pauseAt >= 0 ? options.pauseAt : options.states / 2;
}

// The first pause the schedule puts after `state`, or -1 for none. One
// past what the counter holds is past every match's last state: none too.
StateNumber pauseAfter(const MatchOptions& options, StateNumber state) {
    const StateNumber first = firstPause(options);
    if (!options.pause) return -1;
    if (state < first) return first;
    if (options.pauseEvery <= 0) return -1;
    const std::int64_t every = options.pauseEvery;
    return stateNumberOf(first + (std::int64_t{state - first} / every + 1) * every).value_or(-1);
}

// When a state falls due on the rate's schedule.
std::int64_t dueAt(const Match& match, StateNumber state) {
    const std::chrono::duration<double> since{static_cast<double>(state) / match.options.statesPerSecond};
    return match.firstRequestAt + nanosecondsIn(std::chrono::duration_cast<std::chrono::nanoseconds>(since));
}

// The state the next snapshot shows, on the schedule the options set. While
// the platform waits for the client to go quiet after 'S', or holds it
// paused, the state stays: a client that does not obey then asks for the
// same state again and again. Under a rate the schedule runs on past the
// last state, so it is counted wider than a state's number.
std::int64_t scheduledState(Match& match, std::int64_t now) {
    if (match.phase == Phase::pausing || match.phase == Phase::paused) return std::max<std::int64_t>(match.state, 0);
    if (match.options.statesPerSecond > 0) {
        if (match.firstRequestAt < 0) match.firstRequestAt = now;
        const double elapsed = secondsIn(std::chrono::nanoseconds{now - match.firstRequestAt});
        return std::max<std::int64_t>(match.state, static_cast<std::int64_t>(elapsed * match.options.statesPerSecond));
    }
    if (match.state < 0 || match.requestsInState >= match.options.requestsPerState) return match.state + 1;
    return match.state;
}

void enterState(Match& match, StateNumber state) {
    if (std::exchange(match.resumedSinceLastState, false)) {
        if (state > match.state + 1) match.report.statesPassedWhilePaused += state - match.state - 1;
        if (!match.report.pauses.empty()) match.report.pauses.back().resumedAtState = state;
    } else if (state > match.state + 1 && match.state >= 0) {
        match.report.neverSeenRuns.push_back({match.state + 1, state - 1});
    }
    match.state = state;
    match.requestsInState = 0;
    match.snapshot.counter = state;
    fillSnapshotBody(match.snapshot.body, match.options.seed, state, match.options.bodies);
    ++match.report.statesServed;
    // At or after its state: under a rate the client may not ask during the very state.
    if (!match.report.clientPeakMemoryEarly && state >= match.options.states / 10) {
        match.report.clientPeakMemoryEarly = os::processPeakMemoryBytes(match.session.channels.client.get());
    }
    if (isControlled(match.session) && match.phase == Phase::playing && match.nextPauseAt >= 0 &&
        state >= match.nextPauseAt) {
        beginPhaseWithLetter(match, pauseLetter);
        match.stopWrittenAt = match.phaseStartedAt;
        match.phase = Phase::pausing;
        match.trafficSincePause = false;
        PauseReaction pause;
        pause.state = state;
        match.report.pauses.push_back(pause);
        match.nextPauseAt = pauseAfter(match.options, state);
    }
}

void serveRequest(Match& match) {
    ++match.report.requests;
    match.lastRequestAt = os::monotonicNanoseconds();
    if (match.commandOwed) {
        addRecurringViolation(match, "no command for the new counter " + std::to_string(match.snapshot.counter));
        match.commandOwed = false;
    }
    const std::int64_t now = os::monotonicNanoseconds();
    const std::int64_t next = scheduledState(match, now);
    // Below the states asked for, which the options keep within the counter.
    const std::optional<StateNumber> nextState = next < match.options.states ? stateNumberOf(next) : std::nullopt;
    if (!nextState) {
        match.phase = Phase::ending;
        match.scheduleRanOut = true;
        if (match.options.statesPerSecond > 0) {
            if (match.state + 1 < match.options.states) {
                if (match.resumedSinceLastState) {
                    match.report.statesPassedWhilePaused += std::int64_t{match.options.states} - match.state - 1;
                } else {
                    match.report.neverSeenRuns.push_back({match.state + 1, match.options.states - 1});
                }
            }
        }
        return;
    }
    if (*nextState != match.state) enterState(match, *nextState);
    ++match.requestsInState;
    match.snapshotCrossesPause = match.phase != Phase::playing;
    const std::string failure = sendSnapshot(match.session, match.snapshot);
    match.snapshotWrittenAt = match.session.snapshotSentAt;
    if (!failure.empty()) {
        addViolation(match, failure);
        match.phase = Phase::ending;
        return;
    }
    match.commandOwed = match.snapshot.counter != match.lastCommandedCounter;
}

void takeCommand(Match& match) {
    ++match.report.commands;
    if (!match.commandOwed || match.snapshotCrossesPause) ++match.report.commandsNotTimed;
    if (!match.commandOwed) {
        addRecurringViolation(match, "command for the unchanged counter " + std::to_string(match.snapshot.counter));
        return;
    }
    if (!match.snapshotCrossesPause) {
        const std::int64_t latency = commandNanoseconds(match.session);
        match.report.timedCommands.push_back({match.state, latency, match.snapshotWrittenAt - match.session.startedAt});
        const std::int64_t budget = nanosecondsIn(std::chrono::microseconds{match.options.budgetMicroseconds});
        if (budget > 0 && latency > budget) {
            noteSlow(match.report.overBudget, latency, match.state);
            if (match.report.overBudgetStates.size() < overBudgetStatesKept) {
                match.report.overBudgetStates.push_back(match.state);
            }
        }
        if (match.options.statesPerSecond > 0) {
            const std::int64_t replacedAt = dueAt(match, match.state + 1);
            if (match.session.lastArrival > replacedAt) {
                noteSlow(match.report.late, match.session.lastArrival - replacedAt, match.state);
                match.report.lateStates.push_back(match.state);
            }
        }
    }
    match.lastCommandedCounter = match.snapshot.counter;
    match.commandOwed = false;
}

// False when the message is no message at all: the stream's place is lost.
bool takeMessage(Match& match, const ClientMessage& message) {
    switch (message.kind) {
        case ClientMessageKind::stateRequest: serveRequest(match); return true;
        case ClientMessageKind::command: takeCommand(match); return true;
        default:
            addViolation(match, formatted("byte 0x%02X where a request or a command tag belongs",
                                          static_cast<unsigned>(message.strayByte)));
            return false;
    }
}

int phaseTimeout(const Match& match) {
    switch (match.phase) {
        case Phase::pausing: return quietMilliseconds;
        case Phase::paused: {
            const std::int64_t held =
                millisecondsIn(std::chrono::nanoseconds{os::monotonicNanoseconds() - match.phaseStartedAt});
            return static_cast<int>(std::max<std::int64_t>(0, match.options.pauseMilliseconds - held));
        }
        default: return match.options.session.timeoutMilliseconds;
    }
}

// The client went on talking after 'S', so it was never paused: a pause in its
// own traffic (a descheduled client is quiet too) only looked like one. The
// match goes on without that pause.
void pauseNotHeld(Match& match, const std::string& why) {
    PauseReaction& pause = match.report.pauses.back();
    pause.ignored = true;
    pause.stoppedNanoseconds.reset();
    pause.quietFromLetter = false;
    addViolation(match, why);
    beginPhaseWithLetter(match, resumeLetter);
    match.phase = Phase::playing;
    match.resumedSinceLastState = true;
}

void onArrival(Match& match) {
    const std::int64_t sinceLetter = match.session.lastArrival - match.phaseStartedAt;
    if (match.phase == Phase::pausing) match.trafficSincePause = true;
    if (match.phase == Phase::paused) {
        pauseNotHeld(match, formatted("client talked %.3f ms into the hold after 'S': it was not paused",
                                      realMillisecondsIn(std::chrono::nanoseconds{sinceLetter})));
    }
    if (match.phase == Phase::resuming) {
        match.report.pauses.back().resumedNanoseconds = sinceLetter;
        match.phase = Phase::playing;
    }
}

// False when the client has gone quiet although it should not have.
bool onQuiet(Match& match) {
    if (match.phase == Phase::pausing) {
        PauseReaction& pause = match.report.pauses.back();
        if (match.trafficSincePause) {
            pause.stoppedNanoseconds = match.session.lastArrival - match.phaseStartedAt;
        } else {
            pause.quietFromLetter = true;
        }
        match.phase = Phase::paused;
        match.phaseStartedAt = os::monotonicNanoseconds();
        return true;
    }
    if (match.phase == Phase::paused) {
        beginPhaseWithLetter(match, resumeLetter);
        match.report.pauses.back().heldNanoseconds = match.phaseStartedAt - match.stopWrittenAt;
        match.phase = Phase::resuming;
        match.resumedSinceLastState = true;
        return true;
    }
    const std::size_t held = heldMessageBytes(match.session.reader);
    if (held > 0) {
        addViolation(match, "command tag without its record (" + std::to_string(held - 1) + " of " +
                                std::to_string(sizeof(CommandRecord)) + " bytes came)");
    } else {
        addViolation(match, "client stopped asking for states for " +
                                std::to_string(match.options.session.timeoutMilliseconds) + " ms");
    }
    return false;
}

// On standard error, so that standard output carries the summary or the JSON alone.
void showProgress(Match& match, bool last) {
    if (!match.options.progress) return;
    const std::int64_t now = os::monotonicNanoseconds();
    if (!last && now - match.lastProgressAt < nanosecondsIn(progressEvery)) return;
    match.lastProgressAt = now;
    const double seconds = secondsIn(std::chrono::nanoseconds{now - match.session.startedAt});
    showClientLines(match.session);
    char line[160];
    std::snprintf(line, sizeof line, "\r  states %" PRId64 "/%d  commands %" PRId64 "  %.0f states/s   %s",
                  match.report.statesServed, match.options.states, match.report.commands,
                  seconds > 0 ? static_cast<double>(match.report.statesServed) / seconds : 0.0, last ? "\n" : "");
    showOnStandardError(line);
}

// The pipe closed while the match went on: say how the client ended, if it
// has, rather than only that the pipe went.
void onClientGone(Match& match) {
    if (os::interruption()) return;  // the stand-in ended it: the client broke nothing
    const auto end = os::waitProcess(match.session.channels.client.get(), os::Deadline::in(std::chrono::seconds{1}));
    if (!end) {
        addViolation(match, "client closed the pipe in the middle of the match");
    } else if (end->crashed) {
        addViolation(match, "client crashed: " + os::crashName(end->crashCode));
    } else {
        addViolation(match,
                     "client exited with status " + std::to_string(end->exitStatus) + " in the middle of the match");
    }
}

// False when the client, though it talks, has broken a deadline the match
// cannot go on without. A client that ignores 'S' is named, and the match
// goes on without that pause.
bool keepsItsDeadlines(Match& match) {
    const std::int64_t now = os::monotonicNanoseconds();
    const std::int64_t timeout = nanosecondsIn(std::chrono::milliseconds{match.options.session.timeoutMilliseconds});
    if (match.phase == Phase::pausing && now - match.phaseStartedAt > timeout) {
        pauseNotHeld(match, "client kept asking for states " +
                                std::to_string(match.options.session.timeoutMilliseconds) +
                                " ms after 'S': it was not paused");
        return true;
    }
    if (match.phase == Phase::playing && now - match.lastRequestAt > timeout) {
        addViolation(match, "client stopped asking for states for " +
                                std::to_string(match.options.session.timeoutMilliseconds) +
                                " ms, though it sent other bytes");
        return false;
    }
    return true;
}

void playTurns(Match& match) {
    match.lastRequestAt = os::monotonicNanoseconds();
    match.nextPauseAt = pauseAfter(match.options, -1);
    while (match.phase != Phase::ending && !os::interruption()) {
        const Hearing heard = listen(match.session, os::Deadline::in(std::chrono::milliseconds{phaseTimeout(match)}));
        switch (heard.what) {
            case Heard::message:
                onArrival(match);
                if (!takeMessage(match, heard.message) || !keepsItsDeadlines(match)) return;
                break;
            case Heard::partial:
                onArrival(match);
                if (!keepsItsDeadlines(match)) return;
                break;
            case Heard::quiet:
                if (!onQuiet(match)) return;
                break;
            case Heard::closed: onClientGone(match); return;
        }
        showProgress(match, false);
    }
}

Registration namesOf(const auto& team, std::size_t passcodeLength) {
    return {std::u16string{teamSlotText(team.teamName)},  std::u16string{teamSlotText(team.heroName1)},
            std::u16string{teamSlotText(team.heroName2)}, std::u16string{teamSlotText(team.heroName3)},
            std::u16string{teamSlotText(team.userName)},  passcodeLength};
}

bool takeRegistration(Match& match) {
    const RegistrationHeard heard = awaitRegistration(match.session);
    if (!heard.violation.empty()) {
        addViolation(match, heard.violation);
        return false;
    }
    match.report.registration = registrationOf(*heard.team);
    match.report.registered = true;
    return true;
}

// Ends the client and reports how: its memory at the end, its exit, whether it had to be killed.
void endAndReportClient(Match& match) {
    Session& session = match.session;
    if (!os::waitProcess(session.channels.client.get(), os::Deadline::in(std::chrono::milliseconds{0}))) {
        match.report.clientPeakMemoryAtEnd = os::processPeakMemoryBytes(session.channels.client.get());
    }
    const ClientEnding ending = endClient(session);
    match.report.clientEnd = ending.end;
    match.report.endNanoseconds = ending.nanoseconds;
    match.report.clientKilled = ending.killed;
    if (ending.killed) {
        addViolation(match,
                     "client did not end within " + std::to_string(match.options.session.timeoutMilliseconds) + " ms");
    }
}

// Where the turns stopped, for the figures of the end.
struct PlayedTo {
    StateNumber state = -1;        // the last state served
    StateNumber nextPauseAt = -1;  // the pause that would have come next
    bool scheduleRanOut = false;   // the schedule came to its last state
    bool controlled = true;
};

// The end's figures, each derived here alone, once the match is over: the
// states never seen under a rate, and the pause the match never came to.
void deriveEndFigures(const MatchOptions& options, const std::optional<PlayedTo>& end, MatchReport& report) {
    // A pause set past the last state is never come to, however the match went.
    if (options.pause && firstPause(options) >= options.states) {
        report.pauseBeyondEnd = firstPause(options);
    } else if (end && end->controlled && end->nextPauseAt > end->state && end->nextPauseAt < options.states) {
        // Nor one past where it ended early (a crash, a violation): named, not left out without a word.
        report.pauseBeyondEnd = end->nextPauseAt;
    }
    if (!end || options.statesPerSecond <= 0) return;
    // Played whole, every state was due; ended early, those up to the last state served.
    if (end->scheduleRanOut) {
        report.statesNeverSeen = options.states - report.statesServed;
    } else if (end->state >= 0) {
        report.statesNeverSeen = end->state + 1 - report.statesServed;
    }
}

// The session lives in here alone, so that all it holds is released (the
// client ended first) before the caller reads the clock.
void playMatch(const MatchOptions& options, MatchReport& report, std::int64_t startedAt, std::optional<PlayedTo>& end) {
    Session session;
    SessionSettings settings = options.session;
    // The progress line and the client's own lines share the terminal.
    settings.clientLinesThroughFile = options.progress;
    report.failure = openSession(session, std::move(settings), startedAt);
    report.controlled = isControlled(session);
    if (!report.failure.empty()) {
        // A client that ended before it connected: its end is known, and told.
        if (session.channels.client) {
            report.clientEnd =
                os::waitProcess(session.channels.client.get(), os::Deadline::in(std::chrono::milliseconds{0}));
        }
        return;
    }
    Match match{.options = options, .report = report, .session = session};
    if (takeRegistration(match)) {
        const std::int64_t playStartedAt = os::monotonicNanoseconds();
        playTurns(match);
        report.playNanoseconds = os::monotonicNanoseconds() - playStartedAt;
        end = {match.state, match.nextPauseAt, match.scheduleRanOut, isControlled(session)};
    }
    showProgress(match, true);
    endAndReportClient(match);
    report.outputFailure = finishOutputs(session);
}

}  // namespace

Registration registrationOf(const TeamInfo& team) { return namesOf(team, teamSlotText(team.passcode).size()); }

Registration registrationOf(const RegistrationRecord& team) { return namesOf(team, team.passcodeUnits); }

MatchReport runMatch(const MatchOptions& options) {
    MatchReport report;
    const std::int64_t startedAt = os::monotonicNanoseconds();
    std::optional<PlayedTo> end;
    playMatch(options, report, startedAt, end);
    deriveEndFigures(options, end, report);
    report.seconds = secondsIn(std::chrono::nanoseconds{os::monotonicNanoseconds() - startedAt});
    report.interruption = os::interruption();
    return report;
}

}  // namespace qk
