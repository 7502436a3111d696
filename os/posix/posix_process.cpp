// Child processes on POSIX, for the platform's side.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "os/platform_side.h"
#include "os/posix/posix_leftovers.h"
#include "protocol/unicode.h"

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
        return {128 + WTERMSIG(waitStatus), true, static_cast<std::uint32_t>(WTERMSIG(waitStatus))};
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

}  // namespace

Result<ProcessHandle> startProcess(const std::string& program, std::span<const std::u16string> arguments,
                                   const std::string& errorFile) {
    std::vector<std::string> texts{program};
    for (const auto& argument : arguments) {
        auto bytes = utf16ToUtf8Escaped(argument);
        if (!bytes || bytes->find('\0') != std::string::npos) return {ProcessHandle::invalid, Error{EILSEQ}};
        texts.push_back(std::move(*bytes));
    }
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    if (!errorFile.empty()) {
        // Opened here first, so that a file that cannot be written is this
        // call's error rather than a child that dies before it runs.
        const int probe = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (probe < 0) return {ProcessHandle::invalid, Error{errno}};
        close(probe);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errorFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_TRUNC, 0600);
    }
    // The child's standard output goes where its standard error goes, never
    // into this program's own output, which carries a summary or JSON.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t id = 0;
    // As a shell does: a name with no folder is looked up on PATH.
    const bool search = program.find('/') == std::string::npos;
    const int failed = search ? posix_spawnp(&id, program.c_str(), &actions, nullptr, argv.data(), environ)
                              : posix_spawn(&id, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return {ProcessHandle::invalid, Error{failed}};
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

bool standardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace qk::os
