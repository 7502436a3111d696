#include "scripted_platform/scripted_platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "client/client.h"
#include "protocol/channel_names.h"
#include "text/unicode.h"

namespace qk::testing {

// The process id alone is not enough: Windows, and Wine, hand a finished
// process's id to the next one at once, so a name could meet an object that a
// previous test's client is still letting go of. The clock at first use tells
// two processes of the same id apart.
namespace {

std::string processTag() {
    static const std::int64_t processStart = os::monotonicNanoseconds() / 1000 % 1'000'000'000;
    return std::to_string(os::processId()) + "t" + std::to_string(processStart) + "x";
}

}  // namespace

std::u16string uniqueArgument(std::u16string_view tag) {
    static std::atomic<int> sequence{0};
    return std::u16string{tag} + utf8ToUtf16Escaped(processTag() + std::to_string(sequence++));
}

std::string clientErrorFilePrefix() { return "qk-test-stderr-" + processTag(); }

std::string clientErrorFileName() { return "qk-test-stderr-" + narrowOf(uniqueArgument(u"")) + ".txt"; }

namespace {

bool startFailed(const char* step, os::Error error) {
    std::fprintf(stderr, "startClient: %s failed: %s\n", step, os::errorText(error).c_str());
    return false;
}

bool serveBlock(ScriptedPlatform& platform, const std::u16string& launchArgument) {
    const std::string blockName{blockNameFor(os::narrowText(launchArgument).value)};
    const os::Result<os::BlockHandle> block = os::createFreshBlock(blockName);
    if (!block.ok()) return startFailed("creating the block", block.error);
    platform.channels.block.reset(block.value);
    const os::Result<void*> view = os::mapBlock(block.value);
    if (!view.ok()) return startFailed("mapping the block", view.error);
    platform.channels.view.reset(view.value);
    platform.channels.control = static_cast<ControlBlock*>(view.value);
    return true;
}

bool servePipe(ScriptedPlatform& platform, const std::u16string& launchArgument) {
    const os::Result<os::PipeServerHandle> server =
        os::createPipeServer(pipeNameFor(platform.arguments.size(), launchArgument));
    if (!server.ok()) return startFailed("creating the pipe", server.error);
    platform.channels.server.reset(server.value);
    return true;
}

bool startProcess(ScriptedPlatform& platform, std::string_view programName) {
    const os::Result<os::ProcessHandle> client =
        startProgram(os::programPath(programName), platform.arguments, platform.errorFile);
    if (!client.ok()) return startFailed("starting the client", client.error);
    platform.channels.client.reset(client.value);
    return true;
}

}  // namespace

// Wine's process creation now and then fails under load (an internal
// error, 1359). The program never ran, so trying again is sound.
os::Result<os::ProcessHandle> startProgram(const std::string& path, std::span<const std::u16string> arguments,
                                           const std::string& errorFile) {
    os::Result<os::ProcessHandle> started = os::startProcess(path, arguments, errorFile);
    for (int retry = 0; retry < 2 && !started.ok() && os::isPassingStartFailure(started.error); ++retry) {
        os::sleepMilliseconds(100);
        started = os::startProcess(path, arguments, errorFile);
    }
    return started;
}

bool serveChannels(ScriptedPlatform& platform, std::vector<std::u16string> arguments, Serve serve) {
    platform.arguments = std::move(arguments);
    const std::u16string launchArgument = platform.arguments.empty() ? u"" : platform.arguments[0];
    if (serve == Serve::pipeAndBlock && !serveBlock(platform, launchArgument)) return false;
    if (serve != Serve::nothing && !servePipe(platform, launchArgument)) return false;
    return true;
}

bool acceptClient(ScriptedPlatform& platform) {
    const os::Result<os::PipeConnection> connection = os::acceptPipe(
        platform.channels.server.get(), os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds}));
    if (!connection.ok()) return startFailed("waiting for the client to connect", connection.error);
    platform.channels.connection.reset(connection.value);
    return true;
}

bool startClientProgram(ScriptedPlatform& platform, std::string_view programName) {
    if (platform.errorFile.empty()) platform.errorFile = clientErrorFileName();
    return startProcess(platform, programName);
}

