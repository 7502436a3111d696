// --replay: a recorded match served again, state by state, to a client, and
// every command it sends compared with the recorded one for the same state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "match/figures/figures.h"
#include "match/engine/match.h"
#include "match/recordings/recordings.h"
#include "match/engine/session.h"

namespace qk {

struct ReplayDifference {
    StateNumber counter = 0;          // the state's counter, as a match's summary names states
    std::int64_t snapshotServed = 0;  // which snapshot the replay had served, counting from 1
    CommandDifference difference;
};

// One state of a replay shown whole (--state): the snapshot as it was
// served, the command the recording holds for it and the one this client
// sent, with their times.
struct ShownState {
    StateNumber counter = 0;
    StateSnapshot snapshot{};
    std::int64_t snapshotServed = 0;        // which snapshot the replay had served, counting from 1
    std::int64_t recordedMicroseconds = 0;  // when the recording says the snapshot came
    std::optional<CommandRecord> recordedCommand{};
    std::optional<std::int64_t> recordedCommandMicroseconds{};
    std::optional<CommandRecord> replayedCommand{};
    std::optional<std::int64_t> replayedThinkNanoseconds{};  // from the serving to the command
};

inline constexpr std::size_t differencesInWords = 5;
// Differing commands whose state is kept, in a replay of any length and
// against a client that sends nothing but commands; the rest are counted.
inline constexpr std::size_t differingStatesKept = 10'000;
// Late commands and runs of states never seen whose state is kept; the rest are counted.
inline constexpr std::size_t statesMarkedMost = 10'000;

// How a replay serves the recorded states: as fast as the client asks for
// them, or each from the time the recording says it came (relative to the
// first), as the platform served them, whatever the client asks.
enum class ReplayPace { asAsked, recorded };

// One state's think in a replay: its counter and the time from its
// snapshot's serving to the first command after it (commandNanoseconds).
struct ReplayedThink {
    StateNumber counter = 0;
    std::int64_t nanoseconds = 0;

    bool operator==(const ReplayedThink&) const = default;
};

struct ReplayReport {
    std::string recording;  // the file replayed
    std::string failure;    // why it could not be replayed at all; empty when it was
    // In a folder: a file that is no recording (its first bytes are not a
    // recording's, such as a page written beside the recordings), passed over
    // with a word rather than failing the folder.
    bool passedOver = false;
    std::string outputFailure;  // an output (trace, recording) that could not be written whole
    std::int64_t statesReplayed = 0;
    std::int64_t commandsCompared = 0;
    std::int64_t commandsMatching = 0;
    // Every command that differs from the recorded one (or is missing, or
    // is one too many): the first few in words, and the state of each up
    // to differingStatesKept; past that, counted.
    std::vector<ReplayDifference> differences;  // the first differencesInWords, in order
    std::vector<StateNumber> differingStates;   // the first differingStatesKept, in order
    std::int64_t differingStatesNotKept = 0;
    // Commands that differ from the recorded one only in their reals' last
    // bits (closeInTheLastBits), counted apart from those that differ; with
    // `exact` they count as differences instead.
    bool exact = false;
    std::int64_t commandsClose = 0;
    std::vector<ReplayDifference> closeDifferences;  // the first differencesInWords, in order
    std::uint64_t closeUnitsSeen = 0;                // the most units in the last place among them
    // Of those not kept, how many came before the state from which the client
    // saw other states, as far as it was known when they came.
    std::int64_t notKeptBeforeOtherStates = 0;
    std::vector<std::string> violations;    // the client broke the protocol, left, or did not end
    std::optional<std::size_t> cutShortAt;  // the recording ended in the middle of an entry, at this byte
    std::optional<ReplayCrash> recordedCrash;
    std::int64_t statesMissing = 0;  // states the recorded client read but could not record
    // Repeats a recording claims beyond what its times can hold (or beyond
    // 10000 for one entry): not served, and said, so that no file can make a
    // replay endless.
    std::int64_t repeatsNotServed = 0;
    std::int64_t statesAfterEnd = 0;          // states the recording holds after its 'E': never replayed
    StateNumber firstRepeatsNotServedAt = 0;  // the state of the first such entry
    // At the recorded pace: commands that came after their state was replaced
    // (by how long after), and states that came and went while the client
    // was still busy with an earlier one.
    bool atRecordedPace = false;
    // Waits the recording states that are longer than the time-out are cut
    // to it, so that no time a file states can make a replay long: how many,
    // and how much was taken out of them.
    std::int64_t waitsCut = 0;
    std::int64_t microsecondsCut = 0;
    SlowCommands late;
    std::int64_t statesNeverSeen = 0;
    // Which they were, the first statesMarkedMost of each: the state of each
    // late command, and each run of states never seen (first and last).
    std::vector<StateNumber> lateStates;
    std::vector<StateRun> neverSeenRuns;
    // This client's own timing, as the stand-in saw it: for each state
    // answered, the time from its snapshot (or the snapshot's last repeat)
    // being written to the first command after it. One for each state, so
    // the recording's states bound it, whatever the client sends.
    std::vector<ReplayedThink> thinks;
    // At the recorded pace: the first state from which this client saw other
    // states than the recorded one did (it never saw a state the recorded
    // client answered, or it answered one the recorded client did not). A
    // strategy that keeps state may differ from there on for that alone;
    // differences before it are the strategy's own.
    std::optional<StateNumber> sawOtherStatesFrom;
    // How this client ended, and how the recorded one did when the recording
    // says (the platform's side writes it last): the replay compares them.
    std::optional<os::ProcessEnd> clientEnd;
    bool clientEndedOnItsOwn = false;              // before the stand-in told it to end
    bool clientKilled = false;                     // it did not end when told
    std::optional<StateNumber> lastServedCounter;  // the state this replay served last
    std::optional<ClientEndRecord> recordedEnd;
    bool recordingWentOn = false;  // the recording holds states past where this replay stopped
    // The stand-in was interrupted: the replay ended there, the client killed.
    std::optional<os::Interrupt> interruption;
    // The build of the client program replayed into, read from its file
    // (programBuildOf): empty when it holds none, nothing when it is no
    // program (a script, such as a debugger's, which checks for itself).
    std::optional<std::string> clientBuild;
    // The recording this client made of its own replay (QK_RECORD, asked
    // of it by the replay), read once it ended: its own think times, taken
    // as the recorded client took its, and its crash as it said it. None
    // when it wrote none (a program that is no qk-client).
    std::optional<RecordedMatch> ownRecording;
    // --state: the state asked for, and what the replay found of it (none
    // when it never served that state).
    std::optional<StateNumber> stateAsked;
    std::optional<ShownState> shownState;
};

// How many commands differ, kept or only counted.
inline std::int64_t differingCommands(const ReplayReport& report) {
    return static_cast<std::int64_t>(report.differingStates.size()) + report.differingStatesNotKept;
}

// How many of the differing commands come before the state from which the
// client saw other states: all of them when it saw the same ones.
std::int64_t differencesBeforeOtherStates(const ReplayReport& report);

// Replays the recording at path against the client that the settings name;
// with `progress`, a line on standard error tells how far it has come.
// With `stateToShow`, the replay keeps that state whole in shownState.
// With `exact`, a command whose reals differ only in their last bits is a
// difference like any other.
ReplayReport replayRecording(const SessionSettings& settings, const std::string& path, bool progress = false,
                             ReplayPace pace = ReplayPace::asAsked,
                             std::optional<StateNumber> stateToShow = std::nullopt, bool exact = false);

}  // namespace qk
