// Run control: the second half of the main thread. It opens the control
// block, starts the writers and a watch of its own, all before the
// strategy's static initialisers run where the build orders it so; then it
// starts the turn thread and obeys the platform's letters until the
// platform asks for the end or can ask for nothing more, then ends the
// process.
//
// Once the turn thread runs, the main thread only reads the block, suspends
// and resumes, looks at the pipe and sleeps: it writes nothing and allocates
// nothing, so neither a full output nor a strategy frozen in the allocator
// can keep it from obeying a letter. The writers, threads of their own, write
// out the strategy's log and the client's own lines, and the recording, and
// may wait on them as long as they take.

#include <cstdlib>

#include "client/client.h"
#include "client/client_recording.h"
#include "client/output_writers.h"
#include "client/strategy_log.h"
#include "protocol/channel_names.h"
#include "protocol/control_block.h"
#include "text/unicode.h"

namespace qk {
namespace {

// How long a crashing thread waits for the writers to write out what was
// handed over, before the crash goes on all the same.
constexpr std::int64_t crashWriteOutBoundNanoseconds = 2'000'000'000;

void printFailure(std::string_view what, os::Error reason = {}) {
    std::string line = "qk-client: ";
    line += what;
    if (!reason.ok()) line += ": " + os::errorText(reason);
    line += '\n';
    os::writeStandardError(std::as_bytes(std::span{line}));
}

// How long a crash that came once the end was decided holds its thread,
// while the end, which waits for the writers a bounded time, ends the
// process. Should the end not come by then, the crash goes on.
constexpr std::int64_t crashAfterTheEndBoundNanoseconds = 10'000'000'000;

void sleepFor(std::int64_t nanoseconds) {
    const std::int64_t start = os::monotonicNanoseconds();
    while (os::monotonicNanoseconds() - start < nanoseconds) os::sleepMilliseconds(1);
}

// On the crashing thread, inside the crash: only atomics, waking and sleeping.
void onCrash(const os::Crash& crash, void* context) {
    ClientOutputs& outputs = *static_cast<ClientOutputs*>(context);
    CrashReport& report = outputs.crash;
    if (!decideEnding(report, Ending::crash)) {
        // The platform's end came first: the process ends as it asked, with
        // what was written out by then, and this crash must not end it by
        // its own kind in the end's place.
        sleepFor(crashAfterTheEndBoundNanoseconds);
        return;
    }
    report.crash = crash;
    report.crashed.store(true, std::memory_order_seq_cst);  // for wakeWriters
    wakeWriters(outputs);
    const std::int64_t start = os::monotonicNanoseconds();
    while (!(report.recordingWrittenOut.load(std::memory_order_acquire) &&
             report.logWrittenOut.load(std::memory_order_acquire)) &&
           os::monotonicNanoseconds() - start < crashWriteOutBoundNanoseconds) {
        os::sleepMilliseconds(1);
    }
    // The crash goes on from here and ends the process: threads of the
    // strategy's own may still be logging, and a write the end cut would
    // leave half a line at the end of the log.
    holdWrites(outputs, start, crashWriteOutBoundNanoseconds);
    report.handled.store(true, std::memory_order_release);
}

// How long the watch waits for a crash that decided the end to end the
// process by itself: the crash's own wait for the writers, and then some.
constexpr std::int64_t crashEndBoundNanoseconds = crashWriteOutBoundNanoseconds + 3'000'000'000;

// How long the watch's end of a crash waits for a write under way.
constexpr std::int64_t writerHoldBoundNanoseconds = 200'000'000;

// The same for the strategy's own exit, which waits for the writers as long
// as finishWriters does; should its exit not end the process by then (a
// destructor of its own that never returns, or one that waits on what a
// paused turn thread holds), the process still does not end as a clean one.
constexpr std::int64_t strategyEndBoundNanoseconds = crashEndBoundNanoseconds;
constexpr int strategyEndNeverCameStatus = 3;

// What the strategy's own exit writes out: the exit handlers take no
// argument to carry it in. Set before any strategy can end the process, and
// cleared when run control gives up before the turn thread starts.
constinit std::atomic<ClientOutputs*> outputsAtTheEnd{nullptr};

// On the thread that ends the process through the C runtime (exit() or
// quick_exit() of the strategy's, on any of its threads), before the runtime
// ends it: the writers write out what was handed to them, the recording
// ending with how, within their bound, and the runtime then ends the process
// with the strategy's status. When the platform's end or a crash decided
// first, that ends the process, and this thread waits for it.
void writeOutAsTheStrategyEnds(StrategyEnd how) {
    ClientOutputs* outputs = outputsAtTheEnd.load(std::memory_order_acquire);
    if (outputs == nullptr) return;
    CrashReport& report = outputs->crash;
    // Said before the decision, so that a watch which sees it decided knows
    // whose exit it waits for, though a pause froze this thread just after.
    os::ThreadId none{0};
    outputs->strategyEndThread.compare_exchange_strong(none, os::currentThreadId(), std::memory_order_acq_rel);
    if (!decideEnding(report, Ending::byTheStrategy)) {
        if (report.ending.load(std::memory_order_acquire) == Ending::byTheStrategy) return;  // written out already
        sleepFor(crashAfterTheEndBoundNanoseconds);
        return;
    }
    outputs->strategyEnd.store(static_cast<std::uint32_t>(how), std::memory_order_release);
    finishWriters(*outputs);
}

void onExit() { writeOutAsTheStrategyEnds(StrategyEnd::exit); }

// The C runtime of the Windows builds (msvcrt) has no quick_exit for a strategy to call.
#if !defined(__MINGW32__) || defined(_UCRT)
void onQuickExit() { writeOutAsTheStrategyEnds(StrategyEnd::quickExit); }
#endif

void watchTheStrategysOwnEnd(ClientOutputs& outputs) {
    outputsAtTheEnd.store(&outputs, std::memory_order_release);
    bool watched = std::atexit(onExit) == 0;
#if !defined(__MINGW32__) || defined(_UCRT)
    watched = std::at_quick_exit(onQuickExit) == 0 && watched;
#endif
    if (!watched) printFailure("cannot watch for the strategy ending the process itself; its last lines may be lost");
}

// What the watch reads and looks at, all of it made before the turn thread starts.
struct Watched {
    os::BlockHandle block;
    const void* view;
    os::PipeHandle pipe;
    os::PeerHandle peer;  // the platform's process, where the pipe alone cannot tell
    os::ThreadHandle turnThread;
    RecordingRing* recording;  // where the letters obeyed are recorded; null when nothing is
};

}  // namespace

// What run control holds from its setup to the end.
struct RunControl {
    os::BlockHandle block;
    void* view;
    os::PipeHandle pipe;
    os::PeerHandle peer;
    ClientOutputs* outputs;
    TurnContext* turnContext;
    os::ThreadHandle earlyWatch = os::ThreadHandle::invalid;
    std::atomic<bool> takeOver{false};  // main thread: the strategy's static initialisers have run
    // Main thread: a pause that came while the static initialisers ran still
    // stood when the turn thread started, which waits for its end here.
    std::atomic<bool> heldAtStart{false};
    std::atomic<bool> earlyWatchDone{false};  // the early watch has stopped looking
    Watched watched(os::ThreadHandle turnThread = os::ThreadHandle::invalid) const {
        return {block, view, pipe, peer, turnThread, outputs->recording.ring};
    }
};

namespace {

void turnThreadBody(void* argument) {
    const auto& control = *static_cast<const RunControl*>(argument);
    const TurnContext& context = *control.turnContext;
    context.crash->turnThread.store(os::currentThreadId(), std::memory_order_release);
    takeTheTurnThreadsLines();
    if (const os::Error error = os::keepRoomForAStackOverflow(); !error.ok()) {
        context.crash->stackRoomFailure.store(error.code, std::memory_order_seq_cst);
        wakeWriter(logWriterWake());
    }
    // Held here, before it asks for a state, while a pause that stood as it
    // started lasts: frozen here too, and asking nothing though the system
    // refused to freeze it. The block is the main thread's alone to read.
    while (control.heldAtStart.load(std::memory_order_acquire)) os::sleepMilliseconds(1);
    runTurnLoop(context);
}

// How often the watch looks for a platform gone. Looking costs a few system
// calls on POSIX, and each pass of the watch takes a core from the turn
// thread or the platform on a small machine: a letter is read on every pass,
// the platform's going is looked for on a pass every this often.
constexpr std::int64_t lookForAPlatformGoneNanoseconds = 10'000'000;

void sayBlockFailure(ClientOutputs& outputs, os::Error error) {
    outputs.blockFailure.store(error.code, std::memory_order_seq_cst);
    wakeWriters(outputs);
}

// Whether the platform went away, wherever the turn thread stands: frozen, in
// a read, or in a strategy that never returns. No letter will come.
bool platformHasGone(const Watched& watched, ClientOutputs& outputs) {
    if (os::peerHasGone(watched.pipe, watched.peer)) return true;
    if (const os::Error error = os::checkBlockServes(watched.block); !error.ok()) {
        sayBlockFailure(outputs, error);
        return true;
    }
    return false;
}

// Whether the platform asks for the end, or can no longer ask for anything.
bool theEndIsAsked(const Watched& watched, ClientOutputs& outputs) {
    const os::Result<std::uint8_t> letter =
        os::readBlockByte(watched.block, watched.view, offsetof(ControlBlock, runState));
    return !letter.ok() || letter.value == endLetter || platformHasGone(watched, outputs);
}

// The letter that stands, and whether the end is asked for: by 'E', by a
// block that no longer serves, or by the platform's going, looked for once
// `nextLook` has come (and then put on).
struct LetterRead {
    std::uint8_t letter = 0;
    bool endAsked = false;
};
LetterRead readTheLetter(const Watched& watched, ClientOutputs& outputs, std::int64_t& nextLook) {
    const os::Result<std::uint8_t> letter =
        os::readBlockByte(watched.block, watched.view, offsetof(ControlBlock, runState));
    if (!letter.ok()) {
        sayBlockFailure(outputs, letter.error);
        return {0, true};
    }
    if (letter.value == endLetter) return {letter.value, true};
    if (const std::int64_t now = os::monotonicNanoseconds(); now >= nextLook) {
        nextLook = now + lookForAPlatformGoneNanoseconds;
        if (platformHasGone(watched, outputs)) return {letter.value, true};
    }
    return {letter.value, false};
}

// A crash decided the end: it ends the process itself, by its own kind,
// once its handler has waited for the writers. No letter ends it in the
// crash's place, since ending with status 0 would tell the platform of a
// clean end, and no pause holds it. A turn thread frozen just as it crashed
// is let go on into its handler. A crash that has not ended the process by
// the bound, or by the platform's end once its handler has returned, is
// ended here by its own kind all the same.
[[noreturn]] void letTheCrashEndTheProcess(const Watched& watched, ClientOutputs& outputs, bool suspended) {
    const CrashReport& report = outputs.crash;
    const std::int64_t start = os::monotonicNanoseconds();
    const StateNumber crashedOn = report.answering.load(std::memory_order_relaxed);
    std::int64_t nextLook = start;
    while (os::monotonicNanoseconds() - start < crashEndBoundNanoseconds) {
        if (suspended && report.crashed.load(std::memory_order_acquire) && onTheTurnThread(report) &&
            os::resumeThread(watched.turnThread).ok()) {
            suspended = false;
        }
        // A turn thread that has gone on to another state did not die of its
        // crash: what it logs is written out until the process ends.
        if (report.handled.load(std::memory_order_acquire) && onTheTurnThread(report) &&
            outputs.writesHeld.load(std::memory_order_relaxed) &&
            report.answering.load(std::memory_order_relaxed) != crashedOn) {
            releaseWrites(outputs);
        }
        if (const std::int64_t now = os::monotonicNanoseconds();
            report.handled.load(std::memory_order_acquire) && now >= nextLook) {
            if (theEndIsAsked(watched, outputs)) break;
            nextLook = now + lookForAPlatformGoneNanoseconds;
        }
        os::sleepMilliseconds(1);
    }
    holdWrites(outputs, os::monotonicNanoseconds(), writerHoldBoundNanoseconds);
    os::endProcessByCrash(report.crash);
}

// How long a pass of the watch waits for the turn thread to stop. A
// suspension that takes longer stays asked, and is looked at again on the
// next pass, so that the watch goes on seeing 'E' and the platform's going
// whatever the strategy does: its signal mask may hold a suspension off
// until its call returns, and a busy system may be slow to deliver it.
constexpr unsigned suspendWaitMilliseconds = 2;

// How long a pause may stay asked before it is said, so that a busy
// machine's slowness is not, nor a crash handler's moment.
constexpr std::int64_t pauseOverdueNanoseconds = 1'000'000'000;

// Where the watch stands with the pause.
struct PauseState {
    bool suspended = false;
    bool asked = false;            // a suspension asked that has not taken hold, still standing
    std::int64_t triedSince = -1;  // when the pause was first not taken, while 'S' stands
};

// Said once for the whole run, with the first reason: the writer says it.
void tellPauseNotTaken(ClientOutputs& outputs, os::Error error) {
    if (outputs.suspendFailure.load(std::memory_order_relaxed) != 0) return;
    outputs.suspendFailure.store(error.code, std::memory_order_seq_cst);
    wakeWriters(outputs);
}

void pauseTheTurnThread(const Watched& watched, ClientOutputs& outputs, PauseState& pause, bool& pauseRecorded) {
    const os::Error error = os::suspendThread(watched.turnThread, suspendWaitMilliseconds);
    if (error.ok()) {
        pause = {.suspended = true};
        if (watched.recording) recordObeyedLetter(*watched.recording, pauseLetter, pauseRecorded);
        return;
    }
    const std::int64_t now = os::monotonicNanoseconds();
    if (pause.triedSince < 0) pause.triedSince = now;
    pause.asked = error.code == os::notStoppedYetCode || error.code == os::suspensionHeldOffCode;
    // A mask that holds the pause off is said once it has held it a while:
    // for a moment the client's own crash handler holds every signal too,
    // and a crash then decides the end, with no word of a pause.
    if (!pause.asked || now - pause.triedSince >= pauseOverdueNanoseconds) tellPauseNotTaken(outputs, error);
}

// A suspension still asked once 'S' no longer stands is withdrawn: its
// signal, should it come, stops nothing, and one that took hold meanwhile
// is let go.
void withdrawThePause(const Watched& watched, ClientOutputs& outputs, PauseState& pause) {
    pause.triedSince = -1;
    if (!pause.asked) return;
    if (const os::Error error = os::resumeThread(watched.turnThread); !error.ok()) {
        outputs.resumeFailure.store(error.code, std::memory_order_seq_cst);
        wakeWriters(outputs);
        return;  // tried again on the next pass
    }
    pause.asked = false;
}

// Returns when the platform asks for the end or can no longer ask for
// anything (the pipe or the block gone), or when a crash has decided the
// end. A pause not taken holds nothing: it is tried again on each pass
// while the letter stands, and said once by the log's writer.
void watchUntilAnEnd(const Watched& watched, ClientOutputs& outputs, PauseState& pause) {
    bool pauseRecorded = false;
    std::int64_t nextLook = os::monotonicNanoseconds() + lookForAPlatformGoneNanoseconds;
    for (;;) {
        if (outputs.crash.ending.load(std::memory_order_acquire) != Ending::undecided) return;
        const os::Result<std::uint8_t> letter =
            os::readBlockByte(watched.block, watched.view, offsetof(ControlBlock, runState));
        if (!letter.ok()) {
            sayBlockFailure(outputs, letter.error);
            return;  // no letter can reach this block any more
        }
        if (letter.value == endLetter) return;
        if (letter.value == pauseLetter) {
            if (!pause.suspended) pauseTheTurnThread(watched, outputs, pause, pauseRecorded);
        } else {
            withdrawThePause(watched, outputs, pause);
            if (letter.value == resumeLetter && pause.suspended) {
                // Recorded before the turn thread runs again, so that nothing it records comes before it by time.
                if (watched.recording) recordObeyedLetter(*watched.recording, resumeLetter, pauseRecorded);
                if (const os::Error error = os::resumeThread(watched.turnThread); !error.ok()) {
                    outputs.resumeFailure.store(error.code, std::memory_order_seq_cst);
                    wakeWriters(outputs);
                } else {
                    pause.suspended = false;
                }
            }
        }
        if (os::threadFinished(watched.turnThread)) return;
        if (const std::int64_t now = os::monotonicNanoseconds(); now >= nextLook) {
            if (platformHasGone(watched, outputs)) return;
            nextLook = now + lookForAPlatformGoneNanoseconds;
        }
        os::sleepMilliseconds(1);
    }
}

// The strategy ended the process itself: its exit ends it, once the
// writers have written out what was handed to them. No letter is obeyed in
// its place, since status 0 would tell the platform of a clean end it never
// asked for. A turn thread frozen as it was ending the process is let go on
// into its exit; one frozen while another thread of the strategy's ends it
// stays as the platform asked.
[[noreturn]] void letTheStrategyEndTheProcess(const Watched& watched, const ClientOutputs& outputs, bool suspended) {
    const std::int64_t start = os::monotonicNanoseconds();
    while (os::monotonicNanoseconds() - start < strategyEndBoundNanoseconds) {
        if (suspended &&
            outputs.strategyEndThread.load(std::memory_order_acquire) ==
                outputs.crash.turnThread.load(std::memory_order_acquire) &&
            os::resumeThread(watched.turnThread).ok()) {
            suspended = false;
        }
        os::sleepMilliseconds(1);
    }
    os::endProcess(strategyEndNeverCameStatus);
}

// Returns once the end is decided as the platform asked; a crash or the
// strategy's own exit that came first ends the process here by its own
// way instead. A pause still asked is withdrawn first, so that it cannot
// stop a thread on its way into its crash's handling or its exit.
void watchControlBlock(const Watched& watched, ClientOutputs& outputs, bool suspended) {
    PauseState pause{.suspended = suspended};
    watchUntilAnEnd(watched, outputs, pause);
    if (pause.asked) withdrawThePause(watched, outputs, pause);
    if (decideEnding(outputs.crash, Ending::asked)) return;
    if (outputs.crash.ending.load(std::memory_order_acquire) == Ending::byTheStrategy) {
        letTheStrategyEndTheProcess(watched, outputs, pause.suspended);
    }
    letTheCrashEndTheProcess(watched, outputs, pause.suspended);
}

// The end the platform asked for: the writers write out what the strategy
// logged and the match recorded last, then the process ends with status 0.
// The turn thread may stand anywhere: frozen in the allocator or an
// initialiser, or still running with the strategy's globals, and so may
// threads the strategy started (or its static initialisers may still be
// running on the main thread). The end touches none of it (not even the
// heap, to free a thread that has finished), and no destructor runs.
[[noreturn]] void endAsThePlatformAsked(const RunControl& control) {
    finishWriters(*control.outputs);
    os::unmapBlock(control.view);
    os::closeBlock(control.block);
    os::endProcess(0);
}

// A pause that came while the strategy's static initialisers ran still
// stands as the turn thread starts: it is held at its start and frozen
// there, and 'E' and the platform's going end the client as they do later,
// until the pause ends. Returns whether the turn thread is still suspended:
// when the end was decided otherwise meanwhile (a crash, the strategy's
// exit), or the system refused to resume it.
bool holdWhileThePauseStands(RunControl& control, os::ThreadHandle turnThread) {
    const Watched watched = control.watched(turnThread);
    ClientOutputs& outputs = *control.outputs;
    bool pauseRecorded = false;
    // The thread stands in the client's own wait, with no mask of the
    // strategy's: a suspension not taken by the end of the wait is the
    // system's doing, and is withdrawn when the hold ends.
    const os::Error refused = os::suspendThread(turnThread, suspendWaitMilliseconds);
    // Held by its flag all the same, frozen or not: the pause holds, and is
    // recorded. Only a cause the system tells is said.
    if (!refused.ok() && refused.code != os::notStoppedYetCode) tellPauseNotTaken(outputs, refused);
    if (watched.recording) recordObeyedLetter(*watched.recording, pauseLetter, pauseRecorded);
    std::int64_t nextLook = os::monotonicNanoseconds() + lookForAPlatformGoneNanoseconds;
    while (outputs.crash.ending.load(std::memory_order_acquire) == Ending::undecided) {
        const LetterRead read = readTheLetter(watched, outputs, nextLook);
        if (!read.endAsked && read.letter != pauseLetter) {
            // Recorded before the flag lets the turn thread go on.
            if (watched.recording) recordObeyedLetter(*watched.recording, resumeLetter, pauseRecorded);
            control.heldAtStart.store(false, std::memory_order_release);
            if (!refused.ok()) {
                (void)os::resumeThread(turnThread);  // withdrawn, or let go should it have taken hold since
                return false;
            }
            if (const os::Error error = os::resumeThread(turnThread); !error.ok()) {
                outputs.resumeFailure.store(error.code, std::memory_order_seq_cst);
                wakeWriters(outputs);
                return true;
            }
            return false;
        }
        if (read.endAsked && decideEnding(outputs.crash, Ending::asked)) endAsThePlatformAsked(control);
        if (read.endAsked) break;
        os::sleepMilliseconds(1);
    }
    if (!refused.ok()) (void)os::resumeThread(turnThread);  // nothing left asked to stop it later
    return refused.ok();
}

// While the strategy's static initialisers run, on a thread of its own
// until the main thread takes the watch over: 'E' and the platform's going
// end the client as they do later; no other letter has anything to stop, as
// nothing talks to the platform yet. Another end decided meanwhile (the
// strategy's exit from an initialiser) ends the process by its own way.
void watchWhileTheStrategyIsMade(void* argument) {
    auto& control = *static_cast<RunControl*>(argument);
    const Watched watched = control.watched();
    ClientOutputs& outputs = *control.outputs;
    std::int64_t nextLook = os::monotonicNanoseconds() + lookForAPlatformGoneNanoseconds;
    while (outputs.crash.ending.load(std::memory_order_acquire) == Ending::undecided &&
           !control.takeOver.load(std::memory_order_acquire)) {
        const LetterRead read = readTheLetter(watched, outputs, nextLook);
        if (read.endAsked && decideEnding(outputs.crash, Ending::asked)) endAsThePlatformAsked(control);
        if (read.endAsked) break;
        os::sleepMilliseconds(1);
    }
    // A static initialiser that ended the process itself: the main thread
    // stands in its exit, so the bound on that exit is kept here.
    if (outputs.crash.ending.load(std::memory_order_acquire) == Ending::byTheStrategy) {
        letTheStrategyEndTheProcess(watched, outputs, false);
    }
    control.earlyWatchDone.store(true, std::memory_order_release);
}

}  // namespace

RunControl* prepareRunControl(std::u16string_view launchArgument, os::PipeHandle pipe) {
    const os::Result<std::string> narrowArgument = os::narrowText(launchArgument);
    if (!narrowArgument.ok()) {
        printFailure("the launch argument has characters with no narrow form, so the control block cannot be named");
        return nullptr;
    }
    const std::string blockName{blockNameFor(narrowArgument.value)};
    const os::Result<os::BlockHandle> block = os::openBlock(blockName);
    if (!block.ok()) {
        // Named as the argument gave it, escaped: a team's text may hold anything.
        const std::u16string_view given = launchArgument.substr(0, launchArgument.find(u'-'));
        printFailure("cannot create or open the control block \"" + escapedForDisplay(given) + "\"", block.error);
        return nullptr;
    }
    static_assert(sizeof(ControlBlock) == os::blockBytes, "the control block is the system's block, whole");
    const os::Result<void*> view = os::mapBlock(block.value);
    if (!view.ok()) {
        printFailure("cannot map the control block \"" + blockName + "\"", view.error);
        os::closeBlock(block.value);
        return nullptr;
    }
    // Without the platform's process the pipe alone tells when it has gone,
    // which on Windows it cannot while the turn thread stands in a read.
    const os::Result<os::PeerHandle> peer = os::watchPeer(pipe);
    // Everything the threads share is made here, before any starts, and
    // stays on the heap until the process ends: a thread may stand on it
    // until then.
    auto* outputs = new ClientOutputs{};
    outputs->log = openLogOutput();
    outputs->recording = openClientRecording(makeTeamInfo());
    if (!startWriters(*outputs)) {
        finishWriters(*outputs);
        leaveWriters(*outputs);
        os::unmapBlock(view.value);
        os::closeBlock(block.value);
        return nullptr;
    }
    auto* control =
        new RunControl{block.value, view.value, pipe,
                       peer.value,  outputs,    new TurnContext{pipe, outputs->recording.ring, &outputs->crash}};
    // A static initialiser of the strategy's may end the process itself too.
    watchTheStrategysOwnEnd(*outputs);
    const os::Result<os::ThreadHandle> earlyWatch = os::startThread(watchWhileTheStrategyIsMade, control);
    if (!earlyWatch.ok()) {
        printFailure(
            "cannot start the watch that obeys the platform before the strategy runs; a long static "
            "initialiser of its holds up 'E'",
            earlyWatch.error);
    }
    control->earlyWatch = earlyWatch.value;
    return control;
}

int runControl(RunControl& control) {
    ClientOutputs& outputs = *control.outputs;
    // The strategy's static initialisers have run: the watch is the main thread's from here.
    control.takeOver.store(true, std::memory_order_release);
    if (control.earlyWatch != os::ThreadHandle::invalid) {
        while (!control.earlyWatchDone.load(std::memory_order_acquire)) os::sleepMilliseconds(1);
        os::closeThread(control.earlyWatch);
    }
    if (outputs.crash.ending.load(std::memory_order_acquire) == Ending::byTheStrategy) {
        letTheStrategyEndTheProcess(control.watched(), outputs, false);
    }
    // A crash on any thread, from here on, is reported once the writers run.
    if (const os::Error error = os::watchCrashes(onCrash, &outputs); !error.ok()) {
        printFailure("cannot watch the strategy for crashes; a crash will not be recorded", error);
    }
    // Once more, so that the client's handler runs first at an exit during
    // the match, before the destructors of the strategy's globals.
    watchTheStrategysOwnEnd(outputs);
    // Read here, so that the turn thread never reads the block: the end
    // closes it wherever that thread stands.
    const os::Result<std::uint8_t> letter =
        os::readBlockByte(control.block, control.view, offsetof(ControlBlock, runState));
    control.heldAtStart.store(letter.ok() && letter.value == pauseLetter, std::memory_order_release);
    const os::Result<os::ThreadHandle> turnThread = os::startThread(turnThreadBody, &control);
    if (!turnThread.ok()) {
        printFailure("cannot start the turn thread", turnThread.error);
        outputsAtTheEnd.store(nullptr, std::memory_order_release);  // this return ends the process through exit
        finishWriters(outputs);
        leaveWriters(outputs);
        os::unmapBlock(control.view);
        os::closeBlock(control.block);
        return 1;
    }
    const bool suspended =
        control.heldAtStart.load(std::memory_order_acquire) && holdWhileThePauseStands(control, turnThread.value);
    watchControlBlock(control.watched(turnThread.value), outputs, suspended);
    endAsThePlatformAsked(control);
}

}  // namespace qk
