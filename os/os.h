// The operating-system layer: what the client needs from the system it runs
// on. One implementation per system lives beside this header (posix/,
// win32/); the build picks one. Nothing here names a type of either system.
//
// What only the match platform's side needs (serving pipes, fresh blocks,
// child processes) is declared in os/platform_side.h and built into a library
// of its own, which the shipped client does not link.
//
// Every call that can fail returns its error with its result: the code is
// captured inside the call, where it failed, and never read later from a
// global that another call may have changed.
//
// Thread safety: the turn thread may be frozen by suspendThread at any
// instruction, inside any call of this layer, the allocator's included, or
// inside a static initialiser of the strategy's. The calls safe while
// another thread is frozen take no lock that the frozen thread could hold
// (no heap, no C runtime stream, not the process heap on Windows) and
// initialise no static: a guarded static takes a lock too, and a turn thread
// frozen inside an initialiser would hold up a call that met it. What they
// need is prepared before the turn thread starts, or kept in atomics that
// need no initialiser. The main thread may make them then; the others are
// for before the turn thread starts, or for a thread that may wait (the
// client's writer). A call safe in a crash handler takes no lock either,
// since the crashing thread may hold any.
//
// Every function's contract ends in two lines of one form, in the comment
// just above it (tests/check_contracts.sh holds every declaration here to
// them):
//   "Errors: " what failures it returns, or "none".
//   "Frozen: safe." (or "Frozen: safe, and in a crash handler.") when it may
//   be called while another thread of the process is frozen anywhere, or
//   "Frozen: not safe: " and why.
// os_test's table of calls made while a frozen thread holds each such lock
// follows the "Frozen: safe" lines (here, os/cxx_crash.h and the client's
// headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/crash_source.h"

