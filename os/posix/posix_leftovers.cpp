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

// A slot is claimed before it is filled and published after, so that two
// threads never fill one slot and the handler never reads a half-filled one.
enum SlotState : int { freeSlot, fillingSlot, usedSlot };

struct Leftover {
    std::atomic<int> state{freeSlot};
    LeftoverKind kind{};
    pid_t process{};
    char name[256]{};
};

// Enough for every worker of a folder's replays (a block, a socket, a child
// each) on a machine of many processors, and the files beside them.
std::array<Leftover, 256> leftovers;

// The first interrupt's signal; 0 while there has been none.
std::atomic<int> firstInterrupt{0};

bool inUse(const Leftover& leftover) { return leftover.state.load(std::memory_order_acquire) == usedSlot; }

void killChildren() {
    for (Leftover& leftover : leftovers) {
        if (inUse(leftover) && leftover.kind == LeftoverKind::childProcess) kill(leftover.process, SIGKILL);
    }
}

void removeEverything() {
    for (Leftover& leftover : leftovers) {
        if (!inUse(leftover)) continue;
        switch (leftover.kind) {
            case LeftoverKind::socketPath:
            case LeftoverKind::file: unlink(leftover.name); break;
            case LeftoverKind::sharedMemoryName: shm_unlink(leftover.name); break;
            case LeftoverKind::childProcess: kill(leftover.process, SIGKILL); break;
        }
    }
}

// The first interrupt ends the children, so that whatever waits on them
// returns, and leaves the rest to the program, which finishes its outputs.
// A second one is the user insisting: everything goes at once.
void onInterrupt(int signalNumber) {
    int none = 0;
    if (firstInterrupt.compare_exchange_strong(none, signalNumber)) {
        killChildren();
        return;
    }
    removeEverything();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

}  // namespace

int rememberLeftover(LeftoverKind kind, const char* name, pid_t process) {
    if (std::strlen(name) >= sizeof Leftover::name) return -1;
    for (std::size_t slot = 0; slot < leftovers.size(); ++slot) {
        Leftover& leftover = leftovers[slot];
        int expected = freeSlot;
        if (!leftover.state.compare_exchange_strong(expected, fillingSlot, std::memory_order_acquire)) continue;
        leftover.kind = kind;
        leftover.process = process;
        std::memcpy(leftover.name, name, std::strlen(name) + 1);  // its length is checked above
        leftover.state.store(usedSlot, std::memory_order_release);
        // A child started after the first interrupt would outlive the run.
        if (kind == LeftoverKind::childProcess && firstInterrupt.load() != 0) kill(process, SIGKILL);
        return static_cast<int>(slot);
    }
    return -1;
}

void forgetLeftover(int slot) {
    if (slot >= 0) leftovers[static_cast<std::size_t>(slot)].state.store(freeSlot, std::memory_order_release);
}

}  // namespace qk::os::posix

namespace qk::os {

void cleanUpOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = posix::onInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}

std::optional<Interrupt> interruption() {
    switch (posix::firstInterrupt.load()) {
        case 0: return std::nullopt;
        case SIGINT: return Interrupt{128 + SIGINT, "SIGINT"};
        case SIGTERM: return Interrupt{128 + SIGTERM, "SIGTERM"};
        default: return Interrupt{128 + SIGHUP, "SIGHUP"};
    }
}

int removeFileOnInterrupt(const std::string& path) {
    return posix::rememberLeftover(posix::LeftoverKind::file, path.c_str());
}

void keepFileOnInterrupt(int mark) { posix::forgetLeftover(mark); }

}  // namespace qk::os
