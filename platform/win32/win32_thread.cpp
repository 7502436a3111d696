/*
 * Runs plain functions on threads of their own and lets the holder of the handle freeze, resume,
 * poll and close them. The function travels as CreateThread's parameter, and threadEntry casts it
 * back and calls it. Closing a handle does not stop its thread.
 */
#include "platform/win32/win32_handles.h"

namespace qk {
namespace {

DWORD WINAPI threadEntry(LPVOID body) {
    reinterpret_cast<void (*)()>(body)();
    return 0;
}

}  // namespace

ThreadHandle platformStartThread(void (*body)()) {
    const HANDLE thread = CreateThread(nullptr, 0, threadEntry, reinterpret_cast<LPVOID>(body), 0, nullptr);
    return win32::layerHandle<ThreadHandle>(thread);
}

void platformSuspendThread(ThreadHandle thread) {
    SuspendThread(win32::osHandle(thread));
    // SuspendThread only asks; reading the context waits until the thread has
    // really stopped.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(win32::osHandle(thread), &context);
}

// Suspensions are counted, so each one needs its own resume.
void platformResumeThread(ThreadHandle thread) { ResumeThread(win32::osHandle(thread)); }

bool platformThreadFinished(ThreadHandle thread) {
    return WaitForSingleObject(win32::osHandle(thread), 0) == WAIT_OBJECT_0;
}

void platformCloseThread(ThreadHandle thread) {
    if (thread != ThreadHandle::invalid) CloseHandle(win32::osHandle(thread));
}

}  // namespace qk
