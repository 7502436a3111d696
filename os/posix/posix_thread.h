// The record behind a thread handle on POSIX, shared by the client's thread
// calls and the platform side's wait.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

#include "os/os.h"

namespace qk::os::posix {

// Where a suspension stands. Only `asked` lets the signal's handler park the
// thread, and only a resume that finds it `parked` lets it go, so a signal
// that comes after its suspension was withdrawn stops nothing, and the pipe
// never holds a byte that no park will take.
enum class Suspension : int { none, asked, parked };

struct PosixThread {
    pthread_t id{};
    void (*body)(void*){};
    void* context{};
    std::atomic<Suspension> suspension{Suspension::none};
    std::atomic<bool> finished{false};
    std::atomic<long> kernelId{0};  // the system's number for the thread, set as it starts
    sem_t stopped{};            // posted by the thread once it is parked, or has finished: a hint, `suspension` says
    int resumePipe[2]{-1, -1};  // one byte written to [1] lets a parked thread go on
    bool semaphoreReady = false;
    bool joined = false;  // waited for to the end; touched by the handle's owner only
};

inline PosixThread* threadOf(ThreadHandle handle) {
    return reinterpret_cast<PosixThread*>(static_cast<std::intptr_t>(handle));
}

}  // namespace qk::os::posix
