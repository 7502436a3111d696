// One client at the far end of the channels, as a match and a replay both
// meet it: started, heard message by message, served, written letters to,
// and ended. The session owns everything it opens (the trace, the recording,
// the channels and the client) and releases it when it goes, the client
// first. What the client says is traced and recorded here, once, whoever
// asked for the session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "match/engine/channels.h"
#include "match/engine/client_output.h"
#include "match/engine/match_trace.h"
#include "match/engine/recorder.h"
#include "protocol/client_stream.h"

namespace qk {

// Quiet from the client after 'S' that counts as a paused client, in a match
// and in a replay alike.
inline constexpr int quietMilliseconds = 30;

// A progress line on the terminal is written at most this often.
inline constexpr std::chrono::milliseconds progressEvery{100};

struct SessionSettings {
    ClientLaunch client;
    int timeoutMilliseconds = 5000;  // longest quiet taken from a client that should talk
    std::string traceFile;           // none when empty
    std::string recordFile;          // none when empty
    // The client writes its standard error and output into a file of the
    // stand-in's own, whose lines are shown escaped, each on a line of its
    // own, so that they can share the terminal with a progress line.
    bool clientLinesThroughFile = false;
};

struct Session {
    SessionSettings settings;
    std::int64_t startedAt = 0;
    // Released in the reverse order: the channels (and the client) first.
    ClientOutput clientOutput;  // with clientLinesThroughFile
    MatchTrace trace;
    MatchRecorder recorder;
    MatchChannels channels;
    ClientStreamReader reader;
    std::array<std::byte, 4096> inbound{};  // read from the pipe, not yet taken apart
    std::size_t inboundBegin = 0;
    std::size_t inboundEnd = 0;
    std::int64_t lastArrival = 0;      // the clock read as the client's last bytes were read
    std::int64_t snapshotSentAt = 0;   // the clock read just before the last snapshot was written
    bool clientClosedThePipe = false;  // a read found the client's end closed
};

// How long the client took over the last snapshot written: from the clock
// read just before the snapshot was written to the one read as the last
// byte of what it said since came. The match, the recorder and both paces
// of the replay time a command with this alone: a clock read after the
// write would, on a wake that hands the core to the client, come after the
// client's think.
inline std::int64_t commandNanoseconds(const Session& session) { return session.lastArrival - session.snapshotSentAt; }

// Opens the trace, the recording and the file for the client's lines, then
// the channels, and starts the client. Returns why the session cannot be
// had, or nothing; when it cannot, the client's lines so far are shown first.
[[nodiscard]] std::string openSession(Session& session, SessionSettings settings, std::int64_t startedAt);

// Whether the client can be reached through the control block: a block with
// no name is the platform's alone.
inline bool isControlled(const Session& session) { return session.channels.control != nullptr; }

enum class Heard {
    message,  // a whole message, or garbage
    partial,  // bytes came, but no whole message yet
    quiet,    // nothing came before the deadline
    closed,   // the client closed the pipe, or is gone
};

struct Hearing {
    Heard what;
    ClientMessage message;  // with Heard::message
};

// The next thing the client says, waiting no later than the deadline.
Hearing listen(Session& session, os::Deadline deadline);

// The registration, checked: the team, or the violation that stopped it.
struct RegistrationHeard {
    std::optional<TeamInfo> team;
    std::string violation;
};
RegistrationHeard awaitRegistration(Session& session);

// Both are traced and recorded with the time they went out (for a snapshot,
// the clock read just before its write: snapshotSentAt). A snapshot the
// client does not take within the time-out is an error (the client stopped
// reading, or is gone), with the reason in words.
[[nodiscard]] std::string sendSnapshot(Session& session, const StateSnapshot& snapshot);
void sendLetter(Session& session, std::uint8_t letter);

struct ClientEnding {
    std::optional<os::ProcessEnd> end;
    std::optional<std::int64_t> nanoseconds;  // from 'E' (or the close) to the exit; none if it had already ended
    bool killed = false;                      // it did not end in time, so it was killed
};

// Shows the client's lines as they come, when they go through a file: call
// it between updates of a progress line.
inline void showClientLines(Session& session) { showClientOutput(session.clientOutput, false); }

// Writes out what the outputs still hold (the repeats the recorder still
// counts; after an interrupt, a last trace line saying so; the client's last
// lines) and closes them. Returns why an output could not be written
// whole, or nothing: an output that failed is never a success.
[[nodiscard]] std::string finishOutputs(Session& session);

// Ends the client by the block when it can be reached, else by closing the
// pipe, and waits for it to go; a client that stays is killed. A client that
// has already gone is only looked at: there is no end to measure.
ClientEnding endClient(Session& session);

}  // namespace qk
