// The stand-in platform: plays one match against a client on this machine,
// the way the contest's platform would, and judges what the client does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "match/engine/session.h"
#include "match/figures/figures.h"
#include "os/platform_side.h"

namespace qk {

struct MatchOptions {
    SessionSettings
        session;  // the client (qk-client beside qk-match unless named), its time-out, the trace, the recording
    std::int32_t states = 3000;         // new states to serve before the end
    std::int32_t requestsPerState = 2;  // the counter advances every k requests...
    double statesPerSecond = 0;         // ...or at this rate when set
    StateNumber pauseAt = -1;           // state at which to pause; -1: half way
    std::int32_t pauseEvery = 0;        // and again every N states when set
    bool pause = true;
    int pauseMilliseconds = 50;  // how long the client is held once it is quiet
    std::uint64_t seed = 1;
    SnapshotBodies bodies = SnapshotBodies::game;  // --bodies random: the worst case for a recording's size
    std::int64_t budgetMicroseconds = 0;           // commands slower than this are named as warnings; 0: none
    std::string reportFile;                        // --report: a page with the match's picture
    bool progress = false;                         // a live line on the terminal
};

struct Registration {
    std::u16string teamName, heroName1, heroName2, heroName3, userName;
    std::size_t passcodeLength = 0;  // the code itself is never shown
};
Registration registrationOf(const TeamInfo& team);
Registration registrationOf(const RegistrationRecord& team);

// Violations a client can repeat at every message are kept in detail up to
// this many in all; the rest are counted.
inline constexpr std::size_t violationsKept = 100;

struct Violation {
    StateNumber state;  // the state being served when it happened; -1 during registration
    std::string what;
};

// Commands that came too late for something, and the worst of them.
// Commands over the budget whose state is kept, however long the match; the
// rest are counted.
inline constexpr std::size_t overBudgetStatesKept = 10'000;

struct SlowCommands {
    std::int64_t count = 0;
    std::int64_t worstNanoseconds = 0;  // by how much, or how long it took
    StateNumber worstState = -1;
};

inline void noteSlow(SlowCommands& slow, std::int64_t nanoseconds, StateNumber state) {
    ++slow.count;
    if (nanoseconds > slow.worstNanoseconds) {
        slow.worstNanoseconds = nanoseconds;
        slow.worstState = state;
    }
}

// One pause the schedule asked for. A figure is there only when it was
// measured: a pause the client never reached (the match ended first) has none.
struct PauseReaction {
    StateNumber state = 0;                           // the state at which 'S' was written
    std::optional<std::int64_t> stoppedNanoseconds;  // from 'S' to the client's last byte
    std::optional<std::int64_t> resumedNanoseconds;  // from 'R' to its first byte again
    // Nothing came after 'S' at all: the client was held, but how soon it
    // obeyed is not measured (it was between messages when 'S' came).
    bool quietFromLetter = false;
    bool ignored = false;  // the client kept asking, before the hold or during it: it was never paused
    std::optional<std::int64_t> heldNanoseconds{};  // from 'S' to 'R' written: the pause's whole length
    std::optional<StateNumber> resumedAtState{};    // the first state served after 'R'

    bool tookHold() const { return !ignored && (stoppedNanoseconds || quietFromLetter); }
};

// One command timed (commandNanoseconds), with its state and when its
// snapshot was written (ns since the start).
struct TimedCommand {
    StateNumber state = 0;
    std::int64_t nanoseconds = 0;
    std::int64_t sentAt = 0;

    bool operator==(const TimedCommand&) const = default;
};

// States in a row, first to last.
struct StateRun {
    StateNumber first = 0, last = 0;
};

struct MatchReport {
    std::string failure;        // why the match could not be played at all; empty when it was
    std::string outputFailure;  // an output (trace, recording) that could not be written whole
    bool registered = false;
    Registration registration;
    std::int64_t statesServed = 0;
    std::int64_t requests = 0;
    std::int64_t commands = 0;
    // Commands not timed: one whose snapshot went out as the client was
    // being paused (its time would hold the pause), or one for a counter
    // already answered (a violation).
    std::int64_t commandsNotTimed = 0;
    std::vector<TimedCommand> timedCommands;  // snapshot written to record received
    std::vector<StateNumber> lateStates;      // the states whose command came late
    // Under a rate: commands whose state the platform had already replaced
    // when they came, and states the client never saw because it was still
    // thinking about an earlier one.
    SlowCommands late;
    std::optional<std::int64_t> statesNeverSeen;
    std::int64_t statesPassedWhilePaused = 0;   // of those, the ones the schedule passed while the client was held
    std::vector<StateRun> neverSeenRuns;        // the states never seen, those passed while held left out
    SlowCommands overBudget;                    // commands slower than the budget, when one is set
    std::vector<StateNumber> overBudgetStates;  // the state of each, the first overBudgetStatesKept
    std::vector<PauseReaction> pauses;
    // The next pause state the match never came to: set past its last state,
    // or past where it ended early (a crash, a violation).
    std::optional<StateNumber> pauseBeyondEnd;
    bool controlled = true;                      // false when the block has no name to reach it by
    std::optional<std::int64_t> endNanoseconds;  // 'E' (or the close) to the client's exit
    std::optional<os::ProcessEnd> clientEnd;
    bool clientKilled = false;  // it did not end when told, so the platform ended it
    // In detail: every violation that can come once, and the first of those
    // a client can repeat; past those, only how many more came, so that a
    // client that floods the platform cannot flood its memory.
    std::vector<Violation> violations;
    std::int64_t violationsNotKept = 0;
    std::int64_t playNanoseconds = 0;  // from registration to the last state served
    // The client's peak resident memory a tenth of the way in and at the end:
    // a client that leaks shows the second well above the first.
    std::optional<std::size_t> clientPeakMemoryEarly;
    std::optional<std::size_t> clientPeakMemoryAtEnd;
    double seconds = 0;
    // The stand-in was interrupted: the match ended there, the client killed,
    // and every figure is the match's up to then.
    std::optional<os::Interrupt> interruption;
};

MatchReport runMatch(const MatchOptions& options);

}  // namespace qk