namespace qk::os {

// Handles are plain values whose meaning belongs to the layer; a distinct
// type for each kind keeps a thread from being passed where a pipe belongs.
enum class PipeHandle : std::intptr_t { invalid = -1 };
enum class ThreadHandle : std::intptr_t { invalid = -1 };
enum class BlockHandle : std::intptr_t { invalid = -1 };
enum class FileHandle : std::intptr_t { invalid = -1 };
enum class PeerHandle : std::intptr_t { invalid = -1 };
enum class WakeHandle : std::intptr_t { invalid = -1 };

// The system's own number for what went wrong: errno on POSIX, GetLastError()
// on Windows. Zero means success.
struct [[nodiscard]] Error {
    std::int32_t code = 0;
    bool ok() const { return code == 0; }
};

// The layer's own error, for what the system would allow but this program
// must not do: write to a file that is not a regular one (a pipe, a device,
// a folder), which could block the writer or swallow what it writes.
inline constexpr std::int32_t notARegularFileCode = -2;

// And for a control block that no longer serves: shrunk below its size, or
// its name taken by another object, so that no letter can reach it.
inline constexpr std::int32_t blockGoneCode = -3;

// And for a file written for the user whose path another user could turn
// elsewhere: a symbolic link in a folder that others may write (they may have
// planted it, or may change it between a look and the write), or, in such a
// folder, a file that is not this user's alone (another user's, or linked
// under a second name, which may be anywhere).
inline constexpr std::int32_t linkInSharedFolderCode = -4;
inline constexpr std::int32_t notThisUsersFileCode = -5;

// And for a channel's name held by something this user must neither use nor
// remove: another user's object, or one of another kind (a FIFO, a link, a
// file where a folder belongs). What it is, and whose, is
// takenChannelPlaceInWords's to say (platform_side.h).
inline constexpr std::int32_t channelNameTakenCode = -6;

// And for a suspension that has not taken hold (suspendThread): asked, the
// thread had not stopped by the end of the wait; it holds the signal that
// stops it blocked (POSIX), so it stops once it lets the signal in; or it
// has ended without its body returning, so there is nothing to stop.
inline constexpr std::int32_t notStoppedYetCode = -7;
inline constexpr std::int32_t suspensionHeldOffCode = -8;
inline constexpr std::int32_t threadGoneCode = -9;

// A value and the error of the call that produced it. The value is the kind's
// invalid one (or empty) whenever error is set.
template <typename Value>
struct [[nodiscard]] Result {
    Value value;
    Error error;
    bool ok() const { return error.ok(); }
};

enum class ReadStatus {
    data,         // count bytes arrived, at least one
    interrupted,  // nothing arrived, but the pipe may still deliver: try again
    closed,       // the peer is gone for good: no read will ever succeed again
    timedOut,     // only from reads with a deadline
};

struct [[nodiscard]] ReadResult {
    ReadStatus status;
    std::size_t count;
    Error error;  // set with closed, and with interrupted when the system said why
};

// ---- Pipes ------------------------------------------------------------------

// Where every pipe's name begins, as Windows names them; this layer takes the
// same names on every system.
inline constexpr std::u16string_view pipeNamespace = u"\\\\.\\pipe\\";

// Opens an existing pipe once, with no wait and no retry.
// Errors: the pipe is missing, busy or refused, or its name cannot be used
// (outside the pipe namespace, no valid text, too long for the system).
// Frozen: not safe: it allocates.
Result<PipeHandle> openPipe(std::u16string_view pipeName);

// Writes the whole message, synchronously. Called by the turn thread; never
// while another thread writes the same pipe.
// Errors: the pipe is broken, or it took none of the message; how much of
// the message went out is unknown.
// Frozen: not safe: it is the turn thread's own, and may block.
Error writePipe(PipeHandle pipe, std::span<const std::byte> message);

// Blocks until at least one byte arrives or the read fails; never returns
// timedOut. A closed result is final: the peer has gone, or the system
// failed in a way no retry mends. Called by the turn thread.
// Errors: in the result's error, with closed (why the pipe is done) and with
// interrupted when the system said why.
// Frozen: not safe: it is the turn thread's own, and blocks.
ReadResult readPipe(PipeHandle pipe, std::span<std::byte> buffer);

// Takes hold of what tells later that the process serving the pipe has
// ended, for peerHasGone. On Windows that is the server's process: a
// synchronous pipe takes one call at a time, so while the turn thread stands
// (or is frozen) inside a read, the pipe itself cannot be asked. On Linux
// it is the process that made the socket's listening end: a process the
// platform started may still hold the platform's end once the platform has
// gone. Elsewhere on POSIX it is PeerHandle::invalid with no error.
// Called before the turn thread starts.
// Errors: the system would not name or open the serving process; peerHasGone
// then looks at the pipe alone.
// Frozen: not safe: not held to it, as it is made before the turn thread
// starts; Windows' OpenProcess is not known to take no lock.
Result<PeerHandle> watchPeer(PipeHandle pipe);

// Whether the peer is known to have gone, looked at without reading or
// writing: its end of the pipe is closed, or its process (from watchPeer)
// has ended. Without a peer handle, false on Windows whenever another thread
// stands inside a call on the pipe.
// Errors: none; a look the system refuses reads as not gone.
// Frozen: safe.
bool peerHasGone(PipeHandle pipe, PeerHandle peer);

// ---- The turn thread ----------------------------------------------------------

// Starts body(context) at once on a new thread with the default stack.
// Errors: the system refused a thread, or what suspending it needs;
// nothing was started.
// Frozen: not safe: the thread's record comes from the heap, and its stack
// from the thread library, which takes its locks.
Result<ThreadHandle> startThread(void (*body)(void* context), void* context);

// Stops the thread wherever it stands (inside a system call too), and
// returns once it has stopped, or after waiting at most waitMilliseconds
// with an error that says why it has not. A thread that has finished is
// left alone. On POSIX a suspension is a signal, which the thread may hold
// blocked, or the system may hold for a while: one that has not taken hold
// stays asked, and takes hold as soon as the thread lets it in, unless
// resumeThread withdraws it first; a later call asks nothing more of the
// thread, and says whether it has stopped by then. Windows stops a thread
// at once, whatever it does.
// Errors: notStoppedYetCode, suspensionHeldOffCode (the suspension stays
// asked); threadGoneCode; the system refused (nothing stays asked, and the
// thread may still run).
// Frozen: safe: it is how the thread gets frozen.
Error suspendThread(ThreadHandle thread, unsigned waitMilliseconds);

// Undoes one suspension that happened, or withdraws one still asked: the
// thread goes on exactly where it stood, and a signal still on its way
// stops nothing. A thread neither suspended nor asked is left alone.
// Errors: the system refused; the thread stays frozen, and a later call
// tries again.
// Frozen: safe.
Error resumeThread(ThreadHandle thread);

// Lets a suspension in again on the calling thread, one of startThread's,
// should code run on it have shut suspensions out (on POSIX, by blocking
// the signal that stops it); one asked meanwhile takes hold here, before
// the call returns. One system call on POSIX, none on Windows, where
// nothing shuts a suspension out.
// Errors: none.
// Frozen: not safe: it is for the thread itself, which is not frozen.
void letSuspensionsIn();

// Whether the thread's body has returned: a flag the thread sets as it
// ends, so asking costs no system call.
// Errors: none.
// Frozen: safe.
bool threadFinished(ThreadHandle thread);

// Releases the handle; the thread itself is neither waited for nor stopped.
// (The client closes its threads only when the turn thread never started.)
// Errors: none.
// Frozen: not safe: the handle's record goes back to the heap, and on POSIX
// the thread's own to the thread library, which takes its locks and may free
// through the heap.
void closeThread(ThreadHandle thread);

// ---- Crashes ------------------------------------------------------------------

// A number the system gives each running thread; zero is no thread.
using ThreadId = std::uint64_t;

// The calling thread's ThreadId.
// Errors: none.
// Frozen: safe, and in a crash handler.
ThreadId currentThreadId();

struct Crash {
    CrashSource source;
    std::uint32_t code;
    ThreadId thread;           // the thread it happened on
    bool sentFromOutside;      // a signal another process sent: nothing in this one went wrong
    std::int64_t sender;       // that process's id, when the system says; else 0
    CrashAddress addressKind;  // for an invalid access, whether the system said which address it touched:
    std::uint64_t address;     // this one, when given (zero may be it)
    const char* detail;        // never null: an uncaught exception's type and what(), or ""
    // For a fault the processor raised, the instruction that faulted: the
    // file of the program or library that holds it (its name alone), and
    // the instruction's offset from where that file was loaded, which holds
    // whatever the load address. An instruction outside every module loaded
    // when the watch began has module "" and its address as the offset.
    bool instructionKnown;
    const char* module;  // never null
    std::uint64_t moduleOffset;
    // How the process ends by it, had nothing watched: the signal on POSIX;
    // on Windows the exit code, the exception's code, or 3 for an abort (the
    // C runtime's status for it).
    std::uint32_t endsBy;
    // For an uncaught C++ exception, where it was thrown: "MODULE+0xOFFSET,
    // called from MODULE+0xOFFSET, from MODULE+0xOFFSET", the call of the
    // throw, then the calls outward from the function that threw (one of
    // the C++ runtime's own, such as the one `.at()` calls, or the
    // strategy's), each offset that of the call's own instruction, as for
    // `moduleOffset`. Never null; "" when unknown.
    const char* thrownAt;
};

// Runs on the crashing thread, inside the system's handling of the crash:
// it may use only atomics and the calls whose Frozen line says "and in a
// crash handler", and it must return.
using CrashHandler = void (*)(const Crash& crash, void* context);

// Called once for the process, before any thread that may crash starts.
// When any thread crashes (an invalid access, a division by zero, an illegal
// instruction, an abort, an uncaught C++ exception, a pure virtual call, an
// invalid parameter to the C runtime, a stack overflow on a thread with a
// spare stack) or, on POSIX, the process is sent a signal that would end it
// so, handler(crash, context) runs on that thread, once for the process.
// Then the crash goes on as if nothing had watched: the process ends by the
// same signal or exception, a fault the processor raised by raising it again
// where it happened, so that a core keeps its address. Windows shows no
// dialog for it.
// Any number of threads may crash at once: while the first is handled, each
// other thread that crashes is counted (laterCrashCount) and waits, so that
// the first is reported whole and ends the process by its own kind; should
// it not end it within 10 seconds, the later crash ends it by the first
// one's kind. The thread handling the first crash crashing again inside the
// handler (a fault in the report) ends the process at once by the first
// one's kind. On POSIX a signal sent from outside while a crash is handled
// is ignored, and one the process ignored before watchCrashes still is.
// Errors: the system refused a handler; nothing is watched.
// Frozen: not safe: it walks the loaded modules (on POSIX under the loader's
// lock) and sets the C++ runtime's hooks.
Error watchCrashes(CrashHandler handler, void* context);

// How many other threads have crashed while the first crash was handled.
// Errors: none.
// Frozen: safe, and in a crash handler.
std::uint32_t laterCrashCount();

// Ends the process as the crash would have had nothing watched (its
// endsBy): on POSIX by its signal with the signal's default action, on
// Windows with its exit code, which the platform takes for a crash. Like
// endProcess, from any thread, with nothing flushed, allocated or locked.
// For a crash that did not end the process by itself.
// Errors: none; it does not return.
// Frozen: safe, and in a crash handler.
[[noreturn]] void endProcessByCrash(const Crash& crash);
// The build of this program, as a crash names it: 16 hex digits (on Linux
// the start of the ELF build id, on Windows what the link stamped into the
// program, a hash of its code), so that a crash line can be held to the
// program file whose symbols read it. "" when the program holds none. Kept
// by watchCrashes.
// Errors: none.
// Frozen: safe, and in a crash handler.
const char* programBuild();

// Gives the calling thread room to handle its own stack overflow: a spare
// stack with a guard page below it on POSIX (one the thread already has, a
// sanitizer's, is kept), a stack guarantee on Windows. The room is the
// process's until it ends.
// Called by the thread, at its start.
// Errors: the system refused; a stack overflow of this thread is then
// reported by the system alone.
// Frozen: not safe: not held to it, as it is made at a thread's start;
// Windows' SetThreadStackGuarantee is not known to take no lock.
Error keepRoomForAStackOverflow();

// ---- The control block ------------------------------------------------------

// The narrow multibyte form in which control blocks are named: UTF-8 on
// POSIX, the start-up locale's code page on Windows.
// Errors: some character has no narrow form.
// Frozen: not safe: it allocates.
Result<std::string> narrowText(std::u16string_view text);

// A block is one page of shared memory of this many bytes; what it holds is
// for the layers above to say.
inline constexpr std::size_t blockBytes = 4096;

// Creates the named block of blockBytes zero bytes, or opens it when
// the platform already made it. An empty name gives a block that no other
// process can open.
// Errors: the name cannot be used, or an object of that name exists but is
// not a block this user may trust (another owner, open to others, too small,
// another kind of object).
// Frozen: not safe: it allocates.
Result<BlockHandle> openBlock(std::string_view name);

// Maps the whole block for reading and writing. Called before the turn
// thread starts.
// Errors: the system could not map it.
// Frozen: not safe: not held to it, as it is made before the turn thread
// starts; Windows' MapViewOfFile is not known to take no lock.
Result<void*> mapBlock(BlockHandle block);

// The byte at `offset` (below blockBytes) of the block mapped at `view`, read
// from the shared page itself every time, never from a copy the compiler
// kept. It never faults: on POSIX another process can shrink the object
// under the mapping, where reading the mapping would end the process by
// SIGBUS, so a named block is read through the object instead, one system
// call. Whether the block still serves is checkBlockServes's to say.
// Windows keeps a mapped block whole.
// Errors: blockGoneCode when the object has shrunk below the byte; the
// system's reason when the read fails.
// Frozen: safe.
Result<std::uint8_t> readBlockByte(BlockHandle block, const void* view, std::size_t offset);

// Whether the block can still carry letters: blockGoneCode when the object
// has shrunk below blockBytes, or its name now names another object (a
// platform that made its block anew). A few system calls on POSIX; never
// fails on Windows, which keeps a mapped block whole, and its name, while a
// handle is open, nor for an unnamed block.
// Errors: blockGoneCode; the system's reason when the object cannot be looked at.
// Frozen: safe.
Error checkBlockServes(BlockHandle block);

// Unmaps a view of mapBlock's; a null view is ignored.
// Errors: none.
// Frozen: safe.
void unmapBlock(void* view);

// Releases the handle; the side that created a named block removes its name
// here. An invalid handle is ignored.
// Errors: none.
// Frozen: safe: the handle's record is given back to the system directly,
// not to the heap.
void closeBlock(BlockHandle block);

// ---- Files a team asks for ----------------------------------------------------

// The value of an environment variable, or nothing when it is not set.
// Errors: none; a name with no valid text is as if not set.
// Frozen: not safe: it allocates.
std::optional<std::u16string> environmentVariable(std::u16string_view name);

enum class FileStart { atItsEnd, empty };

// Opens the file for writing, either to add at its end or emptied first, so
// that no other user of the machine can plant it or turn it elsewhere. A file
// it makes is made exclusively, never through a link, readable and writable
// by its owner alone. On POSIX a symbolic link on the way is followed only in
// a folder that nobody else may write, and in a folder that others may write
// only a file of this user's alone is written. Never blocks: a path that names
// a pipe or a device is refused. (On Windows a link takes a privilege that
// other users lack, and the file is opened as the system opens it.)
// Errors: the path names no place this user may write, something other than
// a regular file (notARegularFileCode), a link in a folder others may write
// (linkInSharedFolderCode), or there a file not this user's alone
// (notThisUsersFileCode).
// Frozen: not safe: it allocates.
Result<FileHandle> openFileForWriting(std::u16string_view path, FileStart start);

// Writes every byte with the system's own call: no C runtime stream, no lock
// of its, so a thread frozen in it blocks nobody else.
// Errors: the write failed, or it took no byte; how much went out is unknown.
// Frozen: safe, and in a crash handler.
Error writeFile(FileHandle file, std::span<const std::byte> bytes);

// Releases the handle; an invalid one is ignored.
// Errors: none.
// Frozen: safe.
void closeFile(FileHandle file);

// ---- Waking a sleeping thread ------------------------------------------------

// What one thread sleeps on until another wakes it. A wake given while
// nobody sleeps is kept for the next sleep, and several such wakes count as
// one. Called before the turn thread starts.
// Errors: the system refused; nothing was made.
// Frozen: not safe: not held to it, as it is made before the turn thread
// starts; Windows' CreateEvent is not known to take no lock.
Result<WakeHandle> makeWake();

// Wakes the thread sleeping on it, or the next one to sleep. One system call,
// no lock.
// Errors: none; a wake the system refuses is one already pending.
// Frozen: safe, and in a crash handler.
void wake(WakeHandle handle);

// Sleeps until woken, and takes the wake.
// Errors: none.
// Frozen: not safe: it waits, for a thread that may wait.
void sleepUntilWoken(WakeHandle handle);

// ---- Time and standard error -------------------------------------------------

// Sleeps at least this long (a whole timer tick on Windows).
// Errors: none.
// Frozen: safe, and in a crash handler.
void sleepMilliseconds(unsigned milliseconds);

// A clock that never goes back, for measuring.
// Errors: none.
// Frozen: safe, and in a crash handler.
std::int64_t monotonicNanoseconds();

// The wall clock, in whole seconds since 1970-01-01 UTC, to date what is
// written. It can be set back or forward: never measure with it.
// Errors: none.
// Frozen: safe.
std::int64_t unixSeconds();

// Writes the bytes exactly as given, unbuffered, with no lock of the C
// runtime. It blocks while standard error is full and nobody reads it, so
// the client's main thread leaves it to its writer. A standard error nobody
// reads any more loses them quietly: there is nowhere else to report that.
// Errors: none; see above.
// Frozen: safe.
void writeStandardError(std::span<const std::byte> bytes);

// Ends the process at once with this status, from any thread: no static
// destructor, no atexit handler, no C runtime stream flushed, no heap, no
// lock, so neither a thread frozen inside the allocator or an initialiser nor
// one still running can hold it up or be torn down under. What writePipe,
// writeFile and writeStandardError wrote is with the system already.
// Errors: none; it does not return.
// Frozen: safe, and in a crash handler.
[[noreturn]] void endProcess(int status);

// What an error code means, as one line the system words.
// Errors: none; a code the system cannot word is said by its number.
// Frozen: not safe: it allocates.
std::string errorText(Error error);

// The same words into `text`, cut to fit and NUL-terminated; returns their
// length. For a thread that may wait, as the client's writer does.
// Errors: none; a code the system cannot word is said by its number.
// Frozen: not safe: it allocates nothing itself, but on Windows the system
// words it (FormatMessageA) with the process heap's lock, which a frozen
// thread may hold (it held one 5 s under Wine).
std::size_t describeError(Error error, std::span<char> text);

}  // namespace qk::os
