// The turn thread on Windows, which suspends and resumes threads itself.
#include "os/win32/win32_thread.h"

namespace qk::os {
namespace {

using win32::Win32Thread;

// The record is the starting thread's to free: the new thread only reads it.
DWORD WINAPI threadEntry(LPVOID argument) {
    auto* self = static_cast<Win32Thread*>(argument);
    self->body(self->context);
    self->finished.store(true, std::memory_order_release);
    return 0;
}

}  // namespace

Result<ThreadHandle> startThread(void (*body)(void*), void* context) {
    auto* thread = new Win32Thread{nullptr, body, context};
    thread->handle = CreateThread(nullptr, 0, threadEntry, thread, 0, nullptr);
    if (thread->handle == nullptr) {
        const Error error = win32::lastError();
        delete thread;
        return {ThreadHandle::invalid, error};
    }
    return {win32::handleOfThread(thread), {}};
}

// A thread whose body has returned is left alone, as on POSIX: it may be on
// its way out of the system, where suspending it is refused or never ends.
// Windows takes no signal to stop a thread, so nothing stays asked: the wait
// has nothing to wait for, and each failure is whole.
Error suspendThread(ThreadHandle handle, unsigned /*waitMilliseconds*/) {
    if (win32::threadOf(handle)->finished.load(std::memory_order_acquire)) return {};
    const HANDLE thread = win32::threadOf(handle)->handle;
    // Ended without its body returning (ExitThread): the system would suspend what is left of it.
    if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) return Error{threadGoneCode};
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) return win32::lastError();
    // SuspendThread only asks; reading the context waits until the thread has
    // really stopped.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(thread, &context)) {
        const Error error = win32::lastError();
        ResumeThread(thread);
        return error;
    }
    return {};
}

Error resumeThread(ThreadHandle handle) {
    if (ResumeThread(win32::threadOf(handle)->handle) == static_cast<DWORD>(-1)) return win32::lastError();
    return {};
}

void letSuspensionsIn() {}

bool threadFinished(ThreadHandle handle) { return win32::threadOf(handle)->finished.load(std::memory_order_acquire); }

void closeThread(ThreadHandle handle) {
    if (handle == ThreadHandle::invalid) return;
    Win32Thread* thread = win32::threadOf(handle);
    CloseHandle(thread->handle);
    if (thread->finished.load(std::memory_order_acquire)) delete thread;
}

}  // namespace qk::os
