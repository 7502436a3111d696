#include "os/posix/posix_leftovers.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include "os/platform_side.h"

namespace qk::os::posix {
namespace {

struct Leftover {
    std::atomic<bool> used{false};
    LeftoverKind kind{};
    pid_t process{};
    char name[256]{};
};

std::array<Leftover, 16> leftovers;

void onInterrupt(int signalNumber) {
    for (Leftover& leftover : leftovers) {
        if (!leftover.used.load(std::memory_order_acquire)) continue;
        switch (leftover.kind) {
            case LeftoverKind::socketPath: unlink(leftover.name); break;
            case LeftoverKind::sharedMemoryName: shm_unlink(leftover.name); break;
            case LeftoverKind::childProcess: kill(leftover.process, SIGKILL); break;
        }
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

}  // namespace

int rememberLeftover(LeftoverKind kind, const char* name, pid_t process) {
    if (std::strlen(name) >= sizeof Leftover::name) return -1;
    for (std::size_t slot = 0; slot < leftovers.size(); ++slot) {
        Leftover& leftover = leftovers[slot];
        if (leftover.used.load(std::memory_order_acquire)) continue;
        leftover.kind = kind;
        leftover.process = process;
        std::strcpy(leftover.name, name);
        leftover.used.store(true, std::memory_order_release);
        return static_cast<int>(slot);
    }
    return -1;
}

void forgetLeftover(int slot) {
    if (slot >= 0) leftovers[static_cast<std::size_t>(slot)].used.store(false, std::memory_order_release);
}

}  // namespace qk::os::posix

namespace qk::os {

void cleanUpOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = posix::onInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}

}  // namespace qk::os