bool startClient(ScriptedPlatform& platform, std::vector<std::u16string> arguments, Serve serve,
                 std::string_view programName) {
    if (!serveChannels(platform, std::move(arguments), serve)) return false;
    if (!startClientProgram(platform, programName)) return false;
    return serve == Serve::nothing || acceptClient(platform);
}

std::vector<std::byte> receive(ScriptedPlatform& platform, std::size_t count, int timeoutMilliseconds) {
    std::vector<std::byte> bytes(count);
    std::size_t received = 0;
    while (received < count) {
        const os::ReadResult result =
            os::readConnection(platform.channels.connection.get(), std::span{bytes}.subspan(received),
                               os::Deadline::in(std::chrono::milliseconds{timeoutMilliseconds}));
        if (result.status == os::ReadStatus::data)
            received += result.count;
        else if (result.status != os::ReadStatus::interrupted)
            break;
    }
    bytes.resize(received);
    return bytes;
}

bool staysQuiet(ScriptedPlatform& platform, int milliseconds) {
    std::byte byte{};
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{milliseconds});
    for (;;) {
        const os::ReadResult result =
            os::readConnection(platform.channels.connection.get(), std::span{&byte, 1}, deadline);
        if (result.status == os::ReadStatus::data) return false;
        if (result.status != os::ReadStatus::interrupted) return true;
    }
}

// A client that has gone shows at the next read, which its caller examines.
void send(ScriptedPlatform& platform, std::span<const std::byte> bytes) {
    (void)os::writeConnection(platform.channels.connection.get(), bytes);
}

void sendSnapshot(ScriptedPlatform& platform, StateNumber counter) {
    send(platform, bytesOf(snapshotWithCounter(counter)));
}

void writeLetter(ScriptedPlatform& platform, std::uint8_t letter) { writeLetter(*platform.channels.control, letter); }

void closePipe(ScriptedPlatform& platform) { platform.channels.connection.reset(); }

std::optional<os::ProcessEnd> waitForEnd(ScriptedPlatform& platform, int timeoutMilliseconds) {
    const std::optional<os::ProcessEnd> end = os::waitProcess(
        platform.channels.client.get(), os::Deadline::in(std::chrono::milliseconds{timeoutMilliseconds}));
    if (!end && timeoutMilliseconds >= hangBoundMilliseconds) {
        // A hang seen once in thousands of runs says where it stood, or the
        // next one teaches nothing more than this one. A look to see whether
        // the client has ended yet is no hang.
        const std::string where =
            os::whereTheProcessStands(platform.channels.client.get(), platform.channels.block.get());
        if (!where.empty()) {
            std::printf("the client still runs %d ms on: %s", timeoutMilliseconds, where.c_str());
            std::fflush(stdout);
        }
    }
    return end;
}

std::optional<int> waitForExit(ScriptedPlatform& platform, int timeoutMilliseconds) {
    const auto end = waitForEnd(platform, timeoutMilliseconds);
    if (!end) return std::nullopt;
    return end->exitStatus;
}

std::string standardError(const ScriptedPlatform& platform) {
    std::ifstream file{platform.errorFile, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

namespace {

// Releases everything in the reverse order of MatchChannels' members, and
// leaves the channels empty to start the next client on.
void closeChannels(MatchChannels& channels) {
    channels.client.reset();
    channels.connection.reset();
    channels.server.reset();
    channels.control = nullptr;
    channels.view.reset();
    channels.block.reset();
}

}  // namespace

void stopClient(ScriptedPlatform& platform) {
    closeChannels(platform.channels);
    if (!platform.errorFile.empty()) std::remove(platform.errorFile.c_str());
    platform.errorFile.clear();
    platform.arguments.clear();
    platform.reader = {.awaitingRegistration = false};
}

std::vector<std::byte> registrationBytes() {
    std::vector<std::byte> bytes(helloMessage.begin(), helloMessage.end());
    const TeamInfo team = makeTeamInfo();
    const auto teamBytes = bytesOf(team);
    bytes.insert(bytes.end(), teamBytes.begin(), teamBytes.end());
    return bytes;
}

std::string faultInNextCommand(ScriptedPlatform& platform) {
    const std::vector<std::byte> bytes = receive(platform, 1 + sizeof(CommandRecord));
    if (bytes.empty()) return "no command came";
    if (bytes.front() != commandTagMessage) return "a message other than a command came: " + hexOf(bytes);
    if (bytes.size() != 1 + sizeof(CommandRecord))
        return "a command's tag came with " + std::to_string(bytes.size() - 1) + " of its " +
               std::to_string(sizeof(CommandRecord)) + " record bytes";
    return "";
}

std::string narrowOf(std::u16string_view text) { return utf16ToDisplayText(text); }

std::string hexOf(std::span<const std::byte> bytes) {
    std::string text;
    char pair[4];
    for (const std::byte byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned>(byte));
        text += pair;
    }
    return text;
}

}  // namespace qk::testing

