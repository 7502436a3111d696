// One match: registration, then turns served as the client asks for them,
// with the control letters written on schedule, then the end.
//
// The client's bytes are gathered into a buffer and taken apart only once a
// whole message is there, so a client held in the middle of a message (a
// pause can stop it anywhere) never makes the platform lose its place.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "match/match.h"
#include "match/match_trace.h"
#include "match/recorder.h"
#include "match/channels.h"
#include "protocol/channel_names.h"
#include "protocol/control_block.h"
#include "protocol/unicode.h"

namespace qk {
namespace {

enum class Phase { playing, pausing, paused, resuming, ending };

struct Match {
    const MatchOptions& options;
    MatchReport& report;
    MatchChannels& channels;
    MatchTrace trace;
    MatchRecorder& recorder;

    std::array<std::byte, 16384> inbound{};
    std::size_t inboundBegin = 0;
    std::size_t inboundEnd = 0;
    std::int64_t lastArrival = 0;

    StateSnapshot snapshot{};
    std::int64_t state = -1;  // the state being served
    std::int32_t requestsInState = 0;
    std::int64_t firstRequestAt = -1;
    std::int32_t lastCommandedCounter = noCounterYet;
    bool commandOwed = false;  // the last snapshot carried a counter not yet answered
    std::int64_t snapshotWrittenAt = 0;
    bool snapshotCrossesPause = false;  // its command's latency would measure the pause

