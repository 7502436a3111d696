// Run control: the second half of the main thread. It opens the control
// block, starts the turn thread and the writer, and obeys the platform's
// letters until the platform asks for the end or the pipe is gone.
//
// Once the turn thread runs, the main thread only reads the block, suspends
// and resumes, looks at the pipe and sleeps: it writes nothing and allocates
// nothing, so neither a full output nor a strategy frozen in the allocator
// can keep it from obeying a letter. The writer, a third thread, writes out
// the strategy's log, the recording and the client's own lines, and may wait
// on them as long as they take.

#include <array>
#include <cstdio>

#include "client/client.h"
#include "client/client_notices.h"
#include "client/client_recording.h"
#include "client/strategy_log.h"
#include "protocol/channel_names.h"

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
    while (!report.writtenOut.load(std::memory_order_acquire) &&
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

// What the writer writes out, and what the other threads tell it.
struct ClientOutputs {
    LogOutput log;
    ClientRecording recording;
    CrashReport crash;
    std::atomic<bool> finishing{false};           // main thread: write out what is left, then end
    std::atomic<std::uint64_t> passes{0};         // the writer's progress, for the main thread to see
    std::atomic<std::int32_t> suspendFailure{0};  // main thread: a suspension the system refused
    std::atomic<std::int32_t> resumeFailure{0};
    bool crashWatchFailureSaid = false;  // the writer's own
    bool suspendFailureSaid = false;
    bool resumeFailureSaid = false;
};

CrashSource crashSourceOf(os::CrashSource source) {
    switch (source) {
        case os::CrashSource::signal: return CrashSource::signal;
        case os::CrashSource::windowsException: return CrashSource::windowsException;
        case os::CrashSource::runtimeSignal: return CrashSource::runtimeSignal;
    }
    return CrashSource::signal;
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

// Everything the turn thread handed over before it crashed, then the crash.
void writeOutCrash(ClientOutputs& outputs) {
    const os::Crash crash = outputs.crash.crash;
    const CrashRecord record{crashSourceOf(crash.source), crash.code,
                             outputs.crash.answering.load(std::memory_order_relaxed), 0};
    writeOutRecording(outputs.recording);
    recordCrash(outputs.recording, record);
    closeClientRecording(outputs.recording);
    writeOutLog(outputs.log);
    sayCrash(record);
    outputs.crash.writtenOut.store(true, std::memory_order_release);
}

void sayOnce(std::atomic<std::int32_t>& failure, bool& said, std::string_view what, std::string_view then) {
    const std::int32_t code = failure.load(std::memory_order_acquire);
    if (code == 0 || said) return;
    said = true;
    sayFileFailure(what, os::Error{code}, then);
}

void writeOutPass(ClientOutputs& outputs) {
    if (outputs.crash.crashed.load(std::memory_order_acquire) &&
        !outputs.crash.writtenOut.load(std::memory_order_relaxed)) {
        writeOutCrash(outputs);
    }
    writeOutRecording(outputs.recording);
    writeOutLog(outputs.log);
    sayOnce(outputs.crash.watchFailure, outputs.crashWatchFailureSaid, "cannot watch the strategy for crashes",
            "a crash will not be recorded");
    sayOnce(outputs.suspendFailure, outputs.suspendFailureSaid, "the system refused to pause the strategy",
            "trying again while 'S' stands");
    sayOnce(outputs.resumeFailure, outputs.resumeFailureSaid, "the system refused to let the strategy go on",
            "trying again while 'R' stands");
}

void writeOutputs(void* argument) {
    auto& outputs = *static_cast<ClientOutputs*>(argument);
    for (;;) {
        const bool finishing = outputs.finishing.load(std::memory_order_acquire);
        writeOutPass(outputs);
        outputs.passes.fetch_add(1, std::memory_order_release);
        if (finishing) break;
        os::sleepMilliseconds(1);
    }
    closeLogOutput(outputs.log);
    closeClientRecording(outputs.recording);
}

// The writer has what is left written out; it may wait on a full output, so
// it is waited for only while it makes progress, and never long.
void letWriterFinish(ClientOutputs& outputs, os::ThreadHandle writer) {
    outputs.finishing.store(true, std::memory_order_release);
    const std::int64_t start = os::monotonicNanoseconds();
    std::int64_t lastProgress = start;
    std::uint64_t passes = outputs.passes.load(std::memory_order_acquire);
    while (!os::threadFinished(writer)) {
        const std::int64_t now = os::monotonicNanoseconds();
        if (const std::uint64_t seen = outputs.passes.load(std::memory_order_acquire); seen != passes) {
            passes = seen;
            lastProgress = now;
        }
        if (now - lastProgress > writerStallNanoseconds || now - start > writerEndBoundNanoseconds) return;
        os::sleepMilliseconds(1);
    }
}

// A failed suspension is not taken as done: it is tried again on the next
// pass while the letter stands, and said once by the writer.
void watchControlBlock(ControlBlock& block, os::PipeHandle pipe, os::ThreadHandle turnThread, ClientOutputs& outputs) {
    bool suspended = false;
    for (;;) {
        // A crash ends the process once the writer has written it out; no
        // letter may hold it up or end the process in its place.
        if (outputs.crash.crashed.load(std::memory_order_acquire)) {
            if (suspended && !os::resumeThread(turnThread)) suspended = false;
            os::sleepMilliseconds(1);
            continue;
        }
        const std::uint8_t runState = readRunState(block);
        if (runState == runStatePause && !suspended) {
            if (const os::Error error = os::suspendThread(turnThread)) {
                outputs.suspendFailure.store(error.code, std::memory_order_release);
            } else {
                suspended = true;
            }
        } else if (runState == runStateResume && suspended) {
            if (const os::Error error = os::resumeThread(turnThread)) {
                outputs.resumeFailure.store(error.code, std::memory_order_release);
            } else {
                suspended = false;
            }
        } else if (runState == runStateEnd) {
            return;
        } else if (os::threadFinished(turnThread)) {
            return;  // the pipe is gone: nobody is left to ask for the end
        } else if (suspended && os::peerHasGone(pipe)) {
            return;  // the platform went away while the turn thread was frozen: no letter will come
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
    const os::Result<ControlBlock*> view = os::mapBlock(block.value);
    if (!view.ok()) {
        printFailure("cannot map the control block \"" + blockName + "\"", view.error);
        os::closeBlock(block.value);
        return 1;
    }
    // Everything the threads share is made here, before either starts, and
    // stays on the heap until the process ends: a thread still running at the
    // end may stand on it after run control has returned.
    auto* outputs = new ClientOutputs{};
    outputs->log = openLogOutput();
    outputs->recording = openClientRecording();
    auto* turnContext = new TurnContext{pipe, outputs->recording.ring, &outputs->crash, {}};
    const os::Result<os::ThreadHandle> writer = os::startThread(writeOutputs, outputs);
    const os::Result<os::ThreadHandle> turnThread =
        writer.ok() ? os::startThread(turnThreadBody, turnContext) : os::Result<os::ThreadHandle>{};
    if (!writer.ok() || !turnThread.ok()) {
        printFailure(writer.ok() ? "cannot start the turn thread" : "cannot start the thread that writes the outputs",
                     writer.ok() ? turnThread.error : writer.error);
        if (writer.ok()) letWriterFinish(*outputs, writer.value);
        os::unmapBlock(view.value);
        os::closeBlock(block.value);
        return 1;
    }

    watchControlBlock(*view.value, pipe, turnThread.value, *outputs);
    // What the strategy logged and the match recorded last, before the end.
    letWriterFinish(*outputs, writer.value);

    os::unmapBlock(view.value);
    os::closeBlock(block.value);
    os::closeThread(turnThread.value);
    // The writer's handle, the outputs and the turn thread's context are left
    // to the end of the process: freeing them could wait on an allocator that
    // a frozen turn thread holds.
    return 0;
}

}  // namespace qk
