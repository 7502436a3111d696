// The recording becomes a list of steps: each recorded snapshot, with the
// command recorded after it (if any), and each control letter in its place.
// The session hears the client as a live match does, so a pause that holds
// the client anywhere never loses the place.
#include "match/replay.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "protocol/control_block.h"
#include "protocol/recording_file.h"

namespace qk {
namespace {

// A snapshot served `servings` times in a row (a repeat entry stands for
// many), with the command recorded after the last of them; or a letter. A
// step points into the recording it was made from, which outlives it, so
// that a long recording costs no copy of each snapshot.
struct Step {
    std::span<const std::byte> snapshot;  // empty for a letter
    std::int32_t counter = 0;
    std::uint32_t servings = 1;
    std::optional<CommandRecord> expected{};  // the command recorded after that snapshot
    std::uint8_t letter = 0;                  // a control letter, when no snapshot
};

std::int32_t counterIn(std::span<const std::byte> snapshot) {
    std::int32_t counter;
    std::memcpy(&counter, snapshot.data() + offsetof(StateSnapshot, counter), sizeof counter);
    return counter;
}

std::vector<Step> stepsOf(const Recording& recording) {
    std::vector<Step> steps;
    std::span<const std::byte> lastSnapshot;
    for (const RecordedEntry& entry : recording.entries) {
        if (entry.kind == EntryKind::snapshot || entry.kind == EntryKind::again) {
            // The reader refuses a repeat entry before any snapshot.
            if (entry.kind == EntryKind::snapshot) lastSnapshot = entry.payload;
            const std::uint32_t servings = entry.kind == EntryKind::again ? entry.repeats : 1;
            steps.push_back({lastSnapshot, counterIn(lastSnapshot), servings});
        } else if (entry.kind == EntryKind::command) {
            const auto last =
                std::find_if(steps.rbegin(), steps.rend(), [](const Step& s) { return !s.snapshot.empty(); });
            if (last != steps.rend() && !last->expected) {
                CommandRecord command;
                std::memcpy(&command, entry.payload.data(), sizeof command);
                last->expected = command;
            }
        } else {
            steps.push_back({{}, 0, 0, std::nullopt, entry.letter});
        }
    }
    return steps;
}

struct Replay {
    Session& session;
    ReplayReport& report;
    std::int64_t snapshotsServed = 0;
    std::optional<CommandRecord> owed{};  // the command recorded for the state last served
    std::int32_t owedCounter = noCounterYet;
    bool requestWaiting = false;  // a request heard while waiting for quiet, for the next step
    bool paused = false;          // 'S' written, 'R' not yet
    bool resumedEarly = false;    // the recorded 'R' already written
};

os::Deadline timeout(const Replay& replay) {
    return os::Deadline::in(std::chrono::milliseconds{replay.session.settings.timeoutMilliseconds});
}

void differ(Replay& replay, CommandDifference difference) {
    if (!replay.report.firstDifference) {
        replay.report.firstDifference =
            ReplayDifference{replay.owedCounter, replay.snapshotsServed, std::move(difference)};
    }
}

void compare(Replay& replay, const CommandRecord& command) {
    ++replay.report.commandsCompared;
    if (!replay.owed) {
        differ(replay, {"a command where the recording has none", {}});
        return;
    }
    if (auto difference = differenceBetween(*replay.owed, command)) {
        differ(replay, std::move(*difference));
    } else {
        ++replay.report.commandsMatching;
    }
    replay.owed.reset();
}

void takeRequest(Replay& replay) {
    if (!replay.owed) return;
    ++replay.report.commandsCompared;
    differ(replay, {"no command where the recording has one", {}});
    replay.owed.reset();
}

// Takes the client's messages until it asks for the next state. False when
// it cannot go on, or, given a short deadline, when it went quiet.
bool awaitRequest(Replay& replay, std::optional<os::Deadline> shortDeadline = std::nullopt) {
    if (std::exchange(replay.requestWaiting, false)) {
        takeRequest(replay);
        return true;
    }
    const os::Deadline deadline = shortDeadline.value_or(timeout(replay));
    for (;;) {
        const Hearing heard = listen(replay.session, deadline);
        switch (heard.what) {
            case Heard::partial: break;
            case Heard::closed: replay.report.violations.push_back("the client closed the pipe"); return false;
            case Heard::quiet:
                if (!shortDeadline) replay.report.violations.push_back("the client stopped asking for states");
                return false;
            case Heard::message:
                if (heard.message.kind == ClientMessageKind::stateRequest) {
                    takeRequest(replay);
                    return true;
                }
                if (heard.message.kind != ClientMessageKind::command) {
                    replay.report.violations.push_back("the client sent a byte that is no message");
                    return false;
                }
                compare(replay, heard.message.command);
                break;
        }
    }
}

// Until the client has been quiet a while, taking the commands it still sends.
void awaitQuiet(Replay& replay) {
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{quietMilliseconds});
    for (;;) {
        const Hearing heard = listen(replay.session, deadline);
        if (heard.what == Heard::partial) continue;
        if (heard.what != Heard::message) return;
        if (heard.message.kind == ClientMessageKind::command) {
            compare(replay, heard.message.command);
            continue;
        }
        replay.requestWaiting = heard.message.kind == ClientMessageKind::stateRequest;
        return;
    }
}

void replayLetter(Replay& replay, std::uint8_t letter) {
    if (!isControlled(replay.session)) return;
    if (letter == runStateResume) {
        if (std::exchange(replay.resumedEarly, false)) return;
        awaitQuiet(replay);
    }
    replay.paused = letter == runStatePause;
    writeLetter(replay.session, letter);
}

// The recorded client fetched a few states between 'S' and 'R' before it
// froze; this one may freeze sooner. Once it is quiet, the 'R' goes out
// early and the rest is served after it.
bool awaitRequestWhilePaused(Replay& replay) {
    if (awaitRequest(replay, os::Deadline::in(std::chrono::milliseconds{quietMilliseconds}))) return true;
    if (!replay.report.violations.empty()) return false;
    writeLetter(replay.session, runStateResume);
    replay.paused = false;
    replay.resumedEarly = true;
    return awaitRequest(replay);
}

// One serving of the step's snapshot; the recorded command is owed after the last.
bool serve(Replay& replay, const Step& step, bool lastServing) {
    if (!(replay.paused ? awaitRequestWhilePaused(replay) : awaitRequest(replay))) return false;
    StateSnapshot snapshot;
    std::memcpy(&snapshot, step.snapshot.data(), sizeof snapshot);
    if (const std::string failure = sendSnapshot(replay.session, snapshot); !failure.empty()) {
        replay.report.violations.push_back(failure);
        return false;
    }
    ++replay.snapshotsServed;
    replay.owed = lastServing ? step.expected : std::nullopt;
    replay.owedCounter = step.counter;
    return true;
}

void play(Replay& replay, const std::vector<Step>& steps) {
    const RegistrationHeard registration = awaitRegistration(replay.session);
    if (!registration.violation.empty()) {
        replay.report.violations.push_back(registration.violation);
        return;
    }
    for (const Step& step : steps) {
        if (!step.snapshot.empty()) {
            for (std::uint32_t serving = 0; serving < step.servings; ++serving) {
                const bool newState = step.counter != replay.owedCounter || replay.snapshotsServed == 0;
                if (!serve(replay, step, serving + 1 == step.servings)) return;
                if (newState) ++replay.report.statesReplayed;
            }
        } else if (step.letter == runStateEnd) {
            break;
        } else {
            replayLetter(replay, step.letter);
        }
    }
    // The command owed for the last state served, if the recording has one.
    if (replay.owed) awaitRequest(replay);
}

}  // namespace

ReplayReport replayRecording(const SessionSettings& settings, const std::string& path) {
    ReplayReport report;
    report.recording = path;
    Recording recording;
    report.failure = readRecordingFile(path, recording);
    if (!report.failure.empty()) return report;
    report.cutShortAt = recording.cutShortAt;
    const std::vector<Step> steps = stepsOf(recording);
    Session session;
    report.failure = openSession(session, settings, os::monotonicNanoseconds());
    if (!report.failure.empty()) return report;
    Replay replay{.session = session, .report = report};
    play(replay, steps);
    const ClientEnding ending = endClient(session);
    report.clientEnd = ending.end;
    if (ending.killed) {
        report.violations.push_back("the client did not end within " + std::to_string(settings.timeoutMilliseconds) +
                                    " ms");
    }
    return report;
}

}  // namespace qk
