#include "os/crash_turns.h"

#include <atomic>

namespace qk::os {
namespace {

constinit std::atomic<ThreadId> reportingThread{0};
constinit std::atomic<std::uint32_t> firstEndsBy{0};
constinit std::atomic<std::uint32_t> laterCrashes{0};

}  // namespace

CrashTurn takeCrashTurn(std::uint32_t endsBy) {
    const ThreadId self = currentThreadId();
    ThreadId reporting = 0;
    if (reportingThread.compare_exchange_strong(reporting, self, std::memory_order_acq_rel)) {
        firstEndsBy.store(endsBy, std::memory_order_release);
        return CrashTurn::first;
    }
    return reporting == self ? CrashTurn::again : CrashTurn::later;
}

bool aCrashIsReported() { return reportingThread.load(std::memory_order_acquire) != 0; }

void waitForTheFirstCrashToEnd() {
    laterCrashes.fetch_add(1, std::memory_order_acq_rel);
    sleepMilliseconds(laterCrashWaitMilliseconds);
    endByTheFirstCrash();
}

void endByTheFirstCrash() { endProcessBy(firstEndsBy.load(std::memory_order_acquire)); }

std::uint32_t laterCrashCount() { return laterCrashes.load(std::memory_order_acquire); }

void endProcessByCrash(const Crash& crash) { endProcessBy(crash.endsBy); }

}  // namespace qk::os
