// The operations the client and the stand-in platform need from the operating
// system. One implementation per system lives beside this header (posix/,
// win32/); the build picks one. Nothing here names a type of either system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/control_block.h"

namespace qk {

// Handles are plain values whose meaning belongs to the layer; a distinct
// type for each kind keeps a thread from being passed where a pipe belongs.
enum class PipeHandle : std::intptr_t { invalid = -1 };
enum class PipeServerHandle : std::intptr_t { invalid = -1 };
enum class PipeConnection : std::intptr_t { invalid = -1 };
enum class ThreadHandle : std::intptr_t { invalid = -1 };
enum class BlockHandle : std::intptr_t { invalid = -1 };
enum class ProcessHandle : std::intptr_t { invalid = -1 };

enum class ReadStatus {
    data,         // count bytes arrived, at least one
    interrupted,  // nothing arrived, but the pipe may still deliver: try again
    closed,       // the peer is gone for good: no read will ever succeed again
    timedOut,     // only from reads with a time limit
};

struct ReadResult {
    ReadStatus status;
    std::size_t count;
};

inline constexpr int waitForever = -1;

// ---- Client side -----------------------------------------------------------

// Opens an existing pipe once, with no wait and no retry; invalid when the
// pipe is missing, busy, refused or its name cannot be used.
PipeHandle platformOpenPipe(std::u16string_view pipeName);
// Synchronous; the message goes out whole or the pipe is broken.
void platformWritePipe(PipeHandle pipe, std::span<const std::byte> message);
// Blocks until at least one byte arrives or the read fails.
ReadResult platformReadPipe(PipeHandle pipe, std::span<std::byte> buffer);

// The body runs at once on a new thread with the default stack.
ThreadHandle platformStartThread(void (*body)());
// Returns once the thread has stopped, wherever it stood.
void platformSuspendThread(ThreadHandle thread);
// The thread goes on exactly where it was suspended.
void platformResumeThread(ThreadHandle thread);
bool platformThreadFinished(ThreadHandle thread);
// Releases the handle; the thread itself is neither waited for nor stopped.
void platformCloseThread(ThreadHandle thread);

// The narrow multibyte form in which control blocks are named; empty when
// some character has no narrow form.
std::optional<std::string> platformNarrowText(std::u16string_view text);
// Creates the named block, or opens it when the platform already made it.
// An empty name gives a block that no other process can open.
BlockHandle platformOpenBlock(std::string_view name);
ControlBlock* platformMapBlock(BlockHandle block);
void platformUnmapBlock(ControlBlock* view);
// The side that created a named block removes its name here.
void platformCloseBlock(BlockHandle block);

void platformSleepMilliseconds(unsigned milliseconds);
// Unbuffered: the bytes reach standard error exactly as given.
void platformWriteStandardError(std::span<const std::byte> bytes);
// The operating system's reason for the last failed call, as one line.
std::string platformLastErrorText();

// ---- Platform side: the stand-in platform and the tests ---------------------

PipeServerHandle platformCreatePipeServer(std::u16string_view pipeName);
// Waits for one client; the server handle stays usable only for closing.
PipeConnection platformAcceptPipe(PipeServerHandle server, int timeoutMilliseconds);
void platformClosePipeServer(PipeServerHandle server);
ReadResult platformReadConnection(PipeConnection connection, std::span<std::byte> buffer, int timeoutMilliseconds);
bool platformWriteConnection(PipeConnection connection, std::span<const std::byte> bytes);
void platformCloseConnection(PipeConnection connection);

// Removes any stale block of this name, then creates it zeroed.
BlockHandle platformCreateFreshBlock(std::string_view name);

// Starts program with the arguments after its own name. Standard error goes
// to errorFile when one is named, otherwise it is inherited.
ProcessHandle platformStartProcess(const std::string& program, std::span<const std::u16string> arguments,
                                   const std::string& errorFile = {});
// The exit status, or nothing if the process is still running after the wait.
std::optional<int> platformWaitProcess(ProcessHandle process, int timeoutMilliseconds);
void platformKillProcess(ProcessHandle process);
unsigned long platformProcessIdOf(ProcessHandle process);
// CPU time the process has used so far, user and system together.
std::int64_t platformProcessCpuNanoseconds(ProcessHandle process);
// The most memory the process has had resident at once.
std::size_t platformProcessPeakMemoryBytes(ProcessHandle process);
void platformCloseProcess(ProcessHandle process);

// The name of a program built beside this one ("qk-client" gets ".exe" where needed).
std::string platformProgramPath(std::string_view programName);
// On an interrupt (Ctrl+C, a termination request) the platform side's pipes
// and blocks are removed and its clients killed before the process ends.
void platformCleanUpOnInterrupt();
std::int64_t platformMonotonicNanoseconds();
unsigned long platformProcessId();
bool platformStandardOutputIsTerminal();

}  // namespace qk
