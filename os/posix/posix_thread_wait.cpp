#include <pthread.h>
#include <time.h>

#include "os/platform_side.h"
#include "os/posix/posix_thread.h"

namespace qk::os {

// A join with a time limit: the thread is reaped here, and closeThread then
// only frees its record.
bool waitThread(ThreadHandle handle, Deadline deadline) {
    posix::PosixThread* thread = posix::threadOf(handle);
    if (thread->joined) return true;
    int failed = 0;
    if (deadline.isNever()) {
        failed = pthread_join(thread->id, nullptr);
    } else {
        // The join's limit is on the wall clock; the remaining time is taken from the steady one.
        timespec at{};
        clock_gettime(CLOCK_REALTIME, &at);
        const long long milliseconds = deadline.remaining().count();
        at.tv_sec += static_cast<time_t>(milliseconds / 1000);
        at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000;
        if (at.tv_nsec >= 1'000'000'000) {
            at.tv_sec += 1;
            at.tv_nsec -= 1'000'000'000;
        }
        failed = pthread_timedjoin_np(thread->id, nullptr, &at);
    }
    thread->joined = failed == 0;
    return thread->joined;
}

}  // namespace qk::os
