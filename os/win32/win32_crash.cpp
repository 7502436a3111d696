// Crashes of the turn thread on Windows. An exception nothing handled
// reaches the process's unhandled-exception filter on the thread that
// raised it; abort() (and with it an uncaught C++ exception) raises the C
// runtime's SIGABRT instead. Both report the crash, then let it go on as it
// would have: the filter passes it to the one before, and the SIGABRT
// handler returns to abort() with the default put back.
#include <atomic>
#include <csignal>

#include "os/win32/win32_handles.h"

namespace qk::os {
namespace {

// The system's handlers take no argument to carry these in. One thread is
// watched at a time: the client has one turn thread.
std::atomic<DWORD> watchedThread{0};
CrashHandler watchingHandler = nullptr;
void* watchingContext = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER filterBefore = nullptr;

// True once, on the watched thread: a crash inside the handler goes straight on.
bool claimedByWatchedThread() {
    DWORD self = GetCurrentThreadId();
    return watchedThread.load(std::memory_order_acquire) == self &&
           watchedThread.compare_exchange_strong(self, 0, std::memory_order_acq_rel);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception) {
    if (claimedByWatchedThread()) {
        watchingHandler(
            {CrashSource::windowsException, static_cast<std::uint32_t>(exception->ExceptionRecord->ExceptionCode)},
            watchingContext);
    }
    return filterBefore != nullptr ? filterBefore(exception) : EXCEPTION_CONTINUE_SEARCH;
}

void onAbortSignal(int signal) {
    if (claimedByWatchedThread()) {
        watchingHandler({CrashSource::runtimeSignal, static_cast<std::uint32_t>(signal)}, watchingContext);
    }
    std::signal(SIGABRT, SIG_DFL);
}

}  // namespace

Error watchCrashesOfThisThread(CrashHandler handler, void* context, std::span<std::byte>) {
    // Room for the filter once a stack overflow has used up the rest.
    ULONG guarantee = 64 * 1024;
    if (!SetThreadStackGuarantee(&guarantee)) return win32::lastError();
    watchingHandler = handler;
    watchingContext = context;
    static const LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(onUnhandledException);
    filterBefore = before;
    if (std::signal(SIGABRT, onAbortSignal) == SIG_ERR) return Error{ERROR_INVALID_FUNCTION};
    watchedThread.store(GetCurrentThreadId(), std::memory_order_release);
    return {};
}

}  // namespace qk::os
