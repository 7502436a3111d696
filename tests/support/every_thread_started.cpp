// Under Wine, a process that ends while one of its threads is still being
// started, before that thread runs any of the program's code, dies of
// SIGSEGV: the signal that ends the thread reaches it before Wine has set it
// up to take one. On Windows GoogleTest starts a thread to watch each thread
// that first makes a trace or a failure, and a short test ends right after
// its first SCOPED_TRACE: on a busy machine the test passed and its process
// then crashed. So a Windows test program ends only once every thread it has
// has started. The system calls the program's TLS callback on each new
// thread once it is set up, which marks it here; the program's last event
// waits until every thread the system lists for the process is marked.
//
// Linked into every Windows test program; it registers itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

namespace qk::testing {
namespace {

// The ids of the threads that have started and not yet ended. Atomics that
// need no initialiser: a thread may start before any constructor runs, and a
// callback that allocated or locked could meet the loader's own lock.
constexpr std::size_t slotCount = 1024;
std::atomic<DWORD> startedThreads[slotCount];

void markStarted(DWORD thread) {
    for (auto& slot : startedThreads) {
        DWORD empty = 0;
        if (slot.compare_exchange_strong(empty, thread)) return;
    }
}

void markEnded(DWORD thread) {
    for (auto& slot : startedThreads) {
        DWORD own = thread;
        if (slot.compare_exchange_strong(own, 0)) return;
    }
}

bool hasStarted(DWORD thread) {
    for (const auto& slot : startedThreads) {
        if (slot.load() == thread) return true;
    }
    return false;
}

void NTAPI onThread(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH) markStarted(GetCurrentThreadId());
    if (reason == DLL_THREAD_DETACH) markEnded(GetCurrentThreadId());
}

// The runtime's TLS directory calls every callback laid out between its
// .CRT$XLA and .CRT$XLZ.
[[maybe_unused]] __attribute__((section(".CRT$XLQ"), used)) const PIMAGE_TLS_CALLBACK threadCallback = onThread;

// How many threads of this process, other than the calling one, are listed
// by the system and not marked; -1 when the system gives no list.
int threadsStillStarting() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int starting = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != GetCurrentThreadId() &&
            !hasStarted(entry.th32ThreadID)) {
            ++starting;
        }
    }
    CloseHandle(snapshot);
    return starting;
}

// The wait only bounds a hang: a thread that never starts would hold the
// program's end for ever.
constexpr ULONGLONG startBoundMilliseconds = 60000;

class EveryThreadStarted : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        const ULONGLONG bound = GetTickCount64() + startBoundMilliseconds;
        int starting = threadsStillStarting();
        while (starting > 0 && GetTickCount64() < bound) {
            Sleep(1);
            starting = threadsStillStarting();
        }
        if (starting > 0) {
            std::fprintf(stderr, "%d threads of the test program had not started after %u ms; ending all the same\n",
                         starting, static_cast<unsigned>(startBoundMilliseconds));
        }
    }
};

[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EveryThreadStarted);
    return true;
}();

}  // namespace
}  // namespace qk::testing
