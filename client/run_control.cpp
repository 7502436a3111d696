// Run control: the second half of the main thread. It opens the control
// block, starts the turn thread and the writers, and obeys the platform's
// letters until the platform asks for the end or can ask for nothing more,
// then ends the process.
//
// Once the turn thread runs, the main thread only reads the block, suspends
// and resumes, looks at the pipe and sleeps: it writes nothing and allocates
// nothing, so neither a full output nor a strategy frozen in the allocator
// can keep it from obeying a letter. The writers, threads of their own, write
// out the strategy's log and the client's own lines, and the recording, and
// may wait on them as long as they take.

#include <array>
#include <cstdio>

#include "client/client.h"
#include "client/client_notices.h"
#include "client/client_recording.h"
#include "client/strategy_log.h"
#include "protocol/channel_names.h"
#include "protocol/control_block.h"

namespace qk {
namespace {

// How long a crashing turn thread waits for the writer to write out what it
// handed over, before the crash goes on all the same.
constexpr std::int64_t crashWriteOutBoundNanoseconds = 2'000'000'000;
// How long the end waits for the writer: as long as it keeps making
// progress, up to the first bound, and no longer than the second.
constexpr std::int64_t writerStallNanoseconds = 200'000'000;
constexpr std::int64_t writerEndBoundNanoseconds = 2'000'000'000;

void printFailure(std::string_view what, os::Error reason = {}) {
    std::string line = "qk-client: ";
    line += what;
    if (reason) line += ": " + os::errorText(reason);
    line += '\n';
    os::writeStandardError(std::as_bytes(std::span{line}));
}

// On the turn thread, inside the crash: only atomics and sleeping.
void onTurnThreadCrash(os::Crash crash, void* context) {
    CrashReport& report = *static_cast<CrashReport*>(context);
    report.crash = crash;
    report.crashed.store(true, std::memory_order_release);
    const std::int64_t start = os::monotonicNanoseconds();
    while (!(report.recordingWrittenOut.load(std::memory_order_acquire) &&
             report.logWrittenOut.load(std::memory_order_acquire)) &&
           os::monotonicNanoseconds() - start < crashWriteOutBoundNanoseconds) {
        os::sleepMilliseconds(1);
    }
}

void turnThreadBody(void* argument) {
    auto& context = *static_cast<TurnContext*>(argument);
    if (const os::Error error = os::watchCrashesOfThisThread(onTurnThreadCrash, context.crash, context.spareStack)) {
        context.crash->watchFailure.store(error.code, std::memory_order_release);
    }
    runTurnLoop(context);
}

// A writer's progress, for the main thread to see at the end.
struct WriterState {
    os::ThreadHandle thread = os::ThreadHandle::invalid;
    std::atomic<std::uint64_t> passes{0};
    std::atomic<bool> done{false};  // its last pass made and its output closed
};

// What the writers write out, and what the other threads tell them. The
// recording has a writer of its own, so that a standard error nobody reads,
// where the log and the client's lines go, never holds up the recording.
struct ClientOutputs {
    LogOutput log;
    ClientRecording recording;
    CrashReport crash;
    std::atomic<bool> finishing{false};  // main thread: write out what is left, then end
    WriterState logWriter;
    WriterState recordingWriter;
    std::atomic<std::int32_t> suspendFailure{0};  // main thread: a suspension the system refused
    std::atomic<std::int32_t> resumeFailure{0};
    std::atomic<std::int32_t> blockFailure{0};  // main thread: the block no longer serves
    bool crashWatchFailureSaid = false;         // the log writer's own
    bool suspendFailureSaid = false;
    bool resumeFailureSaid = false;
    bool blockFailureSaid = false;
};

CrashSource crashSourceOf(os::CrashSource source) {
    switch (source) {
        case os::CrashSource::signal: return CrashSource::signal;
        case os::CrashSource::windowsException: return CrashSource::windowsException;
        case os::CrashSource::runtimeSignal: return CrashSource::runtimeSignal;
    }
    return CrashSource::signal;
}

CrashRecord crashRecordOf(const CrashReport& report) {
    return {crashSourceOf(report.crash.source), report.crash.code, report.answering.load(std::memory_order_relaxed), 0};
}

void sayCrash(const CrashRecord& crash) {
    std::array<char, 96> cause{};
    describeCrash(cause, crash.source, crash.code);
    std::array<char, 192> line{};
    const int length = std::snprintf(line.data(), line.size(), "qk-client: the strategy crashed on state %d: %s\n",
                                     static_cast<int>(crash.counter), cause.data());
    if (length > 0) {
        os::writeStandardError(std::as_bytes(std::span{line}.first(std::min<std::size_t>(length, line.size() - 1))));
    }
}

// A crash is written out once by each writer, then told to the crashing thread.
bool crashToWriteOut(const CrashReport& report, const std::atomic<bool>& writtenOut) {
    return report.crashed.load(std::memory_order_acquire) && !writtenOut.load(std::memory_order_relaxed);
}

// Each writer's loop: a pass every millisecond, and a last one at the end.
void passEveryMillisecond(ClientOutputs& outputs, WriterState& writer, void (*pass)(ClientOutputs&)) {
    for (;;) {
        const bool finishing = outputs.finishing.load(std::memory_order_acquire);
        pass(outputs);
        writer.passes.fetch_add(1, std::memory_order_release);
        if (finishing) return;
        os::sleepMilliseconds(1);
    }
}

void recordingPass(ClientOutputs& outputs) {
    CrashReport& crash = outputs.crash;
    if (crashToWriteOut(crash, crash.recordingWrittenOut)) {
        // Everything the turn thread handed over before it crashed, then the crash.
        writeOutRecording(outputs.recording);
        if (crash.answered != nullptr && crash.handOver != nullptr) {
            recordCrash(outputs.recording, *crash.handOver, *crash.answered, crashRecordOf(crash));
        }
        closeClientRecording(outputs.recording);
        crash.recordingWrittenOut.store(true, std::memory_order_release);
    }
    writeOutRecording(outputs.recording);
}

void writeRecording(void* argument) {
    auto& outputs = *static_cast<ClientOutputs*>(argument);
    passEveryMillisecond(outputs, outputs.recordingWriter, recordingPass);
    closeClientRecording(outputs.recording);
    outputs.recordingWriter.done.store(true, std::memory_order_release);
}

void sayOnce(std::atomic<std::int32_t>& failure, bool& said, std::string_view what, std::string_view then) {
    const std::int32_t code = failure.load(std::memory_order_acquire);
    if (code == 0 || said) return;
    said = true;
    sayFileFailure(what, {}, os::Error{code}, then);
}

void logPass(ClientOutputs& outputs) {
    CrashReport& crash = outputs.crash;
    if (crashToWriteOut(crash, crash.logWrittenOut)) {
        writeOutEveryLine(outputs.log);
        sayCrash(crashRecordOf(crash));
        crash.logWrittenOut.store(true, std::memory_order_release);
    }
    writeOutLog(outputs.log);
    sayOnce(crash.watchFailure, outputs.crashWatchFailureSaid, "cannot watch the strategy for crashes",
            "a crash will not be recorded");
    sayOnce(outputs.suspendFailure, outputs.suspendFailureSaid, "the system refused to pause the strategy",
            "trying again while 'S' stands");
    sayOnce(outputs.resumeFailure, outputs.resumeFailureSaid, "the system refused to let the strategy go on",
            "trying again while 'R' stands");
    sayOnce(outputs.blockFailure, outputs.blockFailureSaid, "the control block no longer serves",
            "ending as when the platform goes away");
}

void writeLog(void* argument) {
    auto& outputs = *static_cast<ClientOutputs*>(argument);
    passEveryMillisecond(outputs, outputs.logWriter, logPass);
    closeLogOutput(outputs.log);
    outputs.logWriter.done.store(true, std::memory_order_release);
}

bool startWriter(WriterState& writer, void (*body)(void*), ClientOutputs& outputs) {
    const os::Result<os::ThreadHandle> thread = os::startThread(body, &outputs);
    if (!thread.ok()) {
        printFailure("cannot start a thread that writes the outputs", thread.error);
        return false;
    }
    writer.thread = thread.value;
    return true;
}

// The writers have what is left written out. They may wait on a full
// output, so each is waited for only while it makes progress, and never long.
void letWritersFinish(ClientOutputs& outputs) {
    outputs.finishing.store(true, std::memory_order_release);
    const std::int64_t start = os::monotonicNanoseconds();
    for (WriterState* writer : {&outputs.recordingWriter, &outputs.logWriter}) {
        if (writer->thread == os::ThreadHandle::invalid) continue;
        std::int64_t lastProgress = os::monotonicNanoseconds();
        std::uint64_t passes = writer->passes.load(std::memory_order_acquire);
        while (!writer->done.load(std::memory_order_acquire)) {
            const std::int64_t now = os::monotonicNanoseconds();
            if (const std::uint64_t seen = writer->passes.load(std::memory_order_acquire); seen != passes) {
                passes = seen;
                lastProgress = now;
            }
            if (now - lastProgress > writerStallNanoseconds || now - start > writerEndBoundNanoseconds) break;
            os::sleepMilliseconds(1);
        }
    }
}

// When the turn thread could not start: a writer that has ended is joined,
// one still waiting on an output is left to end by itself.
void letWritersGo(ClientOutputs& outputs) {
    for (WriterState* writer : {&outputs.recordingWriter, &outputs.logWriter}) os::closeThread(writer->thread);
}

// What the watch reads and looks at, all of it made before the turn thread starts.
struct Watched {
    os::BlockHandle block;
    const void* view;
    os::PipeHandle pipe;
    os::PeerHandle peer;  // the platform's process, where the pipe alone cannot tell
    os::ThreadHandle turnThread;
};

// Returns when the platform asks for the end or can no longer ask for
// anything: the pipe or the block gone. A failed suspension is not taken as
// done: it is tried again on the next pass while the letter stands, and said
// once by the log's writer.
void watchControlBlock(const Watched& watched, ClientOutputs& outputs) {
    bool suspended = false;
    for (;;) {
        // A crash ends the process once the writers have written it out; no
        // letter may hold it up or end the process in its place.
        if (outputs.crash.crashed.load(std::memory_order_acquire)) {
            if (suspended && os::resumeThread(watched.turnThread).ok()) suspended = false;
            os::sleepMilliseconds(1);
            continue;
        }
        const os::Result<std::uint8_t> letter =
            os::readBlockByte(watched.block, watched.view, offsetof(ControlBlock, runState));
        if (!letter.ok()) {
            outputs.blockFailure.store(letter.error.code, std::memory_order_release);
            return;  // no letter can reach this block any more
        }
        if (letter.value == pauseLetter && !suspended) {
            if (const os::Error error = os::suspendThread(watched.turnThread)) {
                outputs.suspendFailure.store(error.code, std::memory_order_release);
            } else {
                suspended = true;
            }
        } else if (letter.value == resumeLetter && suspended) {
            if (const os::Error error = os::resumeThread(watched.turnThread)) {
                outputs.resumeFailure.store(error.code, std::memory_order_release);
            } else {
                suspended = false;
            }
        } else if (letter.value == endLetter) {
            return;
        } else if (os::threadFinished(watched.turnThread) || os::peerHasGone(watched.pipe, watched.peer)) {
            // The platform went away, wherever the turn thread stands: frozen,
            // in a read, or in a strategy that never returns. No letter will come.
            return;
        }
        os::sleepMilliseconds(1);
    }
}

}  // namespace

int runControl(std::u16string_view launchArgument, os::PipeHandle pipe) {
    const os::Result<std::string> narrowArgument = os::narrowText(launchArgument);
    if (!narrowArgument.ok()) {
        printFailure("the launch argument has characters with no narrow form, so the control block cannot be named");
        return 1;
    }
    const std::string blockName{blockNameFor(narrowArgument.value)};
    const os::Result<os::BlockHandle> block = os::openBlock(blockName);
    if (!block.ok()) {
        printFailure("cannot create or open the control block \"" + blockName + "\"", block.error);
        return 1;
    }
    static_assert(sizeof(ControlBlock) == os::blockBytes, "the control block is the system's block, whole");
    const os::Result<void*> view = os::mapBlock(block.value);
    if (!view.ok()) {
        printFailure("cannot map the control block \"" + blockName + "\"", view.error);
        os::closeBlock(block.value);
        return 1;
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
    // Without a recording there is nothing for its writer to write, the crash included.
    if (outputs->recording.ring == nullptr) outputs->crash.recordingWrittenOut.store(true);
    auto* turnContext = new TurnContext{pipe, outputs->recording.ring, &outputs->crash, {}};
    bool started =
        startWriter(outputs->logWriter, writeLog, *outputs) &&
        (outputs->recording.ring == nullptr || startWriter(outputs->recordingWriter, writeRecording, *outputs));
    os::Result<os::ThreadHandle> turnThread{os::ThreadHandle::invalid, {}};
    if (started) {
        turnThread = os::startThread(turnThreadBody, turnContext);
        if (!turnThread.ok()) printFailure("cannot start the turn thread", turnThread.error);
        started = turnThread.ok();
    }
    if (!started) {
        letWritersFinish(*outputs);
        letWritersGo(*outputs);
        os::unmapBlock(view.value);
        os::closeBlock(block.value);
        return 1;
    }

    watchControlBlock({block.value, view.value, pipe, peer.value, turnThread.value}, *outputs);
    // What the strategy logged and the match recorded last, before the end.
    letWritersFinish(*outputs);
    os::unmapBlock(view.value);
    os::closeBlock(block.value);
    // The turn thread may stand anywhere: frozen in the allocator or an
    // initialiser, or still running with the strategy's globals, and so may
    // threads the strategy started. The end touches none of it (not even the
    // heap, to free a thread that has finished), and no destructor runs.
    os::endProcess(0);
}

}  // namespace qk
