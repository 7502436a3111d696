// Threads that another thread can stop wherever they stand, as Windows'
// SuspendThread does. POSIX has no such call, so a suspension is a signal
// whose handler parks the thread until it is resumed.
//
// The handler uses only calls that POSIX lists as async-signal-safe: it posts
// a semaphore to say it has stopped, then blocks in read() on a pipe of the
// thread's own, which resume writes one byte to. Nothing else of the thread
// touches that pipe, and system calls the signal interrupts are restarted, so
// a thread parked inside a read or a write goes on with it exactly where it
// stood.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "os/os.h"
#include "os/posix/posix_thread.h"

namespace qk::os {

using posix::PosixThread;
using posix::threadOf;

namespace {

constexpr int suspendSignal = SIGUSR1;

thread_local PosixThread* currentThread = nullptr;

void onSuspendSignal(int) {
    const int savedErrno = errno;
    if (PosixThread* self = currentThread) {
        sem_post(&self->stopped);
        char wakeUp = 0;
        while (read(self->resumePipe[0], &wakeUp, 1) < 0 && errno == EINTR) {
        }
    }
    errno = savedErrno;
}

// Without the handler the first suspension would end the process by the
// signal's default action, so a refusal stops the thread from starting.
Error installSuspendHandler() {
    static const Error installed = [] {
        struct sigaction action {};
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        action.sa_handler = onSuspendSignal;
        return sigaction(suspendSignal, &action, nullptr) == 0 ? Error{} : Error{errno};
    }();
    return installed;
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
    self->body(self->context);
    // No suspension may park a thread that has finished: the signal is held
    // from here on, and a suspender that saw the thread still running gets
    // the post below in place of the parked handler's. The record stays
    // until the thread is joined, so touching it after the flag is safe.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    self->finished.store(true, std::memory_order_release);
    sem_post(&self->stopped);
    return nullptr;
}

void destroy(PosixThread* thread) {
    if (thread->semaphoreReady) sem_destroy(&thread->stopped);
    for (const int end : thread->resumePipe) {
        if (end >= 0) close(end);
    }
    delete thread;
}

}  // namespace

Result<ThreadHandle> startThread(void (*body)(void*), void* context) {
    if (const Error error = installSuspendHandler(); !error.ok()) return {ThreadHandle::invalid, error};
    auto* thread = new PosixThread;
    thread->body = body;
    thread->context = context;
    if (sem_init(&thread->stopped, 0, 0) != 0) {
        const Error error{errno};
        destroy(thread);
        return {ThreadHandle::invalid, error};
    }
    thread->semaphoreReady = true;
    if (pipe2(thread->resumePipe, O_CLOEXEC) != 0) {
        const Error error{errno};
        destroy(thread);
        return {ThreadHandle::invalid, error};
    }
    const sigset_t signals = suspendSignalOnly();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    const int failed = pthread_create(&thread->id, nullptr, threadEntry, thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failed != 0) {
        destroy(thread);
        return {ThreadHandle::invalid, Error{failed}};
    }
    return {static_cast<ThreadHandle>(reinterpret_cast<std::intptr_t>(thread)), {}};
}

Error suspendThread(ThreadHandle handle) {
    PosixThread* thread = threadOf(handle);
    if (thread->finished.load(std::memory_order_acquire) || thread->suspended.exchange(true)) return {};
    if (const int failed = pthread_kill(thread->id, suspendSignal); failed != 0) {
        thread->suspended.store(false);
        return Error{failed};
    }
    while (sem_wait(&thread->stopped) != 0 && errno == EINTR) {
    }
    return {};
}

// Only a suspension that happened is undone, so a stray resume can never
// leave the next suspension without effect.
Error resumeThread(ThreadHandle handle) {
    PosixThread* thread = threadOf(handle);
    if (!thread->suspended.exchange(false)) return {};
    const char wakeUp = 1;
    for (;;) {
        if (write(thread->resumePipe[1], &wakeUp, 1) == 1) return {};
        if (errno != EINTR) return Error{errno};
    }
}

bool threadFinished(ThreadHandle handle) { return threadOf(handle)->finished.load(std::memory_order_acquire); }

// Like closing a Windows thread handle: a thread still running runs on,
// detached, and keeps its record, which it may be standing on.
void closeThread(ThreadHandle handle) {
    if (handle == ThreadHandle::invalid) return;
    PosixThread* thread = threadOf(handle);
    if (thread->joined) {
        destroy(thread);
        return;
    }
    if (!thread->finished.load(std::memory_order_acquire)) {
        pthread_detach(thread->id);
        return;
    }
    pthread_join(thread->id, nullptr);
    destroy(thread);
}

}  // namespace qk::os
