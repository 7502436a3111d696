// --trace: every message of a match on a line of its own, with the time since
// the match began, its direction and its decoded fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "protocol/match_protocol.h"

namespace qk {

struct TraceFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct MatchTrace {
    std::string path;
    std::unique_ptr<std::FILE, TraceFileCloser> file;  // none when no trace was asked for
    std::int64_t startedAt = 0;
};

// No file when path is empty. Returns why the file cannot be written, so that
// the match is refused before it starts, or nothing.
std::string openTrace(const std::string& path, std::int64_t startedAt, MatchTrace& trace);
// Closes the file. Returns why the trace could not be written whole, or nothing.
std::string finishTrace(MatchTrace& trace);
void traceRegistration(const MatchTrace& trace, const TeamInfo& team);
void traceRequest(const MatchTrace& trace);
void traceSnapshot(const MatchTrace& trace, const StateSnapshot& snapshot);
void traceCommand(const MatchTrace& trace, const CommandRecord& command);
void traceLetter(const MatchTrace& trace, std::uint8_t letter);
void traceNote(const MatchTrace& trace, const std::string& text);

}  // namespace qk
