#include "tests/support/side_by_side.h"

#include <chrono>
#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>

#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#endif

#include "scripted_platform/scripted_platform.h"

namespace qk::testing {

TestThread::TestThread(std::function<void()> body) : body_(std::move(body)) {
    thread_ = os::startThread([](void* self) { static_cast<TestThread*>(self)->body_(); }, this).value;
}

void TestThread::join() {
    if (thread_ == os::ThreadHandle::invalid) return;
    os::waitThread(thread_, os::Deadline::never());
    os::closeThread(thread_);
    thread_ = os::ThreadHandle::invalid;
}

#if defined(_WIN32)
BareNameLock::BareNameLock() = default;
BareNameLock::~BareNameLock() = default;
#else
BareNameLock::BareNameLock() {
    const std::string path = "/tmp/qk-" + std::to_string(getuid()) + "-bare-name.lock";
    file_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file_ < 0) return;  // the test then runs unguarded, as before
    const auto deadline = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (flock(file_, LOCK_EX | LOCK_NB) != 0 && !deadline.passed()) os::sleepMilliseconds(10);
}

BareNameLock::~BareNameLock() {
    if (file_ >= 0) close(file_);  // closing lets the lock go
}
#endif

#if defined(__linux__)
namespace {

// True when `sleepsIn` holds for a sleeping thread of the process, given the
// system call it sleeps in and its folder under /proc.
bool aSleepingThread(unsigned long processId, const std::function<bool(long, const std::filesystem::path&)>& sleepsIn) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(processId) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream statFile(task.path() / "stat");
        std::ifstream syscallFile(task.path() / "syscall");
        std::string stat;
        std::getline(statFile, stat);
        long call = -1;
        syscallFile >> call;  // "running" when the thread is on a core: no number
        const std::size_t nameEnd = stat.rfind(')');
        const bool sleeping = nameEnd != std::string::npos && stat.size() > nameEnd + 2 && stat[nameEnd + 2] == 'S';
        if (sleeping && sleepsIn(call, task.path())) return true;
    }
    return false;
}

// Whether the thread holds SIGUSR1 blocked, as it does inside that signal's handler.
bool holdsTheSuspendSignal(const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) {
            const unsigned long long blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
            return ((blocked >> (SIGUSR1 - 1)) & 1) != 0;
        }
    }
    return false;
}

}  // namespace

bool aThreadSleepsInAWrite(unsigned long processId) {
    return aSleepingThread(processId, [](long call, const std::filesystem::path&) {
        return call == SYS_write || call == SYS_sendto || call == SYS_sendmsg;
    });
}

// The client suspends a thread with SIGUSR1, whose handler parks it in a
// read of a pipe of its own until it is resumed.
bool aThreadIsSuspended(unsigned long processId) {
    return aSleepingThread(processId, [](long call, const std::filesystem::path& task) {
        return call == SYS_read && holdsTheSuspendSignal(task);
    });
}
#endif

#if defined(_WIN32)
// A thread's suspend count is told only by suspending it once more, which is
// given back at once. Windows suspends another process's thread
// asynchronously; reading its context returns once it has really stopped,
// so a thread found suspended writes nothing more.
bool aThreadIsSuspended(unsigned long processId) {
    const HANDLE threads = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (threads == INVALID_HANDLE_VALUE) return false;
    bool suspended = false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(threads, &entry); more && !suspended; more = Thread32Next(threads, &entry)) {
        if (entry.th32OwnerProcessID != processId) continue;
        const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        const DWORD earlier = SuspendThread(thread);
        if (earlier != static_cast<DWORD>(-1)) {
            CONTEXT context{};
            context.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(thread, &context);
            ResumeThread(thread);
            suspended = earlier > 0;
        }
        CloseHandle(thread);
    }
    CloseHandle(threads);
    return suspended;
}
#endif

#if defined(_WIN32)
int threadCountOf(unsigned long processId) {
    const HANDLE threads = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (threads == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(threads, &entry); more; more = Thread32Next(threads, &entry)) {
        if (entry.th32OwnerProcessID == processId) ++count;
    }
    CloseHandle(threads);
    return count;
}
#elif defined(__linux__)
int threadCountOf(unsigned long processId) {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator task{"/proc/" + std::to_string(processId) + "/task", error}, end;
         !error && task != end; task.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}
#endif

bool serveUntilSuspended(ScriptedPlatform& platform, std::int32_t& counter) {
    const unsigned long clientId = os::processIdOf(platform.channels.client.get());
    const auto bound = os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds});
    while (!aThreadIsSuspended(clientId)) {
        if (bound.passed() || serveTurns(platform, counter, 10, 10).broken) return false;
    }
    // What it sent before it froze is in the pipe already, and nothing
    // follows while it stays suspended.
    return !serveTurns(platform, counter, 100, hangBoundMilliseconds).broken;
}

}  // namespace qk::testing
