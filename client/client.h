// The client's handful of free functions: launch and registration on the main
// thread, then run control, which starts the turn thread and watches the
// control block until the platform ends the match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/os.h"
#include "protocol/match_protocol.h"

namespace qk {

// The command line in the one form the client works with, whatever form the
// operating system delivered it in.
struct CommandLine {
    std::size_t argumentCount;      // arguments after the program's own name
    std::u16string launchArgument;  // the first of them, or empty
};

// The entry's whole work; the result is the process's exit status.
int runClient(const CommandLine& commandLine);

TeamInfo makeTeamInfo();
void registerTeam(os::PipeHandle pipe);

// Completes a snapshot that arrives in pieces, so the stream never loses its
// place. False once the pipe is gone for good.
bool readSnapshot(os::PipeHandle pipe, StateSnapshot& snapshot);
// What the turn thread is given. It lives as long as the thread may run.
struct RecordingRing;
struct TurnContext {
    os::PipeHandle pipe;
    RecordingRing* recording;  // null when nothing is recorded
};

// Plays until the pipe is gone for good, then returns.
void runTurnLoop(const TurnContext& context);

// Run control owns the pipe from here on: the turn thread it starts is the
// pipe's only user.
int runControl(std::u16string_view launchArgument, os::PipeHandle pipe);

}  // namespace qk
