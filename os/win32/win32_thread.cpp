// The turn thread on Windows, which suspends and resumes threads itself.
#include "os/win32/win32_handles.h"

namespace qk::os {
namespace {

struct ThreadStart {
    void (*body)(void*);
    void* context;
};

DWORD WINAPI threadEntry(LPVOID argument) {
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    delete static_cast<ThreadStart*>(argument);
    start.body(start.context);
    return 0;
}

}  // namespace

Result<ThreadHandle> startThread(void (*body)(void*), void* context) {
    auto* start = new ThreadStart{body, context};
    const HANDLE thread = CreateThread(nullptr, 0, threadEntry, start, 0, nullptr);
    if (thread == nullptr) {
        const Error error = win32::lastError();
        delete start;
        return {ThreadHandle::invalid, error};
    }
    return {win32::layerHandle<ThreadHandle>(thread), {}};
}

Error suspendThread(ThreadHandle thread) {
    if (SuspendThread(win32::osHandle(thread)) == static_cast<DWORD>(-1)) return win32::lastError();
    // SuspendThread only asks; reading the context waits until the thread has
    // really stopped.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(win32::osHandle(thread), &context);
    return {};
}

Error resumeThread(ThreadHandle thread) {
    if (ResumeThread(win32::osHandle(thread)) == static_cast<DWORD>(-1)) return win32::lastError();
    return {};
}

bool threadFinished(ThreadHandle thread) { return WaitForSingleObject(win32::osHandle(thread), 0) == WAIT_OBJECT_0; }

void closeThread(ThreadHandle thread) {
    if (thread != ThreadHandle::invalid) CloseHandle(win32::osHandle(thread));
}

}  // namespace qk::os
