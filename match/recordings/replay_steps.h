// A recording read as the steps a replay takes: each recorded snapshot, with
// the command recorded after it (if any), each control letter in its place,
// and where the recorded client crashed or could not record. Both paces of
// a replay take their steps from here.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "protocol/recording.h"

namespace qk {

// Where the recorded client's strategy crashed (or where its process ended
// before it was told to, as the platform's side recorded it, or as the
// client did when its strategy ended it), and whether this client did too.
struct ReplayCrash {
    StateNumber counter = 0;
    std::string cause;        // in words, as the recording says it
    bool reproduced = false;  // this client ended the same way there: the same state, kind and place
    bool crashed = true;      // false: the recorded process exited on its own, with the status in `cause`
    std::string build;        // the build that crashed, as its 'X' entry says (since version 8); empty when not said
    // Its kind: how the system said it crashed and the code (the exit
    // status when it exited); and, from a client's 'X' entry, the place
    // (the fault's module and offset, or the throw's), empty when not said.
    CrashSource source{};
    std::uint32_t code = 0;
    std::string place{};
    bool inClientsWords = false;  // from a client's 'X' entry; else the system's words, as the platform saw it
    // What this client did there, in words, when it ended otherwise than
    // recorded on the same state: another kind or another place.
    std::string otherwise{};
    bool statusKnown = true;  // false: the recording does not say it, so any end there, untold, is the same
};

// Where a crash came from, as its 'X' entry says it: the fault's module and
// offset, or an exception's type and where it was thrown; empty when not said.
std::string placeOf(const CrashRecord& crash);

// The build the recording's crash names, read ahead of the replay so that
// its client can be told it (a debugger standing in for it checks the
// program it runs); empty when the recording holds no crash or no build.
// The file is read once more, entry by entry.
std::string buildOfRecordedCrash(const std::string& path);

// A snapshot served `servings` times in a row (a repeat entry stands for
// many), with the command recorded right after it; or a letter.
struct Step {
    std::optional<StateSnapshot> snapshot;  // none for a letter
    std::uint32_t servings = 1;
    std::optional<CommandRecord> expected{};  // the command recorded after that snapshot
    std::uint8_t letter = 0;                  // a control letter, when no snapshot
    std::optional<ReplayCrash> endsHere{};    // the recorded client crashed (or exited on its own) here
    std::optional<GapRecord> gap{};           // the recorded client could not record these
    std::uint32_t servingsNotServed = 0;      // repeats beyond what one entry is served for
    std::int64_t microseconds = 0;            // when the recording says it came
    std::int64_t expectedMicroseconds = 0;    // when it says the expected command came
};

// Steps made from the recording's entries as the replay goes, with a short
// look-ahead, so that a replay holds a few entries whatever the recording's
// length. The command recorded for a snapshot follows it, but letters may
// stand between: a pause can hold the client between a command's tag and its
// record, and the platform writes 'R' before the record comes.
class StepReader {
public:
    explicit StepReader(RecordingReader& entries) : entries_(entries) {}

    // The next step; false after the last (or at the recording's 'Q' entry,
    // unless its client ended on its own there).
    bool next(Step& step);

    // How the recorded client's process ended, once the reading has come to
    // the recording's 'Q' entry; none before, or when it holds none.
    const std::optional<ClientEndRecord>& recordedEnd() const { return recordedEnd_; }

private:
    bool take(RecordedEntry& entry);
    std::optional<CommandRecord> commandAfter(std::int64_t& microseconds);

    RecordingReader& entries_;
    std::deque<RecordedEntry> ahead_;
    StateSnapshot last_{};
    std::int64_t lastServedAt_ = 0;  // the time of the last snapshot or repeat entry
    std::optional<ClientEndRecord> recordedEnd_;
};

}  // namespace qk