    Phase phase = Phase::playing;
    std::int64_t phaseStartedAt = 0;
    bool trafficSincePause = false;
    std::int64_t lastProgressAt = 0;
};

void addViolation(Match& match, std::string what) {
    traceNote(match.trace, "violation: " + what);
    match.report.violations.push_back({match.state, std::move(what)});
}

std::span<const std::byte> pendingBytes(const Match& match) {
    return std::span{match.inbound}.subspan(match.inboundBegin, match.inboundEnd - match.inboundBegin);
}

void takeBytes(Match& match, std::size_t count) {
    match.inboundBegin += count;
    if (match.inboundBegin == match.inboundEnd) match.inboundBegin = match.inboundEnd = 0;
}

void compactInbound(Match& match) {
    const std::size_t pending = match.inboundEnd - match.inboundBegin;
    std::memmove(match.inbound.data(), match.inbound.data() + match.inboundBegin, pending);
    match.inboundBegin = 0;
    match.inboundEnd = pending;
}

os::ReadResult receive(Match& match, int timeoutMilliseconds) {
    if (match.inboundEnd == match.inbound.size()) compactInbound(match);
    const auto space = std::span{match.inbound}.subspan(match.inboundEnd);
    const os::ReadResult result = os::readConnection(match.channels.connection.get(), space,
                                                     os::Deadline::in(std::chrono::milliseconds{timeoutMilliseconds}));
    if (result.status == os::ReadStatus::data) {
        match.inboundEnd += result.count;
        match.lastArrival = os::monotonicNanoseconds();
    }
    return result;
}

void writeLetter(Match& match, std::uint8_t letter) {
    writeRunState(*match.channels.control, letter);
    match.phaseStartedAt = os::monotonicNanoseconds();
    traceLetter(match.trace, letter);
    recordEntry(match.recorder, EntryKind::letter, {}, letter);
}

std::int64_t firstPause(const MatchOptions& options) {
    return options.pauseAt >= 0 ? options.pauseAt : options.states / 2;
}

bool isPausePoint(const MatchOptions& options, std::int64_t state) {
    if (!options.pause) return false;
    const std::int64_t first = firstPause(options);
    if (state == first) return true;
    return options.pauseEvery > 0 && state > first && (state - first) % options.pauseEvery == 0;
}

// When a state falls due on the rate's schedule.
std::int64_t dueAt(const Match& match, std::int64_t state) {
    return match.firstRequestAt +
           static_cast<std::int64_t>(static_cast<double>(state) / match.options.statesPerSecond * 1e9);
}

void noteSlow(SlowCommands& slow, std::int64_t nanoseconds, std::int64_t state) {
    ++slow.count;
    if (nanoseconds > slow.worstNanoseconds) {
        slow.worstNanoseconds = nanoseconds;
        slow.worstState = state;
    }
}

// The state the next snapshot shows, on the schedule the options set.
std::int64_t scheduledState(Match& match, std::int64_t now) {
    if (match.options.statesPerSecond > 0) {
        if (match.firstRequestAt < 0) match.firstRequestAt = now;
        const double elapsed = static_cast<double>(now - match.firstRequestAt) / 1e9;
        return std::max(match.state, static_cast<std::int64_t>(elapsed * match.options.statesPerSecond));
    }
    if (match.state < 0 || match.requestsInState >= match.options.requestsPerState) return match.state + 1;
    return match.state;
}

void enterState(Match& match, std::int64_t state) {
    match.state = state;
    match.requestsInState = 0;
    match.snapshot.counter = static_cast<std::int32_t>(state);
    fillSnapshotBody(match.snapshot.body, match.options.seed, state);
    ++match.report.statesServed;
    if (state == match.options.states / 10) {
        match.report.clientPeakMemoryEarly = os::processPeakMemoryBytes(match.channels.client.get());
    }
    if (match.channels.control != nullptr && match.phase == Phase::playing && isPausePoint(match.options, state)) {
        writeLetter(match, runStatePause);
        match.phase = Phase::pausing;
        match.trafficSincePause = false;
        match.report.pauses.push_back({state, std::nullopt, std::nullopt});
    }
}

void serveRequest(Match& match) {
    traceRequest(match.trace);
    ++match.report.requests;
    if (match.commandOwed) {
        addViolation(match, "no command for the new counter " + std::to_string(match.snapshot.counter));
        match.commandOwed = false;
    }
    const std::int64_t now = os::monotonicNanoseconds();
    const std::int64_t next = scheduledState(match, now);
    if (next >= match.options.states) {
        match.phase = Phase::ending;
        if (match.options.statesPerSecond > 0)
            match.report.statesSkipped = match.options.states - match.report.statesServed;
        return;
    }
    if (next != match.state) enterState(match, next);
    ++match.requestsInState;
    match.snapshotWrittenAt = os::monotonicNanoseconds();
    match.snapshotCrossesPause = match.phase != Phase::playing;
    os::writeConnection(match.channels.connection.get(), recordBytes(match.snapshot));
    traceSnapshot(match.trace, match.snapshot);
    recordEntry(match.recorder, EntryKind::snapshot, recordBytes(match.snapshot));
    match.commandOwed = match.snapshot.counter != match.lastCommandedCounter;
}

void takeCommand(Match& match, const CommandRecord& command) {
    traceCommand(match.trace, command);
    recordEntry(match.recorder, EntryKind::command, recordBytes(command));
    ++match.report.commands;
    if (!match.commandOwed) {
        addViolation(match, "command for the unchanged counter " + std::to_string(match.snapshot.counter));
        return;
    }
    if (!match.snapshotCrossesPause) {
        const std::int64_t latency = match.lastArrival - match.snapshotWrittenAt;
        match.report.commandLatencies.push_back(latency);
        match.report.commandLatencyStates.push_back(match.state);
        const std::int64_t budget = match.options.budgetMicroseconds * 1000;
        if (budget > 0 && latency > budget) noteSlow(match.report.overBudget, latency, match.state);
        if (match.options.statesPerSecond > 0) {
            const std::int64_t replacedAt = dueAt(match, match.state + 1);
            if (match.lastArrival > replacedAt) {
                noteSlow(match.report.late, match.lastArrival - replacedAt, match.state);
                match.report.lateStates.push_back(match.state);
            }
        }
    }
    match.lastCommandedCounter = match.snapshot.counter;
    match.commandOwed = false;
}

// Takes apart every whole message that has arrived. False when the stream
// holds something that is no message at all: its place is lost.
bool consumeMessages(Match& match) {
    while (match.phase != Phase::ending && !pendingBytes(match).empty()) {
        const std::span<const std::byte> pending = pendingBytes(match);
        if (pending[0] == stateRequestMessage) {
            takeBytes(match, 1);
            serveRequest(match);
        } else if (pending[0] == commandTagMessage) {
            if (pending.size() < commandMessageBytes) return true;
            CommandRecord command;
            std::memcpy(&command, pending.data() + 1, sizeof command);
            takeBytes(match, commandMessageBytes);
            takeCommand(match, command);
        } else {
            char text[80];
            std::snprintf(text, sizeof text, "byte 0x%02X where a request or a command tag belongs",
                          static_cast<unsigned>(pending[0]));
            addViolation(match, text);
            return false;
        }
    }
    return true;
}

int phaseTimeout(const Match& match) {
    switch (match.phase) {
        case Phase::pausing: return quietMilliseconds;
        case Phase::paused: {
            const std::int64_t held = (os::monotonicNanoseconds() - match.phaseStartedAt) / 1'000'000;
            return static_cast<int>(std::max<std::int64_t>(0, match.options.pauseMilliseconds - held));
        }
        default: return match.options.timeoutMilliseconds;
    }
}

void onArrival(Match& match) {
    const std::int64_t sinceLetter = match.lastArrival - match.phaseStartedAt;
    if (match.phase == Phase::pausing) match.trafficSincePause = true;
    if (match.phase == Phase::paused) addViolation(match, "traffic while paused");
    if (match.phase == Phase::resuming) {
        match.report.pauses.back().resumedNanoseconds = sinceLetter;
        match.phase = Phase::playing;
    }
}

// False when the client has stopped talking although it should not have.
bool onSilence(Match& match) {
    if (match.phase == Phase::pausing) {
        match.report.pauses.back().stoppedNanoseconds =
            match.trafficSincePause ? match.lastArrival - match.phaseStartedAt : 0;
        match.phase = Phase::paused;
        match.phaseStartedAt = os::monotonicNanoseconds();
        return true;
    }
    if (match.phase == Phase::paused) {
        writeLetter(match, runStateResume);
        match.phase = Phase::resuming;
        return true;
    }
    const std::size_t pending = pendingBytes(match).size();
    if (pending > 0) {
        addViolation(match, "command tag without its record (" + std::to_string(pending - 1) + " of " +
                                std::to_string(sizeof(CommandRecord)) + " bytes came)");
    } else {
        addViolation(
            match, "client stopped asking for states for " + std::to_string(match.options.timeoutMilliseconds) + " ms");
    }
    return false;
}

// On standard error, so that standard output carries the summary or the JSON alone.
void showProgress(Match& match, bool last) {
    if (!match.options.progress) return;
    const std::int64_t now = os::monotonicNanoseconds();
    if (!last && now - match.lastProgressAt < 100'000'000) return;
    match.lastProgressAt = now;
    const double seconds = static_cast<double>(now - match.trace.startedAt) / 1e9;
    std::fprintf(stderr, "\r  states %" PRId64 "/%d  commands %" PRId64 "  %.0f states/s   ", match.report.statesServed,
                 match.options.states, match.report.commands,
                 seconds > 0 ? static_cast<double>(match.report.statesServed) / seconds : 0.0);
    if (last) std::fputs("\n", stderr);
    std::fflush(stderr);
}

// The pipe closed while the match went on: say how the client ended, if it
// has, rather than only that the pipe went.
void onClientGone(Match& match) {
    const auto end = os::waitProcess(match.channels.client.get(), os::Deadline::in(std::chrono::seconds{1}));
    if (!end) {
        addViolation(match, "client closed the pipe in the middle of the match");
    } else if (end->crashed) {
        addViolation(match, "client crashed: " + os::crashName(end->crashCode));
    } else {
        addViolation(match,
                     "client exited with status " + std::to_string(end->exitStatus) + " in the middle of the match");
    }
}

void playTurns(Match& match) {
    for (;;) {
        if (!consumeMessages(match) || match.phase == Phase::ending) return;
        const os::ReadResult result = receive(match, phaseTimeout(match));
        if (result.status == os::ReadStatus::data) {
            onArrival(match);
        } else if (result.status == os::ReadStatus::timedOut) {
            if (!onSilence(match)) return;
        } else if (result.status == os::ReadStatus::closed) {
            onClientGone(match);
            return;
        }
        showProgress(match, false);
    }
}

bool readRegistration(Match& match) {
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{match.options.timeoutMilliseconds});
    while (pendingBytes(match).size() < registrationMessageBytes) {
        const os::ReadResult result = deadline.passed()
                                          ? os::ReadResult{os::ReadStatus::timedOut, 0, {}}
                                          : receive(match, static_cast<int>(deadline.remaining().count()));
        if (result.status == os::ReadStatus::closed || result.status == os::ReadStatus::timedOut) {
            addViolation(match, "client did not register: " + std::to_string(pendingBytes(match).size()) + " of " +
                                    std::to_string(registrationMessageBytes) + " bytes came");
            return false;
        }
    }
    const std::span<const std::byte> bytes = pendingBytes(match);
    if (!std::equal(helloMessage.begin(), helloMessage.end(), bytes.begin())) {
        addViolation(match, "wrong registration: the first 4 bytes are not the wide text \"i\"");
        return false;
    }
    TeamInfo team;
    std::memcpy(&team, bytes.data() + helloMessage.size(), sizeof team);
    takeBytes(match, registrationMessageBytes);
    traceRegistration(match.trace, team);
    const std::pair<const TeamSlot*, const char*> slots[] = {
        {&team.teamName, "teamName"},   {&team.heroName1, "heroName1"}, {&team.heroName2, "heroName2"},
        {&team.heroName3, "heroName3"}, {&team.userName, "userName"},   {&team.passcode, "passcode"}};
    for (const auto& [slot, name] : slots) {
        if (teamSlotText(*slot).size() == slot->size()) {
            addViolation(match, std::string{"wrong registration: "} + name + " has no NUL unit");
            return false;
        }
    }
    match.report.registration = {
        std::u16string{teamSlotText(team.teamName)},  std::u16string{teamSlotText(team.heroName1)},
        std::u16string{teamSlotText(team.heroName2)}, std::u16string{teamSlotText(team.heroName3)},
        std::u16string{teamSlotText(team.userName)},  teamSlotText(team.passcode).size()};
    match.report.registered = true;
    return true;
}

// Ends the client by the block when it can be reached, else by closing the
// pipe, and waits for it to go; a client that stays is killed. A client that
// has already gone is only looked at: there is no end to measure.
void endClient(Match& match) {
    MatchChannels& channels = match.channels;
    const os::ProcessHandle client = channels.client.get();
    if (const auto end = os::waitProcess(client, os::Deadline::in(std::chrono::milliseconds{0}))) {
        match.report.clientEnd = end;
        return;
    }
    match.report.clientPeakMemoryAtEnd = os::processPeakMemoryBytes(client);
    if (channels.control != nullptr) {
        writeLetter(match, runStateEnd);
    } else {
        match.phaseStartedAt = os::monotonicNanoseconds();
        channels.connection.reset();
        traceNote(match.trace, "pipe closed to end the client");
    }
    const auto timeout = std::chrono::milliseconds{match.options.timeoutMilliseconds};
    if (const auto end = os::waitProcess(client, os::Deadline::in(timeout))) {
        match.report.clientEnd = end;
        match.report.endNanoseconds = os::monotonicNanoseconds() - match.phaseStartedAt;
        traceNote(match.trace, "client exited with status " + std::to_string(end->exitStatus));
        return;
    }
    addViolation(match, "client did not end within " + std::to_string(match.options.timeoutMilliseconds) + " ms");
    os::killProcess(client);
    match.report.clientEnd = os::waitProcess(client, os::Deadline::never());
    match.report.clientKilled = true;
}

// The channels live in here alone, so they are all released (the client
// ended first) before the caller reads the clock.
void playMatch(const MatchOptions& options, MatchReport& report, std::int64_t startedAt) {
    MatchTrace trace = openTrace(options.traceFile, startedAt, report.failure);
    if (!report.failure.empty()) return;
    MatchRecorder recorder = openRecorder(options.recordFile, startedAt, report.failure);
    if (!report.failure.empty()) {
        closeTrace(trace);
        return;
    }
    MatchChannels channels;
    report.failure = openChannels(options, channels);
    report.controlled = channels.control != nullptr;
    if (report.failure.empty()) {
        Match match{options, report, channels, trace, recorder};
        if (readRegistration(match)) {
            const std::int64_t playStartedAt = os::monotonicNanoseconds();
            playTurns(match);
            report.playNanoseconds = os::monotonicNanoseconds() - playStartedAt;
        }
        showProgress(match, true);
        endClient(match);
    }
    closeTrace(trace);
    closeRecorder(recorder);
}

}  // namespace

MatchReport runMatch(const MatchOptions& options) {
    MatchReport report;
    const std::int64_t startedAt = os::monotonicNanoseconds();
    playMatch(options, report, startedAt);
    if (options.pause && firstPause(options) >= options.states) report.pauseBeyondEnd = firstPause(options);
    report.seconds = static_cast<double>(os::monotonicNanoseconds() - startedAt) / 1e9;
    return report;
}

}  // namespace qk
