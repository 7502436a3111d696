/*
 * Plays the platform's side of a match on the calling thread and times the client it starts.
 * serveDirectly creates the pipe, starts the program, accepts its connection and hands it to play,
 * which answers each state request with a snapshot and times the commands that come back. play
 * takes its messages from Inbound, whose blocking reads make the client set the pace. The client's
 * process figures are read after play returns and before the pipe closes.
 */
#include "bench/direct_peer.h"

#include <array>
#include <optional>
#include <vector>

#include "os/platform_side.h"
#include "protocol/channel_names.h"
#include "protocol/client_stream.h"
#include "protocol/match_protocol.h"
#include "text/unicode.h"

namespace qk::bench {
namespace {

// The client's bytes, with one blocking read whenever the reader needs more.
struct Inbound {
    os::PipeConnection connection;
    ClientStreamReader reader;
    std::array<std::byte, 8192> bytes{};
    // A view into bytes, so a copy of this struct would still point at the original's buffer.
    std::span<const std::byte> unread;

    // The next whole message; garbage once the client has gone.
    ClientMessage next() {
        for (;;) {
            const ClientMessage message = takeClientMessage(reader, unread);
            if (message.kind != ClientMessageKind::needMore) return message;
            // This overwrites bytes, so the reader itself has to hold the start of a message split
            // across two reads.
            const os::ReadResult read = os::readConnection(connection, bytes, os::Deadline::never());
            if (read.status == os::ReadStatus::closed) return {ClientMessageKind::garbage, reader.offset, {}, {}, {}};
            if (read.status == os::ReadStatus::data) unread = std::span{bytes}.first(read.count);
        }
    }
};

// Returns an empty string on success, else the reason; a failed run may leave some latencies
// behind but no pace. Both counts must be above 0. With 2 states and 4 requests a state, eight
// requests get the counters 0,0,0,0,1,1,1,1.
std::string play(os::PipeConnection connection, std::int32_t states, std::int32_t requestsPerState,
                 std::optional<SnapshotBodies> bodies, DirectRun& run) {
    Inbound inbound{connection, {}, {}, {}};
    if (inbound.next().kind != ClientMessageKind::registration) return "the client did not register";
    StateSnapshot snapshot{};
    std::int64_t startedAt = 0;
    std::int64_t writtenAt = 0;
    std::int32_t requestsInState = 0;
    StateNumber bodyOf = noCounterYet;
    // Fills a body once for each state, however often it is sent. Without bodies the snapshot
    // stays zeroed apart from its counter.
    const auto makeBody = [&](StateNumber of) {
        if (!bodies || bodyOf == of) return;
        fillSnapshotBody(snapshot.body, 1, of, *bodies);
        bodyOf = of;
    };
    for (StateNumber state = 0; state < states;) {
        const ClientMessage message = inbound.next();
        if (message.kind == ClientMessageKind::stateRequest) {
            makeBody(state);
            snapshot.counter = state;
            // Moves on after the state's last request, so the makeBody call at the next command
            // already prepares the following state and that request finds its body ready.
            if (++requestsInState == requestsPerState) {
                ++state;
                requestsInState = 0;
            }
            // Taken after the body is made and before the write, so latency covers the pipe both
            // ways but not the filling.
            writtenAt = os::monotonicNanoseconds();
            // The pace is timed from the first snapshot, which leaves out launch and registration.
            if (startedAt == 0) startedAt = writtenAt;
            (void)os::writeConnection(connection, bytesOf(snapshot));  // a client gone shows at the next read
        } else if (message.kind == ClientMessageKind::command) {
            run.latencies.push_back(os::monotonicNanoseconds() - writtenAt);
            makeBody(state);  // while the client sends its next request
        } else {
            return "the client left, or sent a byte that is no message";
        }
    }
    // The loop ends with the last snapshot's write, so a command answering it is neither awaited
    // nor sampled.
    const double seconds = static_cast<double>(os::monotonicNanoseconds() - startedAt) / 1e9;
    // Counts states, not requests: at 4 requests a state, one turn here is four exchanges.
    run.turnsPerSecond = static_cast<double>(states) / seconds;
    return {};
}

DirectRun failedRun(std::string why) {
    DirectRun run;
    run.failure = std::move(why);
    return run;
}

}  // namespace

// The client gets a named block, as a platform gives it, so that its watch
// reads its letters as in a match; the run ends it, as it ends the
// reference, by closing the pipe.
DirectRun serveDirectly(const std::string& program, std::int32_t states, std::int32_t requestsPerState,
                        std::u16string_view option, std::optional<SnapshotBodies> bodies) {
    DirectRun run;
    // Process id and clock together keep pipe names apart between successive runs and benchmarks
    // running side by side.
    const std::u16string argument = utf8ToUtf16Escaped("bench" + std::to_string(os::processId()) + "x" +
                                                       std::to_string(os::monotonicNanoseconds()));
    const os::Result<os::PipeServerHandle> server = os::createPipeServer(pipeNameFor(1, argument));
    if (!server.ok()) return failedRun("cannot create the pipe: " + os::errorText(server.error));
    const os::OwnedPipeServer ownedServer{server.value};
    std::vector<std::u16string> arguments{argument};
    // The option goes first, ahead of the argument that names the pipe.
    if (!option.empty()) arguments.insert(arguments.begin(), std::u16string{option});
    const os::Result<os::ProcessHandle> client = os::startProcess(program, arguments);
    if (!client.ok()) return failedRun("cannot start " + program + ": " + os::errorText(client.error));
    const os::OwnedProcess ownedClient{client.value};
    const os::Result<os::PipeConnection> connection =
        os::acceptPipe(server.value, os::Deadline::in(std::chrono::seconds{60}));
    if (!connection.ok()) return failedRun("the client did not connect: " + os::errorText(connection.error));
    os::OwnedConnection ownedConnection{connection.value};
    // The thread's count runs on across runs, so the difference around play is what belongs to
    // this one.
    const std::optional<std::int64_t> peerSwitchesBefore = os::threadInvoluntarySwitches();
    run.failure = play(connection.value, states, requestsPerState, bodies, run);
    const std::optional<std::int64_t> peerSwitchesAfter = os::threadInvoluntarySwitches();
    if (const auto cpu = os::processCpuNanoseconds(client.value)) run.clientCpuNanoseconds = static_cast<double>(*cpu);
    if (const auto switches = os::processInvoluntarySwitches(client.value)) {
        run.clientInvoluntarySwitches = static_cast<double>(*switches);
    }
    if (peerSwitchesBefore && peerSwitchesAfter) {
        run.peerInvoluntarySwitches = static_cast<double>(*peerSwitchesAfter - *peerSwitchesBefore);
    }
    // Must come before the wait: the client ends when its pipe closes, and with it open the wait
    // could last the full 60 seconds.
    ownedConnection.reset();  // the client's end: it exits with status 0
    os::waitProcess(client.value, os::Deadline::in(std::chrono::seconds{60}));
    return run;
}

}  // namespace qk::bench
