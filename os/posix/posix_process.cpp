// Child processes on POSIX, for the platform's side.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/platform_side.h"
#include "os/posix/posix_leftovers.h"
#include "text/unicode.h"

extern char** environ;

namespace qk::os {
namespace {

struct PosixProcess {
    pid_t id;
    std::optional<ProcessEnd> end;
    int cleanupSlot;
};

PosixProcess* processOf(ProcessHandle handle) {
    return reinterpret_cast<PosixProcess*>(static_cast<std::intptr_t>(handle));
}

ProcessEnd endOf(int waitStatus) {
    if (WIFSIGNALED(waitStatus))
        return {128 + WTERMSIG(waitStatus), true, static_cast<std::uint32_t>(WTERMSIG(waitStatus)),
                CrashSource::signal};
    return {WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1, false, 0};
}

bool reap(PosixProcess& process, bool block) {
    if (process.end) return true;
    int waitStatus = 0;
    pid_t reaped = 0;
    do {
        reaped = waitpid(process.id, &waitStatus, block ? 0 : WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != process.id) return false;
    process.end = endOf(waitStatus);
    posix::forgetLeftover(process.cleanupSlot);
    process.cleanupSlot = -1;
    return true;
}

// The program a shell would run for a name with no folder: the first
// executable of that name in a folder of PATH; empty when there is none.
std::string foundOnPath(const std::string& name) {
    const char* searched = std::getenv("PATH");
    const std::string folders = searched != nullptr ? searched : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t begin = 0; begin <= folders.size();) {
        std::size_t end = folders.find(':', begin);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = end > begin ? folders.substr(begin, end - begin) : ".";
        std::string candidate = folder;
        candidate += '/';
        candidate += name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return {};
}

// In the child, between fork and exec: async-signal-safe calls only. The
// child dies with the platform that started it (on Linux, by the parent-death
// signal), paused or not, so no client outlives a stand-in that was killed.
[[noreturn]] void runChild(const std::string& path, char* const* argv, char* const* envp, const char* errorFile,
                           pid_t parent, int failurePipe) {
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before the signal was asked for
#else
    (void)parent;
#endif
    int error = 0;
    if (errorFile != nullptr) {
        const int file = open(errorFile, O_WRONLY | O_TRUNC | O_NOFOLLOW);
        if (file < 0 || dup2(file, STDERR_FILENO) < 0) error = errno;
    }
    // Standard output goes where standard error goes, never into this
    // program's own output, which carries a summary or JSON.
    if (error == 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) error = errno;
    if (error == 0) {
        execve(path.c_str(), argv, envp);
        error = errno;
    }
    ssize_t written = 0;
    do {
        written = write(failurePipe, &error, sizeof error);
    } while (written < 0 && errno == EINTR);
    _exit(127);
}

// This process's environment, each of `added` in place of a variable of its name.
std::vector<std::string> environmentWith(std::span<const std::string> added) {
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> entries;
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        const std::string_view entry{*variable};
        const bool replaced = std::any_of(added.begin(), added.end(),
                                          [&](const std::string& other) { return nameOf(other) == nameOf(entry); });
        if (!replaced) entries.emplace_back(entry);
    }
    entries.insert(entries.end(), added.begin(), added.end());
    return entries;
}

}  // namespace

Result<ProcessHandle> startProcess(const std::string& program, std::span<const std::u16string> arguments,
                                   const std::string& errorFile, std::span<const std::string> environment) {
    std::vector<std::string> texts{program};
    for (const auto& argument : arguments) {
        auto bytes = utf16ToUtf8Escaped(argument);
        if (!bytes || bytes->find('\0') != std::string::npos) return {ProcessHandle::invalid, Error{EILSEQ}};
        texts.push_back(std::move(*bytes));
    }
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environmentWith(environment);
    std::vector<char*> envp;
    envp.reserve(variables.size() + 1);
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    if (!errorFile.empty()) {
        // Opened here first, so that a file that cannot be written is this
        // call's error rather than a child that dies before it runs.
        const int probe = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (probe < 0) return {ProcessHandle::invalid, Error{errno}};
        close(probe);
    }
    // As a shell does: a name with no folder is looked up on PATH, here,
    // since the child may only make async-signal-safe calls before exec.
    const std::string path = program.find('/') == std::string::npos ? foundOnPath(program) : program;
    if (path.empty()) return {ProcessHandle::invalid, Error{ENOENT}};
    int failurePipe[2];
    if (pipe2(failurePipe, O_CLOEXEC) != 0) return {ProcessHandle::invalid, Error{errno}};
    const pid_t parent = getpid();
    const pid_t id = fork();
    if (id < 0) {
        const Error error{errno};
        close(failurePipe[0]);
        close(failurePipe[1]);
        return {ProcessHandle::invalid, error};
    }
    if (id == 0) {
        runChild(path, argv.data(), envp.data(), errorFile.empty() ? nullptr : errorFile.c_str(), parent,
                 failurePipe[1]);
    }
    close(failurePipe[1]);
    int childErrno = 0;
    ssize_t got = 0;
    do {
        got = read(failurePipe[0], &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    close(failurePipe[0]);
    if (got == sizeof childErrno) {  // the child could not become the program: reap it
        while (waitpid(id, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {ProcessHandle::invalid, Error{childErrno}};
    }
    const int slot = posix::rememberLeftover(posix::LeftoverKind::childProcess, "", id);
    return {static_cast<ProcessHandle>(reinterpret_cast<std::intptr_t>(new PosixProcess{id, {}, slot})), {}};
}

bool isPassingStartFailure(Error error) { return error.code == EAGAIN; }

std::optional<ProcessEnd> waitProcess(ProcessHandle handle, Deadline deadline) {
    PosixProcess* process = processOf(handle);
    if (deadline.isNever()) {
        reap(*process, true);
        return process->end;
    }
    // No wait with a time limit exists for a child; a short poll serves.
    while (!reap(*process, false) && !deadline.passed()) sleepMilliseconds(1);
    return process->end;
}

void killProcess(ProcessHandle handle) {
    PosixProcess* process = processOf(handle);
    if (!process->end) kill(process->id, SIGKILL);
}

unsigned long processIdOf(ProcessHandle handle) { return static_cast<unsigned long>(processOf(handle)->id); }

void closeProcess(ProcessHandle handle) {
    if (handle == ProcessHandle::invalid) return;
    PosixProcess* process = processOf(handle);
    reap(*process, false);
    posix::forgetLeftover(process->cleanupSlot);
    delete process;
}

std::string crashName(std::uint32_t crashCode) {
    const char* abbreviation = sigabbrev_np(static_cast<int>(crashCode));
    if (abbreviation == nullptr) return "signal " + std::to_string(crashCode);
    return std::string{"SIG"} + abbreviation + " (" + strsignal(static_cast<int>(crashCode)) + ")";
}

unsigned long processId() { return static_cast<unsigned long>(getpid()); }

unsigned processorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace qk::os
