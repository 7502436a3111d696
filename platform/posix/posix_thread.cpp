// Threads that another thread can stop wherever they stand, as Windows'
// SuspendThread does. POSIX has no such call, so a suspension is a signal
// whose handler parks the thread on a semaphore until it is resumed.
//
// The handler touches nothing but the thread's own two semaphores, which no
// other code of that thread uses, and system calls it interrupts are
// restarted, so a thread parked inside a read or a write goes on with it
// exactly where it stood.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

namespace qk {
namespace {

constexpr int suspendSignal = SIGUSR1;

struct PosixThread {
    pthread_t id{};
    void (*body)(){};
    std::atomic<bool> suspended{false};
    std::atomic<bool> finished{false};
    sem_t stopped{};  // posted by the thread once it is parked, or has finished
    sem_t resumed{};  // posted to let a parked thread go on
};

thread_local PosixThread* currentThread = nullptr;

PosixThread* threadOf(ThreadHandle handle) {
    return reinterpret_cast<PosixThread*>(static_cast<std::intptr_t>(handle));
}

void waitOn(sem_t& semaphore) {
    while (sem_wait(&semaphore) != 0 && errno == EINTR) {
    }
}

void onSuspendSignal(int) {
    const int savedErrno = errno;
    if (PosixThread* self = currentThread) {
        sem_post(&self->stopped);
        waitOn(self->resumed);
    }
    errno = savedErrno;
}

void installSuspendHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        action.sa_handler = onSuspendSignal;
        sigaction(suspendSignal, &action, nullptr);
        return true;
    }();
    (void)installed;
}

sigset_t suspendSignalOnly() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, suspendSignal);
    return signals;
}

// The thread starts with the suspend signal blocked, so a suspension asked
// for before it knows its own record waits, pending, until it does.
void* threadEntry(void* argument) {
    auto* self = static_cast<PosixThread*>(argument);
    currentThread = self;
    const sigset_t signals = suspendSignalOnly();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    self->body();
    // A suspender waiting on a thread that has just ended must not wait for
    // ever. After the flag is set the record may be freed: touch it no more.
    sem_post(&self->stopped);
    self->finished.store(true, std::memory_order_release);
    return nullptr;
}

}  // namespace

ThreadHandle platformStartThread(void (*body)()) {
    installSuspendHandler();
    auto* thread = new PosixThread;
    thread->body = body;
    sem_init(&thread->stopped, 0, 0);
    sem_init(&thread->resumed, 0, 0);
    const sigset_t signals = suspendSignalOnly();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    const int failed = pthread_create(&thread->id, nullptr, threadEntry, thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failed != 0) {
        sem_destroy(&thread->stopped);
        sem_destroy(&thread->resumed);
        delete thread;
        errno = failed;
        return ThreadHandle::invalid;
    }
    return static_cast<ThreadHandle>(reinterpret_cast<std::intptr_t>(thread));
}

void platformSuspendThread(ThreadHandle handle) {
    PosixThread* thread = threadOf(handle);
    if (thread->finished.load(std::memory_order_acquire) || thread->suspended.exchange(true)) return;
    if (pthread_kill(thread->id, suspendSignal) != 0) return;
    waitOn(thread->stopped);
}

// Only a suspension that happened is undone, so a stray resume can never
// leave the next suspension without effect.
void platformResumeThread(ThreadHandle handle) {
    PosixThread* thread = threadOf(handle);
    if (thread->suspended.exchange(false)) sem_post(&thread->resumed);
}

bool platformThreadFinished(ThreadHandle handle) { return threadOf(handle)->finished.load(std::memory_order_acquire); }

// Like closing a Windows thread handle: a thread still running runs on,
// detached, and keeps its record, which it may be standing on.
void platformCloseThread(ThreadHandle handle) {
    if (handle == ThreadHandle::invalid) return;
    PosixThread* thread = threadOf(handle);
    if (!thread->finished.load(std::memory_order_acquire)) {
        pthread_detach(thread->id);
        return;
    }
    pthread_join(thread->id, nullptr);
    sem_destroy(&thread->stopped);
    sem_destroy(&thread->resumed);
    delete thread;
}

}  // namespace qk
