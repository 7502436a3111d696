#include "match/engine/channels.h"

#include <algorithm>

#include "protocol/channel_names.h"
#include "text/unicode.h"

namespace qk {
namespace {

// The system's reason, and for a name too long what the limit is and what to do.
std::string reasonFor(os::Error error, os::ChannelKind kind) {
    std::string reason = os::errorText(error);
    if (os::isNameTooLong(error)) reason += " (" + os::nameLimit(kind) + "; give a shorter launch argument)";
    return reason;
}

static_assert(sizeof(ControlBlock) == os::blockBytes, "the control block is the system's block, whole");

// The launch argument is the team's text: shown escaped, so that no byte of
// it can move the cursor or forge a line.
std::string shown(const std::string& narrowName) { return escapedForDisplay(utf8ToUtf16Escaped(narrowName)); }

std::string createFreshControlBlock(const std::string& blockName, MatchChannels& channels) {
    os::Result<os::BlockHandle> block = os::createFreshBlock(blockName);
    if (!block.ok() && os::isHeldElsewhere(block.error)) {
        return "another platform holds the control block \"" + shown(blockName) +
               "\" (named by the launch argument up to its first '-'); give this one another --argument, or end "
               "the other first";
    }
    if (!block.ok() && block.error.code == os::channelNameTakenCode) {
        return "cannot create the control block \"" + shown(blockName) +
               "\": its name is taken: " + os::takenChannelPlaceInWords(os::ChannelKind::block, blockName) +
               ", which this user must neither use nor remove; give this one another --argument, or have that "
               "removed";
    }
    if (!block.ok()) {
        return "cannot create the control block \"" + shown(blockName) +
               "\": " + reasonFor(block.error, os::ChannelKind::block);
    }
    channels.block.reset(block.value);
    const os::Result<void*> view = os::mapBlock(block.value);
    if (!view.ok()) return "cannot map the control block: " + os::errorText(view.error);
    // An unnamed block is ours alone: the client cannot reach it, so it is
    // kept only to be released, never written.
    if (blockName.empty()) {
        os::unmapBlock(view.value);
    } else {
        channels.view.reset(view.value);
        channels.control = static_cast<ControlBlock*>(view.value);
    }
    return {};
}

std::string startClient(const ClientLaunch& launch, MatchChannels& channels) {
    const std::string program = launch.program.empty() ? os::programPath("qk-client") : launch.program;
    os::Result<os::ProcessHandle> client =
        os::startProcess(program, launch.arguments, launch.outputFile, launch.environment);
    // The client never ran, so trying again is sound.
    for (int retry = 0; retry < 3 && !client.ok() && os::isPassingStartFailure(client.error); ++retry) {
        os::sleepMilliseconds(100);
        client = os::startProcess(program, launch.arguments, launch.outputFile, launch.environment);
    }
    if (!client.ok()) return "cannot start the client " + shown(program) + ": " + os::errorText(client.error);
    channels.client.reset(client.value);
    return {};
}

// Waits for the client to connect, looking every few milliseconds whether it
// has already ended, so that a client that never will is noticed at once.
os::Result<os::PipeConnection> awaitClient(int timeoutMilliseconds, MatchChannels& channels) {
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{timeoutMilliseconds});
    for (;;) {
        const auto slice = std::min(deadline.remaining(), std::chrono::milliseconds{5});
        os::Result<os::PipeConnection> connection = os::acceptPipe(channels.server.get(), os::Deadline::in(slice));
        if (connection.ok() || deadline.passed()) return connection;
        if (os::waitProcess(channels.client.get(), os::Deadline::in(std::chrono::milliseconds{0}))) return connection;
    }
}

}  // namespace

std::string openChannels(const ClientLaunch& launch, int timeoutMilliseconds, MatchChannels& channels) {
    const std::u16string launchArgument = launch.arguments.empty() ? u"" : launch.arguments[0];
    const os::Result<std::string> narrowArgument = os::narrowText(launchArgument);
    if (!narrowArgument.ok()) return "the launch argument has characters with no narrow form";
    if (std::string failure = createFreshControlBlock(std::string{blockNameFor(narrowArgument.value)}, channels);
        !failure.empty()) {
        return failure;
    }

    const std::u16string pipeName = pipeNameFor(launch.arguments.size(), launchArgument);
    const os::Result<os::PipeServerHandle> server = os::createPipeServer(pipeName);
    if (!server.ok() && server.error.code == os::channelNameTakenCode) {
        return "cannot create the pipe " + escapedForDisplay(pipeName) +
               ": the folder of this user's pipes must be a folder of this user's closed to everyone else, and " +
               os::takenChannelPlaceInWords(os::ChannelKind::pipe) +
               "; this user must neither use nor remove it: its owner (or root) has to remove it";
    }
    if (!server.ok()) {
        return "cannot create the pipe " + escapedForDisplay(pipeName) + ": " +
               reasonFor(server.error, os::ChannelKind::pipe);
    }
    channels.server.reset(server.value);
    if (std::string failure = startClient(launch, channels); !failure.empty()) return failure;

    const os::Result<os::PipeConnection> connection = awaitClient(timeoutMilliseconds, channels);
    if (!connection.ok()) {
        if (const auto end = os::waitProcess(channels.client.get(), os::Deadline::in(std::chrono::milliseconds{0}))) {
            return "the client exited with status " + std::to_string(end->exitStatus) + " before it opened the pipe";
        }
        // The client opens it before the strategy's own static initialisers
        // run; one that orders itself before the client's setup still holds it.
        return "the client did not open the pipe within " + std::to_string(timeoutMilliseconds) +
               " ms; a static initialiser that runs long before the client's own setup (one of the strategy's "
               "given an init_priority or a constructor priority, or a library's) keeps it from opening the pipe";
    }
    channels.connection.reset(connection.value);
    return {};
}

}  // namespace qk
