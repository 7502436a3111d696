// The least a client can do: the same messages over the same transport, on
// one thread, with nothing but the reads and the writes. The benchmark holds
// qk-client against it. It ends when the platform closes the pipe.
//
//   qk-reference-client ARGUMENT
//   qk-reference-client --beside-a-sleep-loop ARGUMENT
//     the same, with a second thread that only sleeps 1 ms again and again:
//     the least any watch of the control block costs the turns
//   qk-reference-client --sleep-loop
//     only the loop of 1 ms sleeps: the least a watch can cost, alone
#include <array>
#include <string_view>

#include "client/client.h"
#include "os/os.h"
#include "protocol/channel_names.h"
#include "protocol/match_protocol.h"
#include "text/unicode.h"

using namespace qk;

namespace {

[[noreturn]] void sleepForever() {
    for (;;) os::sleepMilliseconds(1);
}

void sleepLoopBody(void*) { sleepForever(); }

int playTurns(const char* launchArgument) {
    const os::PipeHandle pipe = os::openPipe(pipeNameFor(1, utf8ToUtf16Escaped(launchArgument))).value;
    if (pipe == os::PipeHandle::invalid) return 1;
    // Its writes go unexamined, as the client's: a failed one shows as a
    // closed pipe at the next read.
    (void)os::writePipe(pipe, helloMessage);
    TeamInfo team{};
    fillTeamSlot(team.teamName, u"Reference");
    for (TeamSlot* slot : {&team.heroName1, &team.heroName2, &team.heroName3, &team.userName, &team.passcode}) {
        fillTeamSlot(*slot, u"-");
    }
    (void)os::writePipe(pipe, bytesOf(team));

    CommandRecord command{};
    command.kind = 1;
    StateSnapshot snapshot;
    StateNumber lastCounter = noCounterYet;
    for (;;) {
        (void)os::writePipe(pipe, std::span{&stateRequestMessage, 1});
        if (!readSnapshot(pipe, snapshot)) return 0;  // the client's own, so both read alike
        if (snapshot.counter == lastCounter) continue;
        (void)os::writePipe(pipe, std::span{&commandTagMessage, 1});
        (void)os::writePipe(pipe, bytesOf(command));
        lastCounter = snapshot.counter;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view{argv[1]} == "--sleep-loop") sleepForever();
    if (argc == 3 && std::string_view{argv[1]} == "--beside-a-sleep-loop") {
        if (!os::startThread(sleepLoopBody, nullptr).ok()) return 1;
        return playTurns(argv[2]);
    }
    if (argc != 2) return 2;
    return playTurns(argv[1]);
}
