// The two channels of a match and the client at the other end of them, set
// up under the names the client will derive from its arguments.
#pragma once

#include <string>
#include <vector>

#include "os/platform_side.h"
#include "protocol/control_block.h"

namespace qk {

// The client program to start and what it is started with: its arguments
// name both channels, as on the platform.
struct ClientLaunch {
    std::string program;                    // qk-client beside this program when empty
    std::vector<std::u16string> arguments;  // after the program's own name
    std::string outputFile;                 // where its standard error and output go; inherited when empty
    std::vector<std::string> environment;   // "NAME=value", set for it besides the stand-in's own
};

// Released in the reverse order of the members: the client first (ended if
// it still runs), then the pipe, then the block.
struct MatchChannels {
    os::OwnedBlock block;
    os::OwnedView view;
    ControlBlock* control = nullptr;  // the view, when the client can reach the block by name
    os::OwnedPipeServer server;
    os::OwnedConnection connection;
    os::OwnedProcess client;
};

// Creates the block and the pipe, starts the client and waits up to
// timeoutMilliseconds for it to connect. Returns why that failed, or nothing.
[[nodiscard]] std::string openChannels(const ClientLaunch& launch, int timeoutMilliseconds, MatchChannels& channels);

}  // namespace qk
