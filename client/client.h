// The client's handful of free functions: launch and registration on the main
// thread, then run control, which starts the turn thread and watches the
// control block until the platform ends the match.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/writer_wake.h"
#include "os/os.h"
#include "protocol/match_protocol.h"

namespace qk {

// The command line in the one form the client works with, whatever form the
// operating system delivered it in.
struct CommandLine {
    std::size_t argumentCount;      // arguments after the program's own name
    std::u16string launchArgument;  // the first of them, or empty
};

// The client's setup, made before the strategy's static initialisers where
// the build orders it so (client/main.cpp): the pipe opened and the team
// registered, then run control's first half, whose watch obeys 'E' and the
// platform's going while those initialisers run. Once per process.
void setUpBeforeTheStrategy(const CommandLine& commandLine);

// The entry's whole work, the setup too when it was not made before; the
// result is the process's exit status.
int runClient(const CommandLine& commandLine);

TeamInfo makeTeamInfo();
void registerTeam(os::PipeHandle pipe);

// Completes a snapshot that arrives in pieces, so the stream never loses its
// place. False once the pipe is gone for good, or when reads keep coming
// back empty, which no retry mends.
bool readSnapshot(os::PipeHandle pipe, StateSnapshot& snapshot);

// How many reads in a row may bring nothing before the pipe counts as gone.
inline constexpr int emptyReadsTolerated = 1000;

// Fills `missing` from `read` (a readPipe), as readSnapshot does.
template <typename Read>
bool readWhole(std::span<std::byte> missing, Read read) {
    for (int emptyReads = 0; !missing.empty();) {
        const os::ReadResult result = read(missing);
        if (result.status == os::ReadStatus::closed) return false;
        if (result.status == os::ReadStatus::data) {
            missing = missing.subspan(result.count);
            emptyReads = 0;
        } else if (++emptyReads >= emptyReadsTolerated) {
            return false;
        }
    }
    return true;
}

struct RecordingRing;
struct RecordingHandOver;

// How the process ends, decided once for the whole process: as the
// platform asked (its 'E', or its going), by a crash, or by the strategy
// itself, through the C runtime's exit.
enum class Ending : std::uint8_t { undecided, asked, crash, byTheStrategy };

// What a crashing thread tells the client's writers, from inside its crash.
struct CrashReport {
    // The turn thread writes it every turn: a line of its own, which the
    // watch's look at `crashed` every millisecond does not pull away.
    alignas(cacheLineBytes) std::atomic<StateNumber> answering{noCounterYet};  // the state the strategy is answering
    alignas(cacheLineBytes) std::atomic<os::ThreadId> turnThread{0};  // set by the turn thread before any strategy runs
    // Whichever of the end, a crash and the strategy's exit comes first
    // decides; the others never end the process in its place.
    std::atomic<Ending> ending{Ending::undecided};
    std::atomic<bool> crashed{false};  // set once `crash` holds what happened, by the crash that decided the end
    os::Crash crash{};
    // Each writer has written out everything of its own, the crash included.
    std::atomic<bool> recordingWrittenOut{false};
    std::atomic<bool> logWrittenOut{false};
    // The crash's handler has returned: the crash goes on, and the process
    // ends by it, unless the crash does not come again (a fault whose
    // access now goes through) or the system holds its thread (a stack
    // overflow under Wine).
    std::atomic<bool> handled{false};
    std::atomic<std::int32_t> stackRoomFailure{0};  // the system refused room for a stack overflow
    // The turn loop's own, on its stack, set before any strategy runs and
    // read by the writer only when the turn thread itself crashed, while it
    // waits in its handler: what the ring may not have taken of the last turn.
    const StateSnapshot* answered = nullptr;
    const RecordingHandOver* handOver = nullptr;
};

// True when this call decided how the process ends; false when another
// way had already. The one place the end, a crash and the strategy's exit
// meet.
// Frozen: safe, and in a crash handler.
inline bool decideEnding(CrashReport& report, Ending way) {
    Ending undecided = Ending::undecided;
    return report.ending.compare_exchange_strong(undecided, way, std::memory_order_acq_rel);
}

// Whether the crash reported is the strategy's, on the turn thread (which
// then stands still in its handler), rather than on another thread or a
// signal sent from outside.
inline bool onTheTurnThread(const CrashReport& report) {
    return !report.crash.sentFromOutside && report.crash.thread == report.turnThread.load(std::memory_order_acquire);
}

// What the turn thread is given. It lives as long as the thread may run.
struct TurnContext {
    os::PipeHandle pipe;
    RecordingRing* recording;  // null when nothing is recorded
    CrashReport* crash;
};

// Plays until the pipe is gone for good, then returns.
void runTurnLoop(const TurnContext& context);

// Run control's first half, before any strategy runs: the control block,
// the outputs and their writers, and a watch on a thread of its own that
// obeys 'E' and the platform's going until runControl takes over. Run
// control owns the pipe from here on. Null, with a line said, when it could
// not be made; the client then ends with status 1.
struct RunControl;
RunControl* prepareRunControl(std::u16string_view launchArgument, os::PipeHandle pipe);

// The second half, once the strategy's static initialisers have run: the
// turn thread it starts is the pipe's only user. Once that thread has
// started, run control ends the process itself with status 0 and never
// returns; it returns 1 only when it could not start it.
int runControl(RunControl& control);

}  // namespace qk
