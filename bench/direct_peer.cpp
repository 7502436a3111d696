#include "bench/direct_peer.h"

#include <array>
#include <cstring>

#include "os/platform_side.h"
#include "protocol/channel_names.h"
#include "protocol/match_protocol.h"
#include "protocol/unicode.h"

namespace qk::bench {
namespace {

// What the client has sent and the peer has not yet taken apart.
struct Inbound {
    std::array<std::byte, 8192> bytes{};
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    // One blocking read; false once the client has gone.
    bool fill(os::PipeConnection connection) {
        if (begin == end) begin = end = 0;
        if (end == bytes.size()) {
            std::memmove(bytes.data(), bytes.data() + begin, size());
            end -= begin;
            begin = 0;
        }
        for (;;) {
            const os::ReadResult read =
                os::readConnection(connection, std::span{bytes}.subspan(end), os::Deadline::never());
            if (read.status == os::ReadStatus::data) {
                end += read.count;
                return true;
            }
            if (read.status == os::ReadStatus::closed) return false;
        }
    }
};

std::string play(os::PipeConnection connection, std::int32_t states, DirectRun& run) {
    Inbound inbound;
    while (inbound.size() < registrationMessageBytes) {
        if (!inbound.fill(connection)) return "the client left during registration";
    }
    inbound.begin += registrationMessageBytes;
    StateSnapshot snapshot{};
    std::int64_t startedAt = 0;
    std::int64_t writtenAt = 0;
    for (std::int32_t state = 0; state < states;) {
        if (inbound.size() == 0 && !inbound.fill(connection)) return "the client left in the middle";
        const std::byte message = inbound.bytes[inbound.begin];
        if (message == stateRequestMessage) {
            ++inbound.begin;
            snapshot.counter = state++;
            writtenAt = os::monotonicNanoseconds();
            if (startedAt == 0) startedAt = writtenAt;
            os::writeConnection(connection, recordBytes(snapshot));
        } else if (message == commandTagMessage) {
            while (inbound.size() < commandMessageBytes) {
                if (!inbound.fill(connection)) return "the client left inside a command";
            }
            inbound.begin += commandMessageBytes;
            run.latencies.push_back(os::monotonicNanoseconds() - writtenAt);
        } else {
            return "the client sent a byte that is no message";
        }
    }
    const double seconds = static_cast<double>(os::monotonicNanoseconds() - startedAt) / 1e9;
    run.turnsPerSecond = static_cast<double>(states) / seconds;
    return {};
}

}  // namespace

// An argument that begins with '-' gives the client an unnamed block, so the
// run ends it, as it ends the reference, by closing the pipe.
DirectRun serveDirectly(const std::string& program, std::int32_t states) {
    DirectRun run;
    const std::u16string argument = u"-" + utf8ToUtf16Escaped("bench" + std::to_string(os::processId()) + "x" +
                                                              std::to_string(os::monotonicNanoseconds()));
    const os::Result<os::PipeServerHandle> server = os::createPipeServer(pipeNameFor(1, argument));
    if (!server.ok()) return {"cannot create the pipe: " + os::errorText(server.error), 0, {}};
    const os::OwnedPipeServer ownedServer{server.value};
    const std::u16string arguments[] = {argument};
    const os::Result<os::ProcessHandle> client = os::startProcess(program, arguments);
    if (!client.ok()) return {"cannot start " + program + ": " + os::errorText(client.error), 0, {}};
    const os::OwnedProcess ownedClient{client.value};
    const os::Result<os::PipeConnection> connection =
        os::acceptPipe(server.value, os::Deadline::in(std::chrono::seconds{60}));
    if (!connection.ok()) return {"the client did not connect: " + os::errorText(connection.error), 0, {}};
    os::OwnedConnection ownedConnection{connection.value};
    run.failure = play(connection.value, states, run);
    ownedConnection.reset();  // the client's end: it exits with status 0
    os::waitProcess(client.value, os::Deadline::in(std::chrono::seconds{60}));
    return run;
}

}  // namespace qk::bench
