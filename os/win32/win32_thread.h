// The record behind a thread handle on Windows, shared by the client's
// thread calls and the platform side's wait.
#pragma once

#include <atomic>

#include "os/win32/win32_handles.h"

namespace qk::os::win32 {

struct Win32Thread {
    HANDLE handle;
    void (*body)(void*);
    void* context;
    // Set by the thread as its body returns: asking costs no call to the system.
    std::atomic<bool> finished{false};
};

inline Win32Thread* threadOf(ThreadHandle handle) {
    return reinterpret_cast<Win32Thread*>(static_cast<std::intptr_t>(handle));
}

inline ThreadHandle handleOfThread(Win32Thread* thread) {
    return static_cast<ThreadHandle>(reinterpret_cast<std::intptr_t>(thread));
}

}  // namespace qk::os::win32
