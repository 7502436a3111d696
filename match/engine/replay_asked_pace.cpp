// --replay at the asked pace: every recorded state served in turn, as fast
// as the client asks for them, and each letter in its place.
#include <algorithm>

#include "match/engine/replay_internal.h"

namespace qk {
namespace {

// When a wait that should end at `at` (the monotonic clock's nanoseconds) ends.
os::Deadline deadlineAt(std::int64_t at) { return os::Deadline::at(os::MonotonicClock::at(at)); }

// The client's watch looks at the block every millisecond: after this long
// it has seen a letter.
constexpr std::int64_t watchLookNanoseconds = 2'000'000;

// When a client held by 'S' has obeyed it, as far as the stand-in can tell:
// its watch has looked, and it has been quiet a while since its last byte.
// A client that asked for a state and waits for it can say nothing more
// either way, so it costs only the look.
std::int64_t obeyedBy(const Replay& replay) {
    const std::int64_t looked = replay.pauseWrittenAt + watchLookNanoseconds;
    if (replay.requestWaiting) return looked;
    return std::max(looked, replay.session.lastArrival + nanosecondsIn(std::chrono::milliseconds{quietMilliseconds}));
}

// Until the client held by 'S' has obeyed it, taking the commands it still
// sends; a request is kept for the next step.
void awaitObeyed(Replay& replay) {
    for (;;) {
        const Hearing heard = listen(replay.session, deadlineAt(obeyedBy(replay)));
        if (heard.what == Heard::partial) continue;
        if (heard.what != Heard::message) return;
        if (heard.message.kind == ClientMessageKind::command) {
            compare(replay, heard.message.command);
        } else if (heard.message.kind == ClientMessageKind::stateRequest && !replay.requestWaiting) {
            replay.requestWaiting = true;
        } else {
            addViolation(replay, "the client sent a byte that is no message");
            return;
        }
    }
}

void writePausingLetter(Replay& replay, std::uint8_t letter) {
    replay.paused = letter == pauseLetter;
    sendLetter(replay.session, letter);
    if (replay.paused) replay.pauseWrittenAt = os::monotonicNanoseconds();
}

void replayLetter(Replay& replay, std::uint8_t letter) {
    if (!isControlled(replay.session)) return;
    if (letter == resumeLetter) {
        if (std::exchange(replay.resumedEarly, false)) return;
        // Only a client held by 'S' has a pause to obey; a recording's 'R'
        // without one costs a letter, not a wait.
        if (replay.paused) awaitObeyed(replay);
    }
    writePausingLetter(replay, letter);
}

// The recorded client fetched a few states between 'S' and 'R' before it
// froze; this one may freeze sooner. Once it has obeyed, the 'R' goes out
// early and the rest is served after it.
bool awaitRequestWhilePaused(Replay& replay) {
    if (awaitRequest(replay, deadlineAt(obeyedBy(replay)))) return true;
    if (!replay.report.violations.empty()) return false;
    writePausingLetter(replay, resumeLetter);
    replay.resumedEarly = true;
    return awaitRequest(replay);
}

// One serving of the step's snapshot; the recorded command is owed after the last.
bool serve(Replay& replay, const Step& step, bool lastServing) {
    if (!(replay.paused ? awaitRequestWhilePaused(replay) : awaitRequest(replay))) return false;
    if (const std::string failure = sendSnapshot(replay.session, *step.snapshot); !failure.empty()) {
        addViolation(replay, failure);
        return false;
    }
    ++replay.snapshotsServed;
    replay.owed = lastServing ? step.expected : std::nullopt;
    replay.owedCounter = step.snapshot->counter;
    replay.thinking = true;
    keepShownState(replay, *step.snapshot, lastServing ? step.expected : std::nullopt, step.microseconds,
                   step.expectedMicroseconds);
    return true;
}

// At this pace a state is served as often as the recording says it was.
struct AskedPace {
    Replay& replay;

    bool state(const Step& step) {
        for (std::uint32_t serving = 0; serving < step.servings; ++serving) {
            const bool newState = step.snapshot->counter != replay.owedCounter || replay.snapshotsServed == 0;
            if (!serve(replay, step, serving + 1 == step.servings)) return false;
            if (newState) ++replay.report.statesReplayed;
            showProgress(replay, false);
        }
        return true;
    }
    void letter(std::uint8_t letter) { replayLetter(replay, letter); }
};

}  // namespace

void playAtAskedPace(Replay& replay, StepReader& steps) {
    if (!takeRegistration(replay)) return;
    AskedPace pace{replay};
    for (Step step; !os::interruption() && steps.next(step);) {
        const StepTaken taken = takeStep(replay, steps, step, pace);
        if (taken == StepTaken::stopped) return;
        if (taken == StepTaken::crashAhead) {
            awaitRequest(replay);
            return;
        }
        if (taken == StepTaken::end) break;
    }
    // The command owed for the last state served, if the recording has one.
    if (replay.owed) awaitRequest(replay);
}

}  // namespace qk
