// A platform that a test drives step by step against the real qk-client:
// it serves the pipe and the block under the names the client derives from
// its arguments, and lets the test send and expect exact bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "match/engine/engine.h"
#include "os/platform_side.h"
#include "protocol/client_stream.h"
#include "protocol/match_protocol.h"

namespace qk {

// A snapshot with this counter and a zero body, as the tests send it.
inline StateSnapshot snapshotWithCounter(StateNumber counter) {
    StateSnapshot snapshot{};
    snapshot.counter = counter;
    return snapshot;
}

}  // namespace qk

namespace qk::testing {

// Every wait of a test only bounds a hang; a loaded machine under a sanitizer
// is many times slower than an idle one, so the bound is generous.
inline constexpr int hangBoundMilliseconds = 60000;

struct ScriptedPlatform {
    std::vector<std::u16string> arguments;
    MatchChannels channels;
    std::string errorFile;  // where the client's standard error goes: a file of its own unless set before the start
    // How serveTurns hears the client once the test has read its registration;
    // it holds a command that a pause cut in two until the rest comes.
    ClientStreamReader reader{.awaitingRegistration = false};
};

// A launch argument no other test uses, so tests may run side by side.
std::u16string uniqueArgument(std::u16string_view tag);

// Where a client's standard error goes unless the test names a file: in the
// working folder, named with clientErrorFilePrefix(), which is this
// process's own.
std::string clientErrorFileName();
std::string clientErrorFilePrefix();

enum class Serve { pipeAndBlock, pipeOnly, nothing };

// Starts a program as os::startProcess does, trying again a start the
// system refused for a moment, which the program never saw.
os::Result<os::ProcessHandle> startProgram(const std::string& path, std::span<const std::u16string> arguments,
                                           const std::string& errorFile = {});

// Creates what `serve` asks for, starts qk-client with `arguments` and, when
// there is a pipe, waits for the client to open it.
bool startClient(ScriptedPlatform& platform, std::vector<std::u16string> arguments, Serve serve = Serve::pipeAndBlock,
                 std::string_view programName = "qk-client");
// The two halves of startClient, for a platform whose process is not the
// client's parent: creates what `serve` asks for under the names `arguments`
// give; then waits for a client to open the pipe.
bool serveChannels(ScriptedPlatform& platform, std::vector<std::u16string> arguments, Serve serve);
bool acceptClient(ScriptedPlatform& platform);
// Between the two, for a test that writes into the block before the client
// can open it: starts the program on the channels served, and waits for
// nothing.
bool startClientProgram(ScriptedPlatform& platform, std::string_view programName = "qk-client");
// Up to `count` bytes, fewer when the client goes quiet for timeoutMilliseconds or closes.
std::vector<std::byte> receive(ScriptedPlatform& platform, std::size_t count,
                               int timeoutMilliseconds = hangBoundMilliseconds);
// True when nothing at all arrives for the given time.
bool staysQuiet(ScriptedPlatform& platform, int milliseconds);
void send(ScriptedPlatform& platform, std::span<const std::byte> bytes);
void sendSnapshot(ScriptedPlatform& platform, StateNumber counter);
void writeLetter(ScriptedPlatform& platform, std::uint8_t letter);
void closePipe(ScriptedPlatform& platform);
// A client that still runs then is said on standard output, with where its
// threads stand and whether it holds the platform's block, where the system tells.
std::optional<int> waitForExit(ScriptedPlatform& platform, int timeoutMilliseconds = hangBoundMilliseconds);
// The same, with a crash told apart from an exit.
std::optional<os::ProcessEnd> waitForEnd(ScriptedPlatform& platform, int timeoutMilliseconds = hangBoundMilliseconds);
std::string standardError(const ScriptedPlatform& platform);

// The lines the client says as its own ("qk-client: ..."), in order, out of
// what it wrote to its standard error.
std::vector<std::string> clientsOwnLines(const std::vector<std::string>& lines);
std::vector<std::string> clientsOwnLines(const std::string& said);
// Ends the client if it still runs and releases everything the platform holds.
void stopClient(ScriptedPlatform& platform);

std::vector<std::byte> registrationBytes();
// The next message is a command: its tag and a whole record. What the record
// holds is the team's strategy's to decide (it may keep state from turn to
// turn or read the clock), so the turn loop's tests check the framing and
// the count of commands, never their content. Returns what was wrong, or
// nothing when a whole command came.
std::string faultInNextCommand(ScriptedPlatform& platform);
std::string hexOf(std::span<const std::byte> bytes);
std::string narrowOf(std::u16string_view text);

}  // namespace qk::testing

namespace qk::testing {

struct Served {
    int requests = 0;
    int commands = 0;
    bool broken = false;  // a byte that is neither a request nor a tag, or a tag without its record
};

// Answers every request with a new counter, taking the commands, until the
// client has been quiet for quietMilliseconds or untilMilliseconds have passed.
Served serveTurns(ScriptedPlatform& platform, StateNumber& counter, int quietMilliseconds, int untilMilliseconds);

// Serves turns for `milliseconds`, then on until the client asks once more
// (answered too), within the hang bound: a request that came after that long
// shows the client still plays, however slowly a busy machine runs it, and
// a client that stopped is waited for no longer than the bound. `requests`
// counts every request; `broken` as for serveTurns.
struct StillAsking {
    Served served;
    bool asked = false;  // a request came once `milliseconds` had passed
};
StillAsking serveThenAwaitARequest(ScriptedPlatform& platform, StateNumber& counter, int milliseconds);

// Serves turns until the client has sent a command, however long its first
// turn takes (a sanitizer on a busy machine), within the hang bound; returns
// the commands taken, none when the client went quiet or broke the stream.
int serveUntilACommand(ScriptedPlatform& platform, StateNumber& counter);

// The next whole message the client sends, the command's record with a
// command; nothing when it goes quiet for quietMilliseconds or closes first.
std::optional<ClientMessage> nextClientMessage(ScriptedPlatform& platform, int quietMilliseconds);

// Takes what the client sends (the rest of a command cut by a pause) up to
// its next request, which is left unanswered. False when it stays quiet.
bool requestArrives(ScriptedPlatform& platform, int timeoutMilliseconds = hangBoundMilliseconds);

}  // namespace qk::testing
