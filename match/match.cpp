// One match: registration, then turns served as the client asks for them,
// with the control letters written on schedule, then the end.
//
// The client's bytes are gathered into a buffer and taken apart only once a
// whole message is there, so a client held in the middle of a message (a
// pause can stop it anywhere) never makes the platform lose its place.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "match/match.h"
#include "match/match_trace.h"
#include "platform/platform.h"
#include "protocol/channel_names.h"
#include "protocol/control_block.h"
#include "protocol/unicode.h"

namespace qk {
namespace {

constexpr int quietMilliseconds = 30;  // silence that counts as a paused client
constexpr std::size_t registrationBytes = helloMessage.size() + sizeof(TeamInfo);
constexpr std::size_t commandBytes = 1 + sizeof(CommandRecord);

struct Channels {
    BlockHandle block = BlockHandle::invalid;
    ControlBlock* control = nullptr;
    PipeServerHandle server = PipeServerHandle::invalid;
    ProcessHandle client = ProcessHandle::invalid;
    PipeConnection connection = PipeConnection::invalid;
};

enum class Phase { playing, pausing, paused, resuming, ending };

struct Match {
    const MatchOptions& options;
    MatchReport& report;
    Channels& channels;
    MatchTrace trace;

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

ReadResult receive(Match& match, int timeoutMilliseconds) {
    if (match.inboundEnd == match.inbound.size()) compactInbound(match);
    const auto space = std::span{match.inbound}.subspan(match.inboundEnd);
    const ReadResult result = platformReadConnection(match.channels.connection, space, timeoutMilliseconds);
    if (result.status == ReadStatus::data) {
        match.inboundEnd += result.count;
        match.lastArrival = platformMonotonicNanoseconds();
    }
    return result;
}

void writeLetter(Match& match, std::uint8_t letter) {
    std::atomic_ref<std::uint8_t>{match.channels.control->runState}.store(letter, std::memory_order_release);
    match.phaseStartedAt = platformMonotonicNanoseconds();
    traceLetter(match.trace, letter);
}

bool isPausePoint(const MatchOptions& options, std::int64_t state) {
    if (!options.pause) return false;
    const std::int64_t first = options.pauseAt >= 0 ? options.pauseAt : options.states / 2;
    if (state == first) return true;
    return options.pauseEvery > 0 && state > first && (state - first) % options.pauseEvery == 0;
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
        match.report.clientPeakMemoryEarly = platformProcessPeakMemoryBytes(match.channels.client);
    }
    if (match.channels.control != nullptr && match.phase == Phase::playing && isPausePoint(match.options, state)) {
        writeLetter(match, runStatePause);
        match.phase = Phase::pausing;
        match.trafficSincePause = false;
        match.report.pauses.emplace_back();
    }
}

void serveRequest(Match& match) {
    traceRequest(match.trace);
    ++match.report.requests;
    if (match.commandOwed) {
        addViolation(match, "no command for the new counter " + std::to_string(match.snapshot.counter));
        match.commandOwed = false;
    }
    const std::int64_t now = platformMonotonicNanoseconds();
    const std::int64_t next = scheduledState(match, now);
    if (next >= match.options.states) {
        match.phase = Phase::ending;
        return;
    }
    if (next != match.state) enterState(match, next);
    ++match.requestsInState;
    match.snapshotWrittenAt = platformMonotonicNanoseconds();
    match.snapshotCrossesPause = match.phase != Phase::playing;
    platformWriteConnection(match.channels.connection, recordBytes(match.snapshot));
    traceSnapshot(match.trace, match.snapshot);
    match.commandOwed = match.snapshot.counter != match.lastCommandedCounter;
}

void takeCommand(Match& match, const CommandRecord& command) {
    traceCommand(match.trace, command);
    ++match.report.commands;
    if (!match.commandOwed) {
        addViolation(match, "command for the unchanged counter " + std::to_string(match.snapshot.counter));
        return;
    }
    if (!match.snapshotCrossesPause) {
        match.report.commandLatencies.push_back(match.lastArrival - match.snapshotWrittenAt);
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
            if (pending.size() < commandBytes) return true;
            CommandRecord command;
            std::memcpy(&command, pending.data() + 1, sizeof command);
            takeBytes(match, commandBytes);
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
            const std::int64_t held = (platformMonotonicNanoseconds() - match.phaseStartedAt) / 1'000'000;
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
        match.phaseStartedAt = platformMonotonicNanoseconds();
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

void showProgress(Match& match, bool last) {
    if (!match.options.progress) return;
    const std::int64_t now = platformMonotonicNanoseconds();
    if (!last && now - match.lastProgressAt < 100'000'000) return;
    match.lastProgressAt = now;
    const double seconds = static_cast<double>(now - match.trace.startedAt) / 1e9;
    std::printf("\r  states %" PRId64 "/%d  commands %" PRId64 "  %.0f states/s   ", match.report.statesServed,
                match.options.states, match.report.commands,
                seconds > 0 ? static_cast<double>(match.report.statesServed) / seconds : 0.0);
    if (last) std::printf("\n");
    std::fflush(stdout);
}

void playTurns(Match& match) {
    for (;;) {
        if (!consumeMessages(match) || match.phase == Phase::ending) return;
        const ReadResult result = receive(match, phaseTimeout(match));
        if (result.status == ReadStatus::data) {
            onArrival(match);
        } else if (result.status == ReadStatus::timedOut) {
            if (!onSilence(match)) return;
        } else if (result.status == ReadStatus::closed) {
            addViolation(match, "client closed the pipe in the middle of the match");
            return;
        }
        showProgress(match, false);
    }
}

bool readRegistration(Match& match) {
    const std::int64_t deadline =
        platformMonotonicNanoseconds() + std::int64_t{match.options.timeoutMilliseconds} * 1'000'000;
    while (pendingBytes(match).size() < registrationBytes) {
        const auto left = static_cast<int>((deadline - platformMonotonicNanoseconds()) / 1'000'000);
        const ReadResult result = left > 0 ? receive(match, left) : ReadResult{ReadStatus::timedOut, 0};
        if (result.status == ReadStatus::closed || result.status == ReadStatus::timedOut) {
            addViolation(match, "client did not register: " + std::to_string(pendingBytes(match).size()) + " of " +
                                    std::to_string(registrationBytes) + " bytes came");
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
    takeBytes(match, registrationBytes);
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
// pipe, and waits for it to go; a client that stays is killed.
void endClient(Match& match) {
    Channels& channels = match.channels;
    match.report.clientPeakMemoryAtEnd = platformProcessPeakMemoryBytes(channels.client);
    if (channels.control != nullptr) {
        writeLetter(match, runStateEnd);
    } else {
        match.phaseStartedAt = platformMonotonicNanoseconds();
        platformCloseConnection(channels.connection);
        channels.connection = PipeConnection::invalid;
        traceNote(match.trace, "pipe closed to end the client");
    }
    match.report.clientExitStatus = platformWaitProcess(channels.client, match.options.timeoutMilliseconds);
    if (match.report.clientExitStatus) {
        match.report.endNanoseconds = platformMonotonicNanoseconds() - match.phaseStartedAt;
        traceNote(match.trace, "client exited with status " + std::to_string(*match.report.clientExitStatus));
        return;
    }
    addViolation(match, "client did not end within " + std::to_string(match.options.timeoutMilliseconds) + " ms");
    platformKillProcess(channels.client);
    match.report.clientExitStatus = platformWaitProcess(channels.client, waitForever);
}

std::string openChannels(const MatchOptions& options, Channels& channels) {
    const std::u16string launchArgument = options.clientArguments.empty() ? u"" : options.clientArguments[0];
    const std::optional<std::string> narrowArgument = platformNarrowText(launchArgument);
    if (!narrowArgument) return "the launch argument has characters with no narrow form";
    const std::string blockName{blockNameFor(*narrowArgument)};
    channels.block = platformCreateFreshBlock(blockName);
    if (channels.block == BlockHandle::invalid) {
        return "cannot create the control block \"" + blockName + "\": " + platformLastErrorText();
    }
    ControlBlock* view = platformMapBlock(channels.block);
    if (view == nullptr) return "cannot map the control block: " + platformLastErrorText();
    // An unnamed block is ours alone: the client cannot reach it, so it is
    // kept only to be released, never written.
    channels.control = blockName.empty() ? nullptr : view;
    if (blockName.empty()) platformUnmapBlock(view);

    const std::u16string pipeName = pipeNameFor(options.clientArguments.size(), launchArgument);
    channels.server = platformCreatePipeServer(pipeName);
    if (channels.server == PipeServerHandle::invalid) {
        return "cannot create the pipe " + utf16ToDisplayText(pipeName) + ": " + platformLastErrorText();
    }
    const std::string program =
        options.clientProgram.empty() ? platformProgramPath("qk-client") : options.clientProgram;
    channels.client = platformStartProcess(program, options.clientArguments);
    if (channels.client == ProcessHandle::invalid) {
        return "cannot start the client " + program + ": " + platformLastErrorText();
    }
    channels.connection = platformAcceptPipe(channels.server, options.timeoutMilliseconds);
    if (channels.connection == PipeConnection::invalid) {
        if (const auto status = platformWaitProcess(channels.client, 0)) {
            return "the client exited with status " + std::to_string(*status) + " before it opened the pipe";
        }
        return "the client did not open the pipe within " + std::to_string(options.timeoutMilliseconds) + " ms";
    }
    return {};
}

void closeChannels(Channels& channels) {
    if (channels.client != ProcessHandle::invalid) {
        if (!platformWaitProcess(channels.client, 0)) {
            platformKillProcess(channels.client);
            platformWaitProcess(channels.client, waitForever);
        }
        platformCloseProcess(channels.client);
    }
    platformCloseConnection(channels.connection);
    platformClosePipeServer(channels.server);
    platformUnmapBlock(channels.control);
    platformCloseBlock(channels.block);
    channels = {};
}

}  // namespace

MatchReport runMatch(const MatchOptions& options) {
    MatchReport report;
    Channels channels;
    const std::int64_t startedAt = platformMonotonicNanoseconds();
    report.failure = openChannels(options, channels);
    report.controlled = channels.control != nullptr;
    if (report.failure.empty()) {
        Match match{options, report, channels, openTrace(options.traceFile, startedAt)};
        if (readRegistration(match)) {
            const std::int64_t playStartedAt = platformMonotonicNanoseconds();
            playTurns(match);
            report.playNanoseconds = platformMonotonicNanoseconds() - playStartedAt;
        }
        showProgress(match, true);
        endClient(match);
        closeTrace(match.trace);
    }
    closeChannels(channels);
    report.seconds = static_cast<double>(platformMonotonicNanoseconds() - startedAt) / 1e9;
    return report;
}

}  // namespace qk
