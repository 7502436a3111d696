// --replay: a recorded match served again, state by state, to a client, and
// every command it sends compared with the recorded one for the same state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "match/match.h"

namespace qk {

struct CommandDifference {
    std::int64_t state = 0;            // which recorded state, counting from 0
    std::int32_t counter = 0;          // that state's counter
    std::string what;                  // in words: the bytes that differ, decoded where the layout is known
    std::vector<std::size_t> offsets;  // the differing byte offsets in the record
};

struct ReplayReport {
    std::string recording;  // the file replayed
    std::string failure;    // why it could not be replayed at all; empty when it was
    std::int64_t statesReplayed = 0;
    std::int64_t commandsCompared = 0;
    std::int64_t commandsMatching = 0;
    std::optional<CommandDifference> firstDifference;
    std::vector<std::string> problems;  // the client broke the protocol, left, or did not end
    std::optional<os::ProcessEnd> clientEnd;
};

// Replays the recording at path against the client that options name.
ReplayReport replayRecording(const MatchOptions& options, const std::string& path);

// Replays every recording in a folder, as many at once as there are
// processors, each under channel names of its own.
std::vector<ReplayReport> replayFolder(const MatchOptions& options, const std::string& folder);

// 0: every command matched; 1: one differed, or the client broke the protocol; 2: could not replay.
int replayExitStatus(const ReplayReport& report);

std::string replaySummaryText(const ReplayReport& report);
std::string replayLine(const ReplayReport& report);  // one line, for a folder
std::string replayJsonText(const std::vector<ReplayReport>& reports);

}  // namespace qk
