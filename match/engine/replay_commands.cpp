// A replay's comparison of each command with the recorded one, and the
// waits for the client's next request, at either pace.
#include <algorithm>

#include "match/engine/replay_internal.h"

namespace qk {
namespace {

// Files the difference under the state served last, so owedCounter must still name that state when
// this runs. The state's number goes into differingStates until that holds 10,000, and the wording
// is kept for the first five alone.
void differ(Replay& replay, CommandDifference difference) {
    ReplayReport& report = replay.report;
    if (report.differingStates.size() >= differingStatesKept) {
        ++report.differingStatesNotKept;
        // This has to be decided now, because the state's number is dropped here and
        // differencesBeforeOtherStates could not place it later. With other states seen from 40,
        // an unkept difference at state 39 counts here and one at 40 does not.
        if (!report.sawOtherStatesFrom || replay.owedCounter < *report.sawOtherStatesFrom) {
            ++report.notKeptBeforeOtherStates;
        }
        return;
    }
    replay.report.differingStates.push_back(replay.owedCounter);
    if (replay.report.differences.size() < differencesInWords) {
        replay.report.differences.push_back({replay.owedCounter, replay.snapshotsServed, std::move(difference)});
    }
}

// The first command after a serving ends the strategy's think over it.
std::optional<std::int64_t> noteThink(Replay& replay) {
    // Clearing the flag while reading it means a second command after the same serving gets no
    // think time.
    if (!std::exchange(replay.thinking, false)) return std::nullopt;
    const std::int64_t think = commandNanoseconds(replay.session);
    // One for each state, however often a client answers its repeats.
    std::vector<ReplayedThink>& thinks = replay.report.thinks;
    if (thinks.empty() || thinks.back().counter != replay.owedCounter) thinks.push_back({replay.owedCounter, think});
    return think;
}

void keepShownCommand(Replay& replay, const CommandRecord& command, std::optional<std::int64_t> think) {
    std::optional<ShownState>& shown = replay.report.shownState;
    // The first command for the shown state stays; later ones, such as answers to its repeats, do
    // not replace it.
    if (!shown || shown->counter != replay.owedCounter || shown->replayedCommand) return;
    shown->replayedCommand = command;
    shown->replayedThinkNanoseconds = think;
}

}  // namespace

void addViolation(Replay& replay, std::string what) {
    std::vector<std::string>& violations = replay.report.violations;
    // Each wording is listed once, however often it happens, and nothing is added after an
    // interruption.
    if (os::interruption() || std::find(violations.begin(), violations.end(), what) != violations.end()) return;
    violations.push_back(std::move(what));
}

void keepShownState(Replay& replay, const StateSnapshot& snapshot, const std::optional<CommandRecord>& expected,
                    std::int64_t microseconds, std::int64_t expectedMicroseconds) {
    // When no state was asked for, the empty optional equals no counter, so this returns for every
    // snapshot.
    if (replay.report.stateAsked != snapshot.counter) return;
    std::optional<ShownState>& shown = replay.report.shownState;
    if (!shown) {
        shown.emplace();
        shown->counter = snapshot.counter;
        shown->snapshot = snapshot;
        shown->snapshotServed = replay.snapshotsServed;
        shown->recordedMicroseconds = microseconds;
    }
    // The recorded command may follow a later repeat of the state.
    if (expected && !shown->recordedCommand) {
        shown->recordedCommand = expected;
        shown->recordedCommandMicroseconds = expectedMicroseconds;
    }
}

void compare(Replay& replay, const CommandRecord& command) {
    // noteThink runs for every command, shown state or not, since it also ends the think and fills
    // the report's thinks.
    keepShownCommand(replay, command, noteThink(replay));
    ++replay.report.commandsCompared;
    // Each owed command is answered once. If the client sends the right command twice after one
    // serving, the first matches and clears owed, and the second lands here: two compared, one
    // matching.
    if (!replay.owed) {
        differ(replay, {"a command where the recording has none", {}});
        return;
    }
    if (auto difference = differenceBetween(*replay.owed, command)) {
        ReplayReport& report = replay.report;
        const std::optional<std::uint64_t> close = closeInTheLastBits(*replay.owed, command);
        if (close && !report.exact) {
            ++report.commandsClose;
            report.closeUnitsSeen = std::max(report.closeUnitsSeen, *close);
            if (report.closeDifferences.size() < differencesInWords) {
                report.closeDifferences.push_back({replay.owedCounter, replay.snapshotsServed, std::move(*difference)});
            }
        } else {
            differ(replay, std::move(*difference));
        }
    } else {
        ++replay.report.commandsMatching;
    }
    replay.owed.reset();
}

// A request while a command is still owed means the client moved on without sending it, which
// counts as a compared command that differs.
void takeRequest(Replay& replay) {
    if (!replay.owed) return;
    ++replay.report.commandsCompared;
    differ(replay, {"no command where the recording has one", {}});
    replay.owed.reset();
}

bool awaitRequest(Replay& replay, std::optional<os::Deadline> shortDeadline) {
    // awaitObeyed may already have taken this request off the pipe during a pause; listening for
    // it again would wait for a second one.
    if (std::exchange(replay.requestWaiting, false)) {
        takeRequest(replay);
        return true;
    }
    // Set once before the loop, so partial messages and commands do not extend the wait.
    const os::Deadline deadline = shortDeadline.value_or(timeout(replay));
    for (;;) {
        const Hearing heard = listen(replay.session, deadline);
        switch (heard.what) {
            case Heard::partial: break;
            case Heard::closed:
                // Where the recorded client crashed, this one ending is what the recording says.
                if (!replay.awaitingCrash) addViolation(replay, "the client closed the pipe");
                replay.closedAtCrash = replay.awaitingCrash;
                return false;
            case Heard::quiet:
                // Running out a short deadline is no violation: awaitRequestWhilePaused relies on
                // an empty list to know it may send the resume letter and wait again.
                if (!shortDeadline) addViolation(replay, "the client stopped asking for states");
                return false;
            case Heard::message:
                if (heard.message.kind == ClientMessageKind::stateRequest) {
                    takeRequest(replay);
                    return true;
                }
                if (heard.message.kind != ClientMessageKind::command) {
                    addViolation(replay, "the client sent a byte that is no message");
                    return false;
                }
                // A command does not end the wait; only a request returns true.
                compare(replay, heard.message.command);
                break;
        }
    }
}

}  // namespace qk
