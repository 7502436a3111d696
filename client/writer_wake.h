// How a writer sleeps while it has nothing to write, and how a thread that
// hands it something wakes it. The writer says it is asleep, then looks for
// work once more; the other thread publishes its work, then looks whether
// the writer is asleep. Each of the four is sequentially consistent (the
// work published and looked at included), so at least one of the two sees
// the other. Only a writer that said it was asleep costs the other thread
// a system call, so a thread that hands over at full speed makes none.
#pragma once

#include <atomic>
#include <cstddef>

#include "os/os.h"

namespace qk {

// What one thread writes often is kept off the cache lines another thread
// writes, so that neither pulls the other's line away on every write.
inline constexpr std::size_t cacheLineBytes = 64;

struct WriterWake {
    alignas(cacheLineBytes) std::atomic<bool> asleep{false};
    os::WakeHandle handle = os::WakeHandle::invalid;  // invalid: the system gave none, and the writer never sleeps long
};

// Called after publishing work (or a flag) for the writer with a
// sequentially consistent store.
// Frozen: safe, and in a crash handler.
inline void wakeWriter(WriterWake& wake) {
    if (wake.asleep.load(std::memory_order_seq_cst) && wake.asleep.exchange(false, std::memory_order_seq_cst)) {
        os::wake(wake.handle);
    }
}

// The writer's side: sleeps until woken, unless `workWaiting()`, which
// loads what it looks at sequentially consistently, finds something once
// the writer has said it sleeps. Needs a handle.
template <typename WorkWaiting>
void sleepUnlessWorkWaits(WriterWake& wake, WorkWaiting workWaiting) {
    wake.asleep.store(true, std::memory_order_seq_cst);
    if (!workWaiting()) os::sleepUntilWoken(wake.handle);
    wake.asleep.store(false, std::memory_order_relaxed);
}

}  // namespace qk
