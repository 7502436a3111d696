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
//
// A signal can be held: blocked by the thread's own code, or kept back by
// the system. So the suspender waits for the park a bounded time only, and
// the suspension stays asked until it takes hold or is withdrawn; the record's
// `suspension`, not the semaphore's count, says where it stands.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "os/os.h"
#include "os/posix/posix_thread.h"

namespace qk::os {

using posix::PosixThread;
using posix::Suspension;
using posix::threadOf;

namespace {

constexpr int suspendSignal = SIGUSR1;

thread_local PosixThread* currentThread = nullptr;

// A signal whose suspension was withdrawn before it came stops nothing.
void onSuspendSignal(int) {
    const int savedErrno = errno;
    PosixThread* self = currentThread;
    Suspension asked = Suspension::asked;
    if (self != nullptr && self->suspension.compare_exchange_strong(asked, Suspension::parked)) {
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
    self->kernelId.store(static_cast<long>(syscall(SYS_gettid)), std::memory_order_release);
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

namespace {

// Whether the system no longer runs the thread, and its body never
// returned: it ended from inside (pthread_exit), which sets no flag of ours.
// One whose body returned just now is not gone but finished, and left alone.
bool threadHasGone(const PosixThread& thread) {
    const long kernelId = thread.kernelId.load(std::memory_order_acquire);
    return kernelId != 0 && syscall(SYS_tgkill, getpid(), kernelId, 0) != 0 && errno == ESRCH &&
           !thread.finished.load(std::memory_order_acquire);
}

// Whether the thread holds the suspend signal blocked, as /proc tells it,
// read into a buffer of our own: no heap, no stream, no locale.
bool holdsTheSignalBlocked(long kernelId) {
    char path[64] = "/proc/self/task/";
    char* const end = path + sizeof path - sizeof "/status";
    char* const at = std::to_chars(path + std::strlen(path), end, kernelId).ptr;
    std::memcpy(at, "/status", sizeof "/status");
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    char status[4096];
    std::size_t length = 0;
    while (length < sizeof status) {
        const ssize_t got = read(file, status + length, sizeof status - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
    }
    close(file);
    const std::string_view text{status, length};
    constexpr std::string_view label = "\nSigBlk:";
    const std::size_t line = text.find(label);
    if (line == std::string_view::npos) return false;
    std::string_view mask = text.substr(line + label.size());
    while (!mask.empty() && (mask.front() == '\t' || mask.front() == ' ')) mask.remove_prefix(1);
    unsigned long long blocked = 0;
    if (std::from_chars(mask.data(), mask.data() + mask.size(), blocked, 16).ec != std::errc{}) return false;
    return ((blocked >> (suspendSignal - 1)) & 1) != 0;
}

// Why a suspension asked has not taken hold, looked at once the wait is
// over: a few system calls.
Error whyNotStopped(const PosixThread& thread) {
    if (threadHasGone(thread)) return Error{threadGoneCode};
    const long kernelId = thread.kernelId.load(std::memory_order_acquire);
    if (kernelId != 0 && holdsTheSignalBlocked(kernelId)) return Error{suspensionHeldOffCode};
    return Error{notStoppedYetCode};
}

// Waits for a post until `until` on the steady clock, or a little past it.
void waitForAPost(sem_t& semaphore, std::int64_t until) {
    const std::int64_t left = until - monotonicNanoseconds();
    if (left <= 0) return;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    const std::int64_t end = static_cast<std::int64_t>(at.tv_nsec) + left;
    at.tv_sec += static_cast<time_t>(end / 1'000'000'000);
    at.tv_nsec = static_cast<long>(end % 1'000'000'000);
    sem_clockwait(&semaphore, CLOCK_MONOTONIC, &at);
#else
    // The wall clock may be set meanwhile: a millisecond at a time, so that
    // a clock set back holds the wait no longer than that.
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    const std::int64_t end = static_cast<std::int64_t>(at.tv_nsec) + (left < 1'000'000 ? left : 1'000'000);
    at.tv_sec += static_cast<time_t>(end / 1'000'000'000);
    at.tv_nsec = static_cast<long>(end % 1'000'000'000);
    sem_timedwait(&semaphore, &at);
#endif
}

}  // namespace

Error suspendThread(ThreadHandle handle, unsigned waitMilliseconds) {
    PosixThread* thread = threadOf(handle);
    if (thread->finished.load(std::memory_order_acquire)) return {};
    Suspension seen = Suspension::none;
    if (thread->suspension.compare_exchange_strong(seen, Suspension::asked, std::memory_order_acq_rel)) {
        if (threadHasGone(*thread)) {
            thread->suspension.store(Suspension::none);
            return Error{threadGoneCode};
        }
        if (const int failed = pthread_kill(thread->id, suspendSignal); failed != 0) {
            Suspension asked = Suspension::asked;
            // A signal of a suspension withdrawn earlier may have parked it
            // meanwhile, or the thread may have finished.
            if (thread->suspension.compare_exchange_strong(asked, Suspension::none) &&
                !thread->finished.load(std::memory_order_acquire)) {
                return Error{failed};
            }
            return {};
        }
    } else if (seen == Suspension::parked) {
        return {};
    }
    // Asked, now or by an earlier call: a post is only a hint to look again.
    const std::int64_t until = monotonicNanoseconds() + static_cast<std::int64_t>(waitMilliseconds) * 1'000'000;
    for (;;) {
        if (thread->suspension.load(std::memory_order_acquire) == Suspension::parked) return {};
        if (thread->finished.load(std::memory_order_acquire)) {
            // It holds the signal from its end on: nothing will take the suspension.
            Suspension asked = Suspension::asked;
            thread->suspension.compare_exchange_strong(asked, Suspension::none);
            return {};
        }
        if (monotonicNanoseconds() >= until) {
            const Error why = whyNotStopped(*thread);
            if (why.code == threadGoneCode) {
                // Nothing is left to take it.
                Suspension asked = Suspension::asked;
                thread->suspension.compare_exchange_strong(asked, Suspension::none);
            }
            return why;
        }
        waitForAPost(thread->stopped, until);
    }
}

// Only a suspension that happened is undone, so a stray resume can never
// leave the next suspension without effect; one still asked is withdrawn,
// and its signal, should it come, finds nothing asked.
Error resumeThread(ThreadHandle handle) {
    PosixThread* thread = threadOf(handle);
    for (Suspension seen = thread->suspension.load(std::memory_order_acquire);;) {
        if (seen == Suspension::none) return {};
        const Suspension was = seen;
        if (thread->suspension.compare_exchange_weak(seen, Suspension::none, std::memory_order_acq_rel)) {
            if (was == Suspension::asked) return {};
            break;
        }
    }
    const char wakeUp = 1;
    for (;;) {
        if (write(thread->resumePipe[1], &wakeUp, 1) == 1) return {};
        if (errno != EINTR) {
            const Error error{errno};
            thread->suspension.store(Suspension::parked, std::memory_order_release);  // still parked
            return error;
        }
    }
}

void letSuspensionsIn() {
    const sigset_t signals = suspendSignalOnly();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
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
