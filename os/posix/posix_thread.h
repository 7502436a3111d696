// The record behind a thread handle on POSIX, shared by the client's thread
// calls and the platform side's wait.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

#include "os/os.h"

namespace qk::os::posix {

struct PosixThread {
    pthread_t id{};
    void (*body)(void*){};
    void* context{};
    std::atomic<bool> suspended{false};
    std::atomic<bool> finished{false};
    sem_t stopped{};            // posted by the thread once it is parked, or has finished
    int resumePipe[2]{-1, -1};  // one byte written to [1] lets a parked thread go on
    bool semaphoreReady = false;
    bool joined = false;  // waited for to the end; touched by the handle's owner only
};

inline PosixThread* threadOf(ThreadHandle handle) {
    return reinterpret_cast<PosixThread*>(static_cast<std::intptr_t>(handle));
}

}  // namespace qk::os::posix