namespace qk::testing {

namespace {

// How many more bytes the message begun needs; zero when none has begun. A
// request is one byte, so a message begun after the registration is a command.
std::size_t missingMessageBytes(const ClientStreamReader& reader) {
    if (reader.heldBytes == 0 || reader.lost) return 0;
    return (reader.awaitingRegistration ? registrationMessageBytes : commandMessageBytes) - reader.heldBytes;
}

// The next whole message, read no further than its end so that the test's
// own byte reads stay in step; nothing when the client goes quiet first.
std::optional<ClientMessage> nextMessage(ScriptedPlatform& platform, int quietMilliseconds) {
    for (;;) {
        const std::size_t wanted = std::max<std::size_t>(1, missingMessageBytes(platform.reader));
        const std::vector<std::byte> bytes = receive(platform, wanted, quietMilliseconds);
        std::span<const std::byte> unread{bytes};
        const ClientMessage message = takeClientMessage(platform.reader, unread);
        if (message.kind != ClientMessageKind::needMore) return message;
        if (bytes.size() < wanted) return std::nullopt;
    }
}

}  // namespace

std::optional<ClientMessage> nextClientMessage(ScriptedPlatform& platform, int quietMilliseconds) {
    return nextMessage(platform, quietMilliseconds);
}

Served serveTurns(ScriptedPlatform& platform, StateNumber& counter, int quietMilliseconds, int untilMilliseconds) {
    Served served;
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{untilMilliseconds});
    while (!deadline.passed()) {
        const std::optional<ClientMessage> message = nextMessage(platform, quietMilliseconds);
        if (!message) break;
        if (message->kind == ClientMessageKind::stateRequest) {
            ++served.requests;
            sendSnapshot(platform, ++counter);
        } else if (message->kind == ClientMessageKind::command) {
            ++served.commands;
        } else {
            served.broken = true;
            break;
        }
    }
    return served;
}

StillAsking serveThenAwaitARequest(ScriptedPlatform& platform, StateNumber& counter, int milliseconds) {
    StillAsking still;
    const auto waited = os::Deadline::in(std::chrono::milliseconds{milliseconds});
    const auto bound = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (!bound.passed()) {
        const std::optional<ClientMessage> message = nextMessage(platform, hangBoundMilliseconds);
        if (!message) break;
        if (message->kind == ClientMessageKind::stateRequest) {
            ++still.served.requests;
            sendSnapshot(platform, ++counter);
            if (waited.passed()) {
                still.asked = true;
                break;
            }
        } else if (message->kind == ClientMessageKind::command) {
            ++still.served.commands;
        } else {
            still.served.broken = true;
            break;
        }
    }
    return still;
}

int serveUntilACommand(ScriptedPlatform& platform, StateNumber& counter) {
    const auto bound = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    int commands = 0;
    while (commands == 0 && !bound.passed()) {
        const Served served = serveTurns(platform, counter, hangBoundMilliseconds, 50);
        if (served.broken || (served.requests == 0 && served.commands == 0)) break;
        commands += served.commands;
    }
    return commands;
}

bool requestArrives(ScriptedPlatform& platform, int timeoutMilliseconds) {
    for (;;) {
        const std::optional<ClientMessage> message = nextMessage(platform, timeoutMilliseconds);
        if (!message || message->kind == ClientMessageKind::garbage) return false;
        if (message->kind == ClientMessageKind::stateRequest) return true;
    }
}

std::vector<std::string> clientsOwnLines(const std::vector<std::string>& lines) {
    std::vector<std::string> own;
    for (const std::string& line : lines) {
        if (line.starts_with("qk-client: ")) own.push_back(line);
    }
    return own;
}

std::vector<std::string> clientsOwnLines(const std::string& said) {
    std::vector<std::string> lines;
    std::istringstream text{said};
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return clientsOwnLines(lines);
}

}  // namespace qk::testing
