// --trace: every message of a match on a line of its own, with the time since
// the match began, its direction and its decoded fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "protocol/match_protocol.h"

namespace qk {

struct MatchTrace {
    std::FILE* file;  // null when no trace was asked for
    std::int64_t startedAt;
};

// No file when path is empty. A file that cannot be written gives the reason
// in failure, so that the match is refused before it starts.
MatchTrace openTrace(const std::string& path, std::int64_t startedAt, std::string& failure);
void closeTrace(MatchTrace& trace);
void traceRegistration(const MatchTrace& trace, const TeamInfo& team);
void traceRequest(const MatchTrace& trace);
void traceSnapshot(const MatchTrace& trace, const StateSnapshot& snapshot);
void traceCommand(const MatchTrace& trace, const CommandRecord& command);
void traceLetter(const MatchTrace& trace, std::uint8_t letter);
void traceNote(const MatchTrace& trace, const std::string& text);

}  // namespace qk
