// A client that breaks the protocol on purpose, one way per mode, so that the
// stand-in platform's verdicts can be checked. Its one argument is
// "<mode>.<anything>": the mode picks the fault, the rest keeps names unique.
// A '-' before the mode names no control block (the block is named by the
// argument up to its first '-'): the stand-in then ends this client, which
// never watches a block, by closing the pipe, and need not kill it.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "client/client.h"
#include "client/decision_policy.h"
#include "os/os.h"
#include "protocol/channel_names.h"
#include "text/unicode.h"

namespace {

using namespace qk;

os::PipeHandle pipeToPlatform = os::PipeHandle::invalid;

// Its writes go unexamined, as the client's own: a failed one shows as a
// closed pipe at the next read.
void sendByte(std::byte byte) { (void)os::writePipe(pipeToPlatform, std::span{&byte, 1}); }

void sendCommand(const StateSnapshot& snapshot) {
    sendByte(commandTagMessage);
    const CommandRecord command = decideCommand(snapshot);
    (void)os::writePipe(pipeToPlatform, bytesOf(command));
}

// Dies of an exception of the system's, as a strategy with a bug would. On
// POSIX an abort: the sanitizers catch a segmentation fault themselves and
// exit, but leave SIGABRT to end the process.
[[noreturn]] void crash() {
#if defined(_WIN32)
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#endif
    std::abort();
}

// Puts a FIFO nobody writes where its standard error's file stands, as a
// strategy may by mistake (or on purpose): a reader that opens the name
// again would wait for a writer for ever.
void swapOutputForFifo() {
#if defined(__linux__)
    std::array<char, 4096> path{};
    const ssize_t length = readlink("/proc/self/fd/2", path.data(), path.size() - 1);
    if (length <= 0 || unlink(path.data()) != 0 || mkfifo(path.data(), 0600) != 0) {
        std::fprintf(stderr, "could not swap the output for a FIFO\n");
        std::exit(7);
    }
#endif
}

// Plays by the rules, except where `mode` says otherwise, until the pipe
// closes. It never watches the control block, so it cannot be paused: mode
// "deaf" is exactly that.
int play(const std::string& mode) {
    if (mode == "unread") {  // asks and asks, but never reads a snapshot
        while (os::writePipe(pipeToPlatform, std::span{&stateRequestMessage, 1}).ok()) os::sleepMilliseconds(1);
        return 0;
    }
    if (mode == "flood" || mode == "flood_and_leave") {  // commands, as fast as it can, and never a request
        CommandRecord command{};
        // With "flood_and_leave", 15000 of them, then it ends: a count that
        // does not depend on how fast the machine is.
        for (int sent = 0; mode == "flood" || sent < 15000; ++sent) {
            if (!os::writePipe(pipeToPlatform, std::span{&commandTagMessage, 1}).ok() ||
                !os::writePipe(pipeToPlatform, bytesOf(command)).ok()) {
                break;
            }
        }
        return 0;
    }
    std::int32_t lastCounter = noCounterYet;
    StateSnapshot snapshot;
    for (int turn = 0;; ++turn) {
        // "silent_after_one": one state, and then nothing, whatever a busy
        // machine lets it do meanwhile.
        if ((mode == "silent" && turn == 10) || (mode == "silent_after_one" && turn == 1)) {
            os::sleepMilliseconds(60000);
            return 0;
        }
        if (mode == "dies_mid_match" && turn == 20) return 3;
        if (mode == "crash" && turn == 20) crash();
        if (mode == "fifo_output" && turn == 10) swapOutputForFifo();
        if (mode == "fifo_output") std::fprintf(stderr, "turn %d\n", turn);
        sendByte(stateRequestMessage);
        if (!readSnapshot(pipeToPlatform, snapshot)) return 0;
        const bool changed = snapshot.counter != lastCounter;
        lastCounter = snapshot.counter;
        if (mode == "tag_without_record" && changed && turn >= 10) {
            sendByte(commandTagMessage);
            continue;
        }
        if (mode == "unchanged_command" && !changed && turn >= 10) {
            sendCommand(snapshot);
            continue;
        }
        if (mode == "no_command" && changed && turn >= 10) continue;
        if (mode == "garbage" && turn == 10) {
            sendByte(std::byte{'x'});
            continue;
        }
        if (mode == "slow" && changed) os::sleepMilliseconds(30);  // thinks far longer than a state lasts
        if (mode == "endless_line" && changed) {                   // redraws a line of its own, and never ends it
            std::fprintf(stderr, "%s\r", std::string(1000, static_cast<char>('a' + turn % 26)).c_str());
        }
        if (changed) sendCommand(snapshot);
    }
}

// Reads nothing, as a paused client reads nothing, and adds a byte to a file
// every 10 ms for a minute, so that a test sees whether it still runs.
int beat(const std::string& path) {
    const os::Result<os::FileHandle> file = os::openFileForWriting(utf8ToUtf16Escaped(path), os::FileStart::empty);
    if (!file.ok()) return 6;
    const std::byte beat{'.'};
    for (int i = 0; i < 6000; ++i) {
        if (!os::writeFile(file.value, std::span{&beat, 1}).ok()) return 7;
        os::sleepMilliseconds(10);
    }
    os::closeFile(file.value);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string argument = argv[1];
    const std::size_t modeStart = argument.starts_with('-') ? 1 : 0;
    const std::string mode = argument.substr(modeStart, argument.find('.') - modeStart);
    if (mode == "exit_at_once") return 4;
    if (mode == "never_opens") {  // as a client held up before its own setup
        os::sleepMilliseconds(60000);
        return 0;
    }
    pipeToPlatform = os::openPipe(pipeNameFor(1, utf8ToUtf16Escaped(argument))).value;
    if (pipeToPlatform == os::PipeHandle::invalid) return 5;
    if (mode == "chatty") {
        // With a terminal's escapes in it (a title, a C1 control sequence
        // introducer in UTF-8), a byte that is no UTF-8, and a tab.
        std::printf(
            "chatter on standard output \x1b]0;owned\x07 \xC2\x9B"
            "2J \xFF\tend\n");
        std::fflush(stdout);
    }
    if (mode == "torrent") {  // 64 MiB with no line end, all at once
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 64; ++i) std::fwrite(block.data(), 1, block.size(), stdout);
        std::fflush(stdout);
    }
    if (mode == "no_registration") {
        os::sleepMilliseconds(60000);
        return 0;
    }
    if (mode == "heartbeat") return beat(argument + ".beat");
    const std::array<std::byte, 4> wrongHello{std::byte{'h'}, std::byte{0}, std::byte{'i'}, std::byte{0}};
    (void)os::writePipe(pipeToPlatform, mode == "wrong_registration" ? wrongHello : helloMessage);
    const TeamInfo team = makeTeamInfo();
    (void)os::writePipe(pipeToPlatform, bytesOf(team));
    return play(mode);
}
