// The client's writers: two threads of their own that write out what the
// other threads hand them (the strategy's log and the client's own lines on
// one, the recording on the other), so that no output, however slow or
// full, holds up the turn thread or the watch of the control block. They
// may wait on their outputs as long as these take.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/client.h"
#include "client/client_recording.h"
#include "client/strategy_log.h"

namespace qk {

// A writer's progress, for the main thread to see at the end, on a cache
// line of its own: the writer counts every pass.
struct WriterState {
    alignas(cacheLineBytes) std::atomic<std::uint64_t> passes{0};
    os::ThreadHandle thread = os::ThreadHandle::invalid;
    std::atomic<bool> begun{false};    // the writer runs: its first pass is under way
    std::atomic<bool> done{false};     // its last pass made and its output closed
    std::atomic<bool> writing{false};  // in a pass that may write, unless the writes are held
};

// What the writers write out, and what the other threads tell them. The
// recording has a writer of its own, so that a standard error nobody reads,
// where the log and the client's lines go, never holds up the recording.
struct ClientOutputs {
    LogOutput log;
    ClientRecording recording;
    CrashReport crash;
    std::atomic<bool> finishing{false};  // main thread: write out what is left, then end
    // A crash that was written out is about to end the process: no pass may
    // write from here, or the end could cut a write, and a line, in two.
    std::atomic<bool> writesHeld{false};
    WriterState logWriter;
    WriterState recordingWriter;
    std::atomic<std::int32_t> suspendFailure{0};  // main thread: why a pause was not taken, the first time
    std::atomic<std::int32_t> resumeFailure{0};
    std::atomic<std::int32_t> blockFailure{0};  // main thread: the block no longer serves
    // Set by the thread on which the strategy ended the process itself:
    // which thread (the first to exit, before it decides the end), and how
    // (a StrategyEnd, once that decided the end).
    std::atomic<std::uint32_t> strategyEnd{0};
    std::atomic<os::ThreadId> strategyEndThread{0};
    bool stackRoomFailureSaid = false;  // the log writer's own
    bool suspendFailureSaid = false;
    bool resumeFailureSaid = false;
    bool blockFailureSaid = false;
};

// Wakes each writer that sleeps, to see a flag set for it: a crash, a
// failure to say, the end.
// Frozen: safe, and in a crash handler.
void wakeWriters(ClientOutputs& outputs);

// Starts a writer for each output there is. False when the system refused a
// thread: what started is then left to finishWriters and leaveWriters.
bool startWriters(ClientOutputs& outputs);

// The end: the writers write out what is left and close their outputs. Each
// is waited for only while it makes progress, and never long, since it may
// wait on a full output.
// Frozen: safe.
void finishWriters(ClientOutputs& outputs);

// Holds the writers' writes, and waits until no pass stands in one, up to
// `boundNanoseconds` after `start` (a write to an output nobody reads may
// never return): what a crash wrote out stays whole as the process ends.
// Frozen: safe, and in a crash handler.
void holdWrites(ClientOutputs& outputs, std::int64_t start, std::int64_t boundNanoseconds);

// Lets the writers write again, once a crash did not end the process.
// Frozen: safe.
void releaseWrites(ClientOutputs& outputs);

// After finishWriters, when the process goes on (the turn thread never
// started): their handles are given back; a writer still waiting on its
// output ends by itself.
void leaveWriters(ClientOutputs& outputs);

}  // namespace qk
