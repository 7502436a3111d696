// The match platform's side of the operating-system layer: what the stand-in
// platform, the tests and the benchmark need on top of os/os.h. It serves
// pipes, creates fresh blocks and runs child processes. It lives in a library
// of its own, which the shipped client never links.
//
// None of these calls is made by the client, so none has to be safe while a
// thread is frozen.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "os/crash_source.h"
#include "os/deadline.h"
#include "os/os.h"

namespace qk::os {

enum class PipeServerHandle : std::intptr_t { invalid = -1 };
enum class PipeConnection : std::intptr_t { invalid = -1 };
enum class ProcessHandle : std::intptr_t { invalid = -1 };

// ---- Serving a pipe ---------------------------------------------------------

// Creates the pipe's one instance, ready for one client.
// Errors: the name cannot be used (outside the pipe namespace, no valid text,
// too long: ENAMETOOLONG on POSIX), or someone already serves it.
Result<PipeServerHandle> createPipeServer(std::u16string_view pipeName);

// Waits for one client until the deadline. Once a client is in, no second
// one can connect, and the server handle is good only for closing.
// Errors: the deadline passed (ETIMEDOUT / WAIT_TIMEOUT), or the system refused.
Result<PipeConnection> acceptPipe(PipeServerHandle server, Deadline deadline);

// Stops serving and removes the pipe's name. An invalid handle is ignored.
void closePipeServer(PipeServerHandle server);

// Waits until at least one byte arrives, the peer goes, or the deadline passes (timedOut).
ReadResult readConnection(PipeConnection connection, std::span<std::byte> buffer, Deadline deadline);

// Writes every byte, waiting while the peer does not read, up to the deadline.
// Errors: the peer has gone, or the deadline passed (ETIMEDOUT / WAIT_TIMEOUT);
// how much went out is unknown.
Error writeConnection(PipeConnection connection, std::span<const std::byte> bytes,
                      Deadline deadline = Deadline::never());

// The client then sees the pipe closed. An invalid handle is ignored.
void closeConnection(PipeConnection connection);

// ---- Blocks -----------------------------------------------------------------

// Creates a new zeroed block under the name, held by this process until it
// closes the block or ends. A block of that name another live platform holds
// is refused (isHeldElsewhere): on POSIX one left by a run that died is
// removed first, and on Windows a block that still exists belongs to a live
// process. An empty name gives a block no other process can open.
Result<BlockHandle> createFreshBlock(std::string_view name);

// ---- Files read back -----------------------------------------------------------

// Opens an existing regular file for reading, without blocking on the way.
// Errors: the path names nothing this user may read, or something other than
// a regular file (notARegularFileCode): a pipe or a device could block a
// read or never end.
Result<FileHandle> openFileForReading(std::u16string_view path);

// Reads what comes next, up to the buffer's size: at least one byte, or
// none at the end of the file.
// Errors: the read failed.
Result<std::size_t> readFile(FileHandle file, std::span<std::byte> buffer);

// ---- Outputs written whole ------------------------------------------------------

// An output written under a name of its own beside where it goes, and put
// there only once whole.
struct StagedFile {
    FileHandle file = FileHandle::invalid;    // where it is written until then
    FileHandle folder = FileHandle::invalid;  // POSIX: the folder of both, held, so that neither moves elsewhere
    std::string staging;                      // the staged file's path
    std::string place;                        // where it goes: the path given, or the file its links lead to
};

// Creates the file an output is written to until it is whole: a new one,
// made exclusively in the folder of its place under a name nobody can guess
// (the place's name, a random part, ".partial"), never through a link, and
// readable and writable by its owner alone. The place is looked at as
// openFileForWriting looks at its path: what stands there is replaced only
// when a regular file, and in a folder that others may write, only when a
// file of this user's alone; a link is followed only in a folder nobody else
// may write.
// Errors: as openFileForWriting's.
Result<StagedFile> createStagedFile(std::u16string_view path);

// Closes the staged file and puts it in its place in one step, so that
// whoever reads the place finds the earlier file or this one whole. It takes
// the permissions of the file it replaces when that one was this user's; a
// new one stays its owner's alone.
// Errors: the file could not be finished or put in place; it is then
// removed, and the earlier file stays as it was.
Error placeStagedFile(StagedFile& staged);

// Closes and removes the staged file; the earlier one stays. An empty record
// is ignored.
void discardStagedFile(StagedFile& staged);

// ---- Names the system refuses -------------------------------------------------

enum class ChannelKind { pipe, block };

// A name nobody else can guess, 16 hex digits from the system's source of
// random bytes, for the names a match gives its channels and files.
// Errors: the system gave no random bytes.
Result<std::string> unguessableName();

// After createPipeServer or createFreshBlock failed with
// channelNameTakenCode: what stands in the channel's place and whose it is,
// in words ("/dev/shm/qk-1000-7 is a FIFO of user bob (uid 1001)"). The place
// of a pipe is the folder of the user's pipes; a block's is its object, named
// by blockName.
std::string takenChannelPlaceInWords(ChannelKind kind, std::string_view blockName = {});

// Whether the error says a name was too long for the system.
bool isNameTooLong(Error error);

// Whether the error says a wait's deadline passed.
bool isTimedOut(Error error);

// Whether the error says another live platform holds the channel.
bool isHeldElsewhere(Error error);

// The system's limit on that kind of name, in words a person can act on.
std::string nameLimit(ChannelKind kind);

// ---- Child processes --------------------------------------------------------

// Starts program with the arguments after its own name. A program named
// without a folder is looked up as a shell would (PATH). Standard error goes
// to errorFile when one is named, otherwise it is inherited; standard output
// goes with it, never into this program's own. It gets this program's
// environment, with each "NAME=value" of `environment` set besides (in
// place of a variable of that name).
// Errors: the program cannot be found or started, an argument cannot be
// passed, or errorFile cannot be written.
Result<ProcessHandle> startProcess(const std::string& program, std::span<const std::u16string> arguments,
                                   const std::string& errorFile = {}, std::span<const std::string> environment = {});

// Whether a failed start may go through when tried again: the system ran
// short for a moment (EAGAIN; under Wine, now and then, an internal error).
bool isPassingStartFailure(Error error);

// How a process ended. A crash is a signal on POSIX and an exception code on
// Windows; both are kept apart from an exit status.
struct ProcessEnd {
    int exitStatus = 0;  // meaningful when !crashed
    bool crashed = false;
    std::uint32_t crashCode = 0;  // the signal number, or the Windows exception code
    CrashSource crashSource{};    // which of the two, when crashed
};

// The end, or nothing if the process still runs when the deadline passes.
std::optional<ProcessEnd> waitProcess(ProcessHandle process, Deadline deadline);

// Ends the process at once; a process that has ended is left alone.
void killProcess(ProcessHandle process);

unsigned long processIdOf(ProcessHandle process);

// CPU time the process has used so far, user and system together; nothing
// when the system does not say, or says more than every processor could
// have used since the process started (as Wine does).
std::optional<std::int64_t> processCpuNanoseconds(ProcessHandle process);

// How many times the process's threads, all of them, were taken off a
// processor while they could still run (their time was up, or another
// thread took it); nothing when the system does not say (Windows).
std::optional<std::int64_t> processInvoluntarySwitches(ProcessHandle process);

// The same for the calling thread, since it started.
std::optional<std::int64_t> threadInvoluntarySwitches();

// The most memory the process has had resident at once; nothing when the
// system does not say (the process has ended, or the call is not supported).
std::optional<std::size_t> processPeakMemoryBytes(ProcessHandle process);

// For a test whose process outlived its bound, where it stands: each thread
// with its state and the system call it waits in, and whether the process
// holds `block` itself (not another object of its name). Empty where the
// system does not say (Windows).
std::string whereTheProcessStands(ProcessHandle process, BlockHandle block);

// Releases the handle; a process still running runs on. An invalid handle is ignored.
void closeProcess(ProcessHandle process);

// A name for a crash, such as "SIGSEGV" or "0xC0000005 access violation".
std::string crashName(std::uint32_t crashCode);

// ---- Threads of this side -------------------------------------------------------

// Waits until the thread's body has returned, or the deadline passes; true
// when it has returned. The handle stays to be closed with closeThread.
bool waitThread(ThreadHandle thread, Deadline deadline);

// ---- This process -------------------------------------------------------------

// The path of a program built beside this one ("qk-client" gets ".exe" where needed).
std::string programPath(std::string_view programName);

// From here on, the first interrupt (Ctrl+C, a termination request, a
// hang-up) kills the children this side started, and any it starts later, so
// that every wait on them ends; `interruption` then tells it, and the caller
// finishes its outputs and ends. A second interrupt ends the process at once,
// after removing the pipes, blocks and files this side made. On Windows the
// system's own handling stands: Ctrl+C reaches the client too, and pipes and
// mappings go with their last handle.
void cleanUpOnInterrupt();

struct Interrupt {
    int exitStatus;    // as a shell gives a process ended by it: 130 for SIGINT, 143 for SIGTERM
    const char* name;  // "SIGINT"
};
// The first interrupt since cleanUpOnInterrupt, or nothing. Safe from any thread.
std::optional<Interrupt> interruption();

// A file this side is writing, removed if a second interrupt ends the
// process; returns a mark for keepFileOnInterrupt (-1: it will not be, as
// when the path is too long for the handler's table). Once the file is put in
// place or removed, it is to be forgotten with keepFileOnInterrupt.
int removeFileOnInterrupt(const std::string& path);
void keepFileOnInterrupt(int mark);

unsigned long processId();
// How many processors the system runs this process on; at least 1.
unsigned processorCount();
bool standardErrorIsTerminal();

// ---- Owners -----------------------------------------------------------------

// A move-only owner that releases its handle when it goes out of scope, for
// the stand-in platform and the tests. (The client keeps its handles in plain
// variables and releases them in the order its shutdown fixes.)
template <typename Handle, void (*release)(Handle), Handle invalid = Handle::invalid>
class Owned {
public:
    Owned() = default;
    explicit Owned(Handle handle) : handle_(handle) {}
    Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, invalid)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, invalid));
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != invalid; }
    void reset(Handle handle = invalid) {
        if (handle_ != invalid) release(handle_);
        handle_ = handle;
    }

private:
    Handle handle_ = invalid;
};

// Waits no longer for a process that has already ended; one that still runs
// is killed and reaped. Then the handle is closed.
void endAndCloseProcess(ProcessHandle process);

using OwnedPipeServer = Owned<PipeServerHandle, closePipeServer>;
using OwnedConnection = Owned<PipeConnection, closeConnection>;
using OwnedBlock = Owned<BlockHandle, closeBlock>;
using OwnedView = Owned<void*, unmapBlock, nullptr>;
using OwnedProcess = Owned<ProcessHandle, endAndCloseProcess>;
using OwnedFile = Owned<FileHandle, closeFile>;

}  // namespace qk::os
