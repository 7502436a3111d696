// The writers' passes: each writes out what was handed to it since the last
// pass, every millisecond while there is something, and a crash once, before
// the crashing thread lets the process end.
#include "client/output_writers.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "client/client_notices.h"

namespace qk {
namespace {

CrashRecord crashRecordOf(const CrashReport& report) {
    const os::Crash& crash = report.crash;
    CrashRecord record{crash.source,
                       crash.code,
                       report.answering.load(std::memory_order_relaxed),
                       onTheTurnThread(report) ? CrashedThread::turnThread : CrashedThread::another,
                       crash.address,
                       crash.addressKind,
                       {},
                       {},
                       {}};
    if (crash.detail[0] != '\0') {
        std::snprintf(record.detail.data(), record.detail.size(), "%s", crash.detail);
    } else if (crash.instructionKnown && crash.module[0] != '\0') {
        // What addr2line takes: the module, and the offset in it.
        std::snprintf(record.detail.data(), record.detail.size(), "in %s+0x%llx", crash.module,
                      static_cast<unsigned long long>(crash.moduleOffset));
    } else if (crash.instructionKnown) {
        std::snprintf(record.detail.data(), record.detail.size(), "at instruction 0x%llx, in no module loaded at start",
                      static_cast<unsigned long long>(crash.moduleOffset));
    }
    std::snprintf(record.thrownAt.data(), record.thrownAt.size(), "%s", crash.thrownAt);
    std::snprintf(record.build.data(), record.build.size(), "%s", os::programBuild());
    return record;
}

void sayLine(std::span<const char> line, int length) {
    if (length > 0) {
        os::writeStandardError(std::as_bytes(line.first(std::min<std::size_t>(length, line.size() - 1))));
    }
}

// The threads that crashed after the first, as many as had when the line
// is said: each waits in its crash until the first has ended the process.
void sayLaterCrashes(std::span<char> text, bool outside) {
    const std::uint32_t later = os::laterCrashCount();
    if (later == 0) return;
    std::snprintf(text.data(), text.size(),
                  outside ? "; %u thread%s of the strategy crashed meanwhile" : ", and %u other thread%s crashed",
                  static_cast<unsigned>(later), later == 1 ? "" : "s");
}

void sayCrash(const CrashReport& report) {
    CrashRecord crash = crashRecordOf(report);
    // Nothing of this program crashed: no build to look its offsets up in.
    if (report.crash.sentFromOutside) crash.build = {};
    std::array<char, 448> cause{};
    describeCrash(cause, crash);
    std::array<char, 64> later{};
    sayLaterCrashes(later, report.crash.sentFromOutside);
    std::array<char, 640> line{};
    if (report.crash.sentFromOutside) {
        const long long sender = report.crash.sender;
        sayLine(line, sender != 0 ? std::snprintf(line.data(), line.size(),
                                                  "qk-client: process %lld sent %s from outside; the strategy did "
                                                  "not crash, the client ends by that signal%s\n",
                                                  sender, cause.data(), later.data())
                                  : std::snprintf(line.data(), line.size(),
                                                  "qk-client: another process sent %s; the strategy did not crash, "
                                                  "the client ends by that signal%s\n",
                                                  cause.data(), later.data()));
    } else if (crash.thread == CrashedThread::turnThread) {
        sayLine(line, std::snprintf(line.data(), line.size(), "qk-client: the strategy crashed on state %d: %s%s\n",
                                    static_cast<int>(crash.counter), cause.data(), later.data()));
    } else {
        sayLine(line, std::snprintf(line.data(), line.size(),
                                    "qk-client: the strategy crashed on another thread than the turn thread, "
                                    "which was answering state %d: %s%s\n",
                                    static_cast<int>(crash.counter), cause.data(), later.data()));
    }
}

// A crash is written out once by each writer, then told to the crashing
// thread. Loaded as wakeWriter needs, for a writer about to sleep.
bool crashToWriteOut(const CrashReport& report, const std::atomic<bool>& writtenOut) {
    return report.crashed.load(std::memory_order_seq_cst) && !writtenOut.load(std::memory_order_relaxed);
}

// How long a writer that keeps finding nothing sleeps at most between
// passes, before it sleeps until woken. Far less than its ring holds of the
// fastest match (the log's two seconds of lines, the recording's 25 ms of
// states that all differ), so that a burst after a quiet spell loses nothing
// to the writer's sleep when the system gave it nothing to be woken by.
constexpr unsigned idleSleepMostMilliseconds = 8;

// Each writer's loop: a pass every millisecond while it finds something to
// write, twice as long a sleep after each pass that found nothing, and once
// the sleep is at its longest, a sleep until it is woken: an idle writer
// costs nothing, and a thread that hands it work at full speed never finds
// it asleep. A last pass at the end.
void passWhileThereIsWork(ClientOutputs& outputs, WriterState& writer, WriterWake& wake, bool (*pass)(ClientOutputs&),
                          bool (*workWaiting)(const ClientOutputs&)) {
    writer.begun.store(true, std::memory_order_release);
    unsigned sleep = 1;
    for (;;) {
        const bool finishing = outputs.finishing.load(std::memory_order_acquire);
        // Seen writing before the hold is looked at, as holdWrites sets the
        // hold before it looks: one of the two sees the other.
        writer.writing.store(true, std::memory_order_seq_cst);
        const bool held = outputs.writesHeld.load(std::memory_order_seq_cst);
        const bool wrote = !held && pass(outputs);
        writer.writing.store(false, std::memory_order_seq_cst);
        writer.passes.fetch_add(1, std::memory_order_release);
        if (finishing) return;
        if (held) {
            os::sleepMilliseconds(1);
            continue;
        }
        if (wrote) {
            sleep = 1;
        } else if (sleep < idleSleepMostMilliseconds || wake.handle == os::WakeHandle::invalid) {
            sleep = std::min(sleep * 2, idleSleepMostMilliseconds);
        } else {
            sleepUnlessWorkWaits(
                wake, [&] { return outputs.finishing.load(std::memory_order_seq_cst) || workWaiting(outputs); });
            sleep = 1;
            continue;  // what woke it is written out at once
        }
        os::sleepMilliseconds(sleep);
    }
}

// What a writer must not sleep through, looked at as wakeWriter needs;
// `finishing` is looked at besides.
bool recordingWorkWaiting(const ClientOutputs& outputs) {
    return crashToWriteOut(outputs.crash, outputs.crash.recordingWrittenOut) || recordingWaiting(outputs.recording);
}

bool failureUnsaid(const std::atomic<std::int32_t>& failure, bool said) {
    return !said && failure.load(std::memory_order_seq_cst) != 0;
}

bool logWorkWaiting(const ClientOutputs& outputs) {
    return crashToWriteOut(outputs.crash, outputs.crash.logWrittenOut) || linesWaiting() ||
           failureUnsaid(outputs.crash.stackRoomFailure, outputs.stackRoomFailureSaid) ||
           failureUnsaid(outputs.suspendFailure, outputs.suspendFailureSaid) ||
           failureUnsaid(outputs.resumeFailure, outputs.resumeFailureSaid) ||
           failureUnsaid(outputs.blockFailure, outputs.blockFailureSaid);
}

bool recordingPass(ClientOutputs& outputs) {
    CrashReport& crash = outputs.crash;
    if (crashToWriteOut(crash, crash.recordingWrittenOut)) {
        // Everything handed over before the crash, then the crash: a signal
        // sent from outside is none of the strategy's, and is not recorded.
        writeOutRecording(outputs.recording);
        if (!crash.crash.sentFromOutside) {
            // Only a turn thread stopped in its crash holds its turn still.
            const bool turnStandsStill = onTheTurnThread(crash);
            recordCrash(outputs.recording, turnStandsStill ? crash.handOver : nullptr,
                        turnStandsStill ? crash.answered : nullptr, crashRecordOf(crash));
        }
        closeClientRecording(outputs.recording);
        crash.recordingWrittenOut.store(true, std::memory_order_release);
    }
    return writeOutRecording(outputs.recording);
}

void writeRecording(void* argument) {
    auto& outputs = *static_cast<ClientOutputs*>(argument);
    passWhileThereIsWork(outputs, outputs.recordingWriter, outputs.recording.ring->writerWake, recordingPass,
                         recordingWorkWaiting);
    // The platform's side sees the strategy's status; the client, which
    // does not, says what it saw: the strategy ended the process itself.
    if (outputs.crash.ending.load(std::memory_order_acquire) == Ending::byTheStrategy) {
        recordClientEnd(outputs.recording, {ClientEndWay::byItsStrategy, CrashSource{},
                                            outputs.strategyEnd.load(std::memory_order_acquire),
                                            outputs.crash.answering.load(std::memory_order_relaxed)});
    }
    closeClientRecording(outputs.recording);
    outputs.recordingWriter.done.store(true, std::memory_order_release);
}

void sayOnce(std::atomic<std::int32_t>& failure, bool& said, std::string_view what, std::string_view then) {
    const std::int32_t code = failure.load(std::memory_order_acquire);
    if (code == 0 || said) return;
    said = true;
    sayFileFailure(what, {}, os::Error{code}, then);
}

// Why 'S' has not paused the strategy, in the words its cause calls for.
void sayPauseNotTaken(ClientOutputs& outputs) {
    const std::int32_t code = outputs.suspendFailure.load(std::memory_order_acquire);
    if (code == 0 || outputs.suspendFailureSaid) return;
    outputs.suspendFailureSaid = true;
    // A crash decided the end: the pause it kept out is no news.
    if (outputs.crash.ending.load(std::memory_order_acquire) == Ending::crash) return;
    if (code == os::suspensionHeldOffCode) {
        sayFileFailure("cannot pause the strategy yet", {}, os::Error{code},
                       "it pauses once decideCommand returns; trying again while 'S' stands");
    } else if (code == os::notStoppedYetCode) {
        sayFileFailure("the strategy has not paused a second after 'S'", {}, os::Error{code},
                       "trying again while 'S' stands");
    } else {
        sayFileFailure("cannot pause the strategy", {}, os::Error{code}, "trying again while 'S' stands");
    }
}

bool logPass(ClientOutputs& outputs) {
    CrashReport& crash = outputs.crash;
    if (crashToWriteOut(crash, crash.logWrittenOut)) {
        writeOutEveryLine(outputs.log);
        sayCrash(crash);
        crash.logWrittenOut.store(true, std::memory_order_release);
    }
    const bool wrote = writeOutLog(outputs.log);
    sayOnce(crash.stackRoomFailure, outputs.stackRoomFailureSaid,
            "cannot keep room for a stack overflow of the strategy", "a stack overflow will not be recorded");
    sayPauseNotTaken(outputs);
    sayOnce(outputs.resumeFailure, outputs.resumeFailureSaid, "the system refused to let the strategy go on",
            "trying again while 'R' stands");
    sayOnce(outputs.blockFailure, outputs.blockFailureSaid, "the control block no longer serves",
            "ending as when the platform goes away");
    return wrote;
}

void writeLog(void* argument) {
    auto& outputs = *static_cast<ClientOutputs*>(argument);
    passWhileThereIsWork(outputs, outputs.logWriter, logWriterWake(), logPass, logWorkWaiting);
    closeLogOutput(outputs.log);
    outputs.logWriter.done.store(true, std::memory_order_release);
}

bool startWriter(WriterState& writer, void (*body)(void*), ClientOutputs& outputs) {
    const os::Result<os::ThreadHandle> thread = os::startThread(body, &outputs);
    if (!thread.ok()) {
        const std::string line =
            "qk-client: cannot start a thread that writes the outputs: " + os::errorText(thread.error) + "\n";
        os::writeStandardError(std::as_bytes(std::span{line}));
        return false;
    }
    writer.thread = thread.value;
    return true;
}

// How long the end waits for a writer: as long as it keeps making progress,
// up to the first bound, and no longer than the second. A writer the system
// has not yet run is no stalled one: on a busy machine a thread just started
// may wait longer than the first bound for its first turn on a core, and
// what it is to say (why the client ends) would be lost.
constexpr std::int64_t writerStallNanoseconds = 200'000'000;
constexpr std::int64_t writerEndBoundNanoseconds = 2'000'000'000;

}  // namespace

bool startWriters(ClientOutputs& outputs) {
    // Without a recording there is nothing for its writer to write, the crash included.
    if (outputs.recording.ring == nullptr) outputs.crash.recordingWrittenOut.store(true);
    return startWriter(outputs.logWriter, writeLog, outputs) &&
           (outputs.recording.ring == nullptr || startWriter(outputs.recordingWriter, writeRecording, outputs));
}

void wakeWriters(ClientOutputs& outputs) {
    wakeWriter(logWriterWake());
    if (outputs.recording.ring != nullptr) wakeWriter(outputs.recording.ring->writerWake);
}

void finishWriters(ClientOutputs& outputs) {
    outputs.finishing.store(true, std::memory_order_seq_cst);  // for wakeWriters
    wakeWriters(outputs);
    const std::int64_t start = os::monotonicNanoseconds();
    for (WriterState* writer : {&outputs.recordingWriter, &outputs.logWriter}) {
        if (writer->thread == os::ThreadHandle::invalid) continue;
        std::int64_t lastProgress = os::monotonicNanoseconds();
        std::uint64_t passes = writer->passes.load(std::memory_order_acquire);
        bool begun = writer->begun.load(std::memory_order_acquire);
        while (!writer->done.load(std::memory_order_acquire)) {
            const std::int64_t now = os::monotonicNanoseconds();
            if (const std::uint64_t seen = writer->passes.load(std::memory_order_acquire); seen != passes) {
                passes = seen;
                lastProgress = now;
            }
            if (!begun && writer->begun.load(std::memory_order_acquire)) {
                begun = true;
                lastProgress = now;
            }
            const bool stalled = begun && now - lastProgress > writerStallNanoseconds;
            if (stalled || now - start > writerEndBoundNanoseconds) break;
            os::sleepMilliseconds(1);
        }
    }
}

void holdWrites(ClientOutputs& outputs, std::int64_t start, std::int64_t boundNanoseconds) {
    outputs.writesHeld.store(true, std::memory_order_seq_cst);
    for (const WriterState* writer : {&outputs.recordingWriter, &outputs.logWriter}) {
        while (writer->writing.load(std::memory_order_seq_cst) &&
               os::monotonicNanoseconds() - start < boundNanoseconds) {
            os::sleepMilliseconds(1);
        }
    }
}

void releaseWrites(ClientOutputs& outputs) {
    outputs.writesHeld.store(false, std::memory_order_seq_cst);
    wakeWriters(outputs);
}

void leaveWriters(ClientOutputs& outputs) {
    for (WriterState* writer : {&outputs.recordingWriter, &outputs.logWriter}) os::closeThread(writer->thread);
}

}  // namespace qk
