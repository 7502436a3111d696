// A platform that goes away: it serves the pipe and the block under the names
// its launch argument gives, says "serving" on standard error, takes a
// client that someone else started, brings it to where the test asks, and
// then its process ends, as a platform that crashed or was closed would.
// What the client sees is the platform's process gone, which is what the
// client watches for on Windows; on POSIX it sees the pipe closed.
//
//   qk-leaving-platform LAUNCH_ARGUMENT HOW CLIENT_ERROR_FILE
//
// HOW is "paused" (served until a command, a state sent to think on, then
// paused and answered until quiet), "thinking" (served until a command, and
// a state sent to think on) or "stuck" (served until the client's
// standard error, in CLIENT_ERROR_FILE, says the strategy got stuck), with
// "-paused" after "stuck" to pause it there too; on POSIX "paused-child" is
// "paused", and then the platform's process ends while a process it started
// goes on holding the platform's end of the pipe and the block, as a helper
// of a real platform's could: the client sees only the platform's process
// gone. That process lets the channels go once the client has closed its
// end, within the hang bound. Status 0 when the platform left where it was
// asked to, 1 with a reason otherwise.
#if !defined(_WIN32)
#include <poll.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "protocol/control_block.h"
#include "scripted_platform/scripted_platform.h"
#include "text/unicode.h"

namespace {

using namespace qk;
using namespace qk::testing;

int refuse(const char* reason) {
    std::fprintf(stderr, "qk-leaving-platform: %s\n", reason);
    return 1;
}

std::string contentsOf(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

bool servedUntilPaused(ScriptedPlatform& platform) {
    std::int32_t counter = 0;
    if (serveUntilACommand(platform, counter) == 0) return false;
    sendSnapshot(platform, ++counter);  // the strategy thinks on it while the letter comes
    writeLetter(platform, pauseLetter);
    // Answered until quiet, so that no suspension waits on a read.
    serveTurns(platform, counter, 200, hangBoundMilliseconds);
    return true;
}

bool servedUntilStuck(ScriptedPlatform& platform, const std::string& clientErrorFile) {
    std::int32_t counter = 0;
    const auto bound = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (contentsOf(clientErrorFile).find("stuck in") == std::string::npos) {
        if (bound.passed()) return false;
        serveTurns(platform, counter, 20, 100);
    }
    return true;
}

#if !defined(_WIN32)
// The platform's process ends at once, with no destructor run; the process
// it started holds the channels until the client has closed its end, then
// lets them go by the destructors.
int leaveAProcessHoldingTheChannels(ScriptedPlatform& platform) {
    std::fflush(stderr);
    const pid_t holder = fork();
    if (holder < 0) return refuse("could not start the process that holds the channels");
    if (holder > 0) _exit(0);
    pollfd clientEnd{static_cast<int>(platform.channels.connection.get()), POLLRDHUP, 0};
    while (poll(&clientEnd, 1, hangBoundMilliseconds) < 0) {
    }
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return refuse(
            "usage: qk-leaving-platform LAUNCH_ARGUMENT paused|paused-child|thinking|stuck|stuck-paused ERROR_FILE");
    const std::string_view how = argv[2];
    ScriptedPlatform platform;
    if (!serveChannels(platform, {utf8ToUtf16Escaped(argv[1])}, Serve::pipeAndBlock))
        return refuse("could not serve the channels");
    std::fputs("serving\n", stderr);
    std::fflush(stderr);
    if (!acceptClient(platform)) return refuse("no client opened the pipe");
    if (receive(platform, registrationBytes().size()).size() != registrationBytes().size())
        return refuse("the client did not register");
    if (how == "paused" || how == "paused-child") {
        if (!servedUntilPaused(platform)) return refuse("the client sent no command");
    } else if (how == "thinking") {
        std::int32_t counter = 0;
        if (serveUntilACommand(platform, counter) == 0) return refuse("the client sent no command");
        sendSnapshot(platform, ++counter);
    } else if (how == "stuck" || how == "stuck-paused") {
        if (!servedUntilStuck(platform, argv[3])) return refuse("the client never said it got stuck");
        if (how == "stuck-paused") writeLetter(platform, pauseLetter);
    } else {
        return refuse("HOW is paused, paused-child, thinking, stuck or stuck-paused");
    }
    std::fputs("leaving\n", stderr);
#if !defined(_WIN32)
    if (how == "paused-child") return leaveAProcessHoldingTheChannels(platform);
#endif
    return 0;
}
