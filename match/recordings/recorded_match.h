// What a recording tells of the match it holds, measured from its entries
// alone: the platform's pace, the strategy's think time on each state, the
// states answered late or never seen, and the pauses as the recording side
// lived them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/recording.h"

namespace qk {

struct RecordedPause {
    std::int64_t fromMicroseconds = 0;
    std::int64_t toMicroseconds = 0;
    // The state current when the platform wrote 'S' (the first it served
    // after it), or the client's when it obeyed 'S'.
    StateNumber counter = 0;
    bool byLetters = false;                       // the letters written or obeyed; else a quiet the client lived
    std::optional<StateNumber> resumedCounter{};  // the first new state after 'R', or after the quiet

    bool operator==(const RecordedPause&) const = default;
};

// A command's think: the counter of its state, the time from that state's
// snapshot to the command (the strategy's think time and the pipe), and
// when that snapshot came, ns since the recording began.
struct RecordedThink {
    StateNumber counter = 0;
    std::int64_t nanoseconds = 0;
    std::int64_t snapshotAt = 0;

    bool operator==(const RecordedThink&) const = default;
};

// A new state after the first: its counter, the time since the one before,
// and when it came (ns since the recording began).
struct RecordedPace {
    StateNumber counter = 0;
    std::int64_t nanoseconds = 0;
    std::int64_t at = 0;

    bool operator==(const RecordedPace&) const = default;
};

// Where the counter jumped, from the state it left to where it landed.
struct RecordedJump {
    StateNumber from = 0;
    StateNumber to = 0;

    bool operator==(const RecordedJump&) const = default;
};

struct RecordedMatch {
    RecordingSide side = RecordingSide::client;
    std::int64_t snapshots = 0;  // every snapshot that crossed, its repeats too
    std::int64_t states = 0;     // snapshots whose counter differs from the one before
    std::int64_t commands = 0;
    std::vector<RecordedThink> thinks;  // one for each command after a state
    std::vector<RecordedPace> paces;    // one for each new state after the first
    // Where the counter jumped, rose by more than one: the platform moved on
    // while the client was still busy with the state before, and the states
    // in between were never seen. A jump after a pause is not counted here:
    // those states passed while the platform held the client (they are
    // still never seen).
    std::vector<RecordedJump> jumps;
    std::int64_t statesNeverSeen = 0;
    std::vector<RecordedPause> pauses;
    std::int64_t lastMicroseconds = 0;
    std::optional<std::size_t> cutShortAt;
    std::string unreadFrom;            // a malformation the reading stopped at: the figures are the match's up to it
    std::optional<CrashRecord> crash;  // the client's strategy crashed on this state
    std::optional<ClientEndRecord> clientEnd;        // how the client's process ended, as its recording says
    std::int64_t statesMissing = 0;                  // states the client read but could not record in time
    std::optional<RegistrationRecord> registration;  // who registered, when the recording says
    std::int64_t startedUnixSeconds = 0;             // when the recording began; zero when it does not say

    bool operator==(const RecordedMatch&) const = default;
};

// A quiet before a snapshot counts as a pause the client lived when it is
// at least this long and at least 20 times the usual interval between entries. A quiet before a
// command is the strategy's own think time, however long, and is drawn as
// such.
inline constexpr std::int64_t livedPauseMicroseconds = 10'000;

// Measures a recording entry by entry: `next` gives each in turn, and false
// after the last. What it holds is a few numbers for each state and each long
// quiet, never the entries, whatever the recording's length.
// `holdsLetters` says whether the recording holds the letters (see
// RecordingReader::holdsLetters); a client's recording without them finds
// its pauses from its quiets.
RecordedMatch measureEntries(RecordingSide side, bool holdsLetters, const std::function<bool(RecordedEntry&)>& next);

// The same, read from the file. Returns why the file cannot be read, or
// nothing; entries up to a malformation are measured all the same.
[[nodiscard]] std::string measureRecordingFile(const std::string& path, RecordedMatch& match);

}  // namespace qk
