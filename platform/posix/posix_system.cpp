// Time, text, standard error and child processes on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_cleanup.h"
#include "protocol/unicode.h"

// Child processes live in heap records whose address is the handle, from platformStartProcess
// until platformCloseProcess frees them. Waiting, killing and closing all depend on the exit
// status kept in the record: reap collects it from the kernel once, and later calls read the
// stored value. Each child is also remembered for cleanup from its start until it is reaped or its
// handle is closed. The CPU and memory figures are read from the child's entries under /proc, and
// the clock here also times the waits.
extern char** environ;

namespace qk {
namespace {

struct PosixProcess {
    pid_t id;
    // Empty until the child is reaped. From then on the kernel may give the same id to another
    // process, so the id must no longer be signalled or waited for.
    std::optional<int> exitStatus;
    int cleanupSlot;
};

PosixProcess* processOf(ProcessHandle handle) {
    return reinterpret_cast<PosixProcess*>(static_cast<std::intptr_t>(handle));
}

// A child killed by a signal reports 128 + its number, as shells do.
int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    // SIGKILL is 9, so a child ended by platformKillProcess reports 137.
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// True once the exit status is known. Without block it returns false at once while the child still
// runs, which lets platformWaitProcess poll it. The kernel hands out a status only once, hence the
// early return.
bool reap(PosixProcess& process, bool block) {
    if (process.exitStatus) return true;
    int waitStatus = 0;
    pid_t reaped = 0;
    do {
        reaped = waitpid(process.id, &waitStatus, block ? 0 : WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != process.id) return false;
    process.exitStatus = statusOf(waitStatus);
    posix::forgetLeftover(process.cleanupSlot);
    process.cleanupSlot = -1;
    return true;
}

// The folder of the running program, with a trailing separator.
std::string executableDirectory() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0) return "./";
    // readlink writes no terminator and returns the length, so the buffer is cut to it; the rfind
    // below then keeps everything up to and including the last slash.
    path.resize(static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

void platformSleepMilliseconds(unsigned milliseconds) {
    // 1500 ms becomes 1 s and 500,000,000 ns; the nanosecond part must stay below one second. An
    // interrupted nanosleep stores what is left, so the loop sleeps only the rest.
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// Standard error may be a pipe nobody reads any more; writing to it must fail
// quietly, not end the process by SIGPIPE with a status other than the one
// the program returns.
void platformWriteStandardError(std::span<const std::byte> bytes) {
    // A static initialiser runs once, on the first write, but the ignored signal then holds for
    // the whole process.
    static const bool brokenPipesIgnored = [] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        return sigaction(SIGPIPE, &ignore, nullptr) == 0;
    }();
    (void)brokenPipesIgnored;
    while (!bytes.empty()) {
        const ssize_t written = write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

std::string platformLastErrorText() { return std::strerror(errno); }

// The narrow form on POSIX systems is UTF-8, the form file and object names take.
std::optional<std::string> platformNarrowText(std::u16string_view text) { return utf16ToUtf8Strict(text); }

ProcessHandle platformStartProcess(const std::string& program, std::span<const std::u16string> arguments,
                                   const std::string& errorFile) {
    std::vector<std::string> texts{program};
    for (const auto& argument : arguments) {
        auto bytes = utf16ToUtf8Escaped(argument);
        // Arguments are passed as C strings, so an embedded zero would silently cut one short; the
        // start is refused instead.
        if (!bytes || bytes->find('\0') != std::string::npos) return ProcessHandle::invalid;
        texts.push_back(std::move(*bytes));
    }
    std::vector<char*> argv;
    // Pointers are taken only once texts is complete, because a growing vector moves its strings
    // and would leave earlier pointers dangling.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errorFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    pid_t id = 0;
    const int failed = posix_spawn(&id, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        // posix_spawn returns its error instead of setting errno, where platformLastErrorText
        // looks for it.
        errno = failed;
        return ProcessHandle::invalid;
    }
    return static_cast<ProcessHandle>(reinterpret_cast<std::intptr_t>(
        new PosixProcess{id, {}, posix::rememberLeftover(posix::LeftoverKind::childProcess, "", id)}));
}

std::optional<int> platformWaitProcess(ProcessHandle handle, int timeoutMilliseconds) {
    PosixProcess* process = processOf(handle);
    if (timeoutMilliseconds == waitForever) {
        reap(*process, true);
        return process->exitStatus;
    }
    // The child is checked before the clock, so a timeout of 0 still collects one that has already
    // ended.
    const std::int64_t deadline = platformMonotonicNanoseconds() + std::int64_t{timeoutMilliseconds} * 1'000'000;
    while (!reap(*process, false) && platformMonotonicNanoseconds() < deadline) platformSleepMilliseconds(1);
    return process->exitStatus;
}

void platformKillProcess(ProcessHandle handle) {
    PosixProcess* process = processOf(handle);
    if (!process->exitStatus) kill(process->id, SIGKILL);
}

unsigned long platformProcessIdOf(ProcessHandle handle) { return static_cast<unsigned long>(processOf(handle)->id); }

// The scheduler's own account, in nanoseconds, summed over the process's
// threads: the tick-based counts are too coarse for a thread that wakes for
// microseconds once a millisecond.
std::int64_t platformProcessCpuNanoseconds(ProcessHandle handle) {
    const std::string tasks = "/proc/" + std::to_string(processOf(handle)->id) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) return -1;
    std::int64_t total = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        std::FILE* file = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
        // A thread may end between the listing and this open; it is skipped.
        if (file == nullptr) continue;
        long long onCpu = 0;
        // The first number in schedstat is the time spent on the CPU, in nanoseconds.
        if (std::fscanf(file, "%lld", &onCpu) == 1) total += onCpu;
        std::fclose(file);
    }
    closedir(directory);
    return total;
}

std::size_t platformProcessPeakMemoryBytes(ProcessHandle handle) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(processOf(handle)->id) + "/status").c_str(), "r");
    if (file == nullptr) return 0;
    char line[256];
    std::size_t kilobytes = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // VmHWM is the peak resident size in units of 1024 bytes: 2048 kB gives 2,097,152. Without
        // such a line the result is 0.
        if (std::sscanf(line, "VmHWM: %zu kB", &kilobytes) == 1) break;
    }
    std::fclose(file);
    return kilobytes * 1024;
}

void platformCloseProcess(ProcessHandle handle) {
    if (handle == ProcessHandle::invalid) return;
    PosixProcess* process = processOf(handle);
    // Collects a child that has already ended, so that it does not stay a zombie; one still
    // running is neither waited for nor killed.
    reap(*process, false);
    posix::forgetLeftover(process->cleanupSlot);
    delete process;
}

std::string platformProgramPath(std::string_view programName) {
    return executableDirectory() + std::string{programName};
}

std::int64_t platformMonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

unsigned long platformProcessId() { return static_cast<unsigned long>(getpid()); }

bool platformStandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace qk
