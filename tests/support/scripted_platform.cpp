#include "tests/support/scripted_platform.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "client/client.h"
#include "client/decision_policy.h"
#include "protocol/channel_names.h"
#include "protocol/unicode.h"

namespace qk::testing {

// The process id alone is not enough: Windows, and Wine, hand a finished
// process's id to the next one at once, so a name could meet an object that a
// previous test's client is still letting go of. The clock at first use tells
// two processes of the same id apart.
std::u16string uniqueArgument(std::u16string_view tag) {
    static const std::int64_t processStart = platformMonotonicNanoseconds() / 1000 % 1'000'000'000;
    static std::atomic<int> sequence{0};
    const std::string suffix =
        std::to_string(platformProcessId()) + "t" + std::to_string(processStart) + "x" + std::to_string(sequence++);
    return std::u16string{tag} + utf8ToUtf16Escaped(suffix);
}

namespace {

bool startFailed(const char* step) {
    std::fprintf(stderr, "startClient: %s failed: %s\n", step, platformLastErrorText().c_str());
    return false;
}

}  // namespace

bool startClient(ScriptedPlatform& platform, std::vector<std::u16string> arguments, Serve serve,
                 std::string_view programName) {
    platform.arguments = std::move(arguments);
    const std::u16string launchArgument = platform.arguments.empty() ? u"" : platform.arguments[0];
    if (serve == Serve::pipeAndBlock) {
        const std::string blockName{blockNameFor(platformNarrowText(launchArgument).value_or(""))};
        platform.block = platformCreateFreshBlock(blockName);
        platform.control = platformMapBlock(platform.block);
        if (platform.control == nullptr) return startFailed("creating the block");
    }
    if (serve != Serve::nothing) {
        platform.server = platformCreatePipeServer(pipeNameFor(platform.arguments.size(), launchArgument));
        if (platform.server == PipeServerHandle::invalid) return startFailed("creating the pipe");
    }
    platform.errorFile = "qk-test-stderr-" + narrowOf(uniqueArgument(u"")) + ".txt";
    // Wine's process creation now and then fails under load (an internal
    // error, 1359). The program under test never ran, so trying again is sound.
    for (int attempt = 0; attempt < 3 && platform.client == ProcessHandle::invalid; ++attempt) {
        if (attempt > 0) platformSleepMilliseconds(100);
        platform.client =
            platformStartProcess(platformProgramPath(programName), platform.arguments, platform.errorFile);
        if (platform.client == ProcessHandle::invalid) startFailed("starting the client");
    }
    if (platform.client == ProcessHandle::invalid) return false;
    if (serve == Serve::nothing) return true;
    platform.connection = platformAcceptPipe(platform.server, 10000);
    return platform.connection != PipeConnection::invalid || startFailed("waiting for the client to connect");
}

std::vector<std::byte> receive(ScriptedPlatform& platform, std::size_t count, int timeoutMilliseconds) {
    std::vector<std::byte> bytes(count);
    std::size_t received = 0;
    while (received < count) {
        const ReadResult result =
            platformReadConnection(platform.connection, std::span{bytes}.subspan(received), timeoutMilliseconds);
        if (result.status == ReadStatus::data)
            received += result.count;
        else if (result.status != ReadStatus::interrupted)
            break;
    }
    bytes.resize(received);
    return bytes;
}

bool staysQuiet(ScriptedPlatform& platform, int milliseconds) {
    std::byte byte{};
    const std::int64_t deadline = platformMonotonicNanoseconds() + std::int64_t{milliseconds} * 1'000'000;
    for (;;) {
        const auto left = static_cast<int>((deadline - platformMonotonicNanoseconds()) / 1'000'000);
        if (left <= 0) return true;
        const ReadResult result = platformReadConnection(platform.connection, std::span{&byte, 1}, left);
        if (result.status == ReadStatus::data) return false;
        if (result.status != ReadStatus::interrupted) return true;
    }
}

void send(ScriptedPlatform& platform, std::span<const std::byte> bytes) {
    platformWriteConnection(platform.connection, bytes);
}

void sendSnapshot(ScriptedPlatform& platform, std::int32_t counter) {
    StateSnapshot snapshot{};
    snapshot.counter = counter;
    send(platform, recordBytes(snapshot));
}

void setRunState(ScriptedPlatform& platform, std::uint8_t letter) {
    std::atomic_ref<std::uint8_t>{platform.control->runState}.store(letter, std::memory_order_release);
}

void closePipe(ScriptedPlatform& platform) {
    platformCloseConnection(platform.connection);
    platform.connection = PipeConnection::invalid;
}

std::optional<int> waitForExit(ScriptedPlatform& platform, int timeoutMilliseconds) {
    return platformWaitProcess(platform.client, timeoutMilliseconds);
}

std::string standardError(const ScriptedPlatform& platform) {
    std::ifstream file{platform.errorFile, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

void stopClient(ScriptedPlatform& platform) {
    if (platform.client != ProcessHandle::invalid) {
        if (!platformWaitProcess(platform.client, 0)) {
            platformKillProcess(platform.client);
            platformWaitProcess(platform.client, waitForever);
        }
        platformCloseProcess(platform.client);
    }
    platformCloseConnection(platform.connection);
    platformClosePipeServer(platform.server);
    platformUnmapBlock(platform.control);
    platformCloseBlock(platform.block);
    if (!platform.errorFile.empty()) std::remove(platform.errorFile.c_str());
    platform = {};
}

std::vector<std::byte> registrationBytes() {
    std::vector<std::byte> bytes(helloMessage.begin(), helloMessage.end());
    const TeamInfo team = makeTeamInfo();
    const auto teamBytes = recordBytes(team);
    bytes.insert(bytes.end(), teamBytes.begin(), teamBytes.end());
    return bytes;
}

std::vector<std::byte> commandBytes() {
    std::vector<std::byte> bytes{commandTagMessage};
    const CommandRecord command = decideCommand(StateSnapshot{});
    const auto recordPart = recordBytes(command);
    bytes.insert(bytes.end(), recordPart.begin(), recordPart.end());
    return bytes;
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

Served serveTurns(ScriptedPlatform& platform, std::int32_t& counter, int quietMilliseconds, int untilMilliseconds) {
    Served served;
    const std::int64_t deadline = platformMonotonicNanoseconds() + std::int64_t{untilMilliseconds} * 1'000'000;
    while (platformMonotonicNanoseconds() < deadline) {
        // A pause may stop the client between a tag and its record: the
        // record then comes later, and nothing may come before it.
        if (platform.recordBytesOwed > 0) {
            platform.recordBytesOwed -= receive(platform, platform.recordBytesOwed, quietMilliseconds).size();
            if (platform.recordBytesOwed > 0) break;
            ++served.commands;
            continue;
        }
        const std::vector<std::byte> first = receive(platform, 1, quietMilliseconds);
        if (first.empty()) break;
        if (first[0] == stateRequestMessage) {
            ++served.requests;
            sendSnapshot(platform, ++counter);
        } else if (first[0] == commandTagMessage) {
            platform.recordBytesOwed = sizeof(CommandRecord);
        } else {
            served.broken = true;
            break;
        }
    }
    return served;
}

}  // namespace qk::testing
