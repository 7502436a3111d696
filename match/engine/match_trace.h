// --trace: every message of a match on a line of its own, with the time since
// the match began, its direction and its decoded fields.
#pragma once

#include <cstdint>
#include <string>

#include "match/engine/output_file.h"
#include "protocol/match_protocol.h"

namespace qk {

struct MatchTrace {
    OutputFile file;  // none when no trace was asked for
    std::int64_t startedAt = 0;
};

// No file when path is empty. Returns why the file cannot be written, so that
// the match is refused before it starts, or nothing.
[[nodiscard]] std::string openTrace(const std::string& path, std::int64_t startedAt, MatchTrace& trace);
// Puts the file in place. Returns why the trace could not be written whole
// (a trace that stood there before then stays), or nothing.
[[nodiscard]] std::string finishTrace(MatchTrace& trace);
void traceRegistration(MatchTrace& trace, const TeamInfo& team);
void traceRequest(MatchTrace& trace);
void traceSnapshot(MatchTrace& trace, const StateSnapshot& snapshot);
void traceCommand(MatchTrace& trace, const CommandRecord& command);
void traceLetter(MatchTrace& trace, std::uint8_t letter);
void traceNote(MatchTrace& trace, const std::string& text);

}  // namespace qk
