// Waking a sleeping thread on Linux: an eventfd, whose counter keeps a wake
// given while nobody sleeps and adds up several into one.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "os/os.h"

namespace qk::os {
namespace {

int descriptorOf(WakeHandle handle) { return static_cast<int>(handle); }

}  // namespace

Result<WakeHandle> makeWake() {
    const int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (descriptor < 0) return {WakeHandle::invalid, Error{errno}};
    return {static_cast<WakeHandle>(descriptor), {}};
}

// A full counter (2^64 - 2 wakes not taken) refuses the write: the wake is
// there all the same.
void wake(WakeHandle handle) {
    const std::uint64_t one = 1;
    while (write(descriptorOf(handle), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void sleepUntilWoken(WakeHandle handle) {
    pollfd woken{descriptorOf(handle), POLLIN, 0};
    while (poll(&woken, 1, -1) < 0 && errno == EINTR) {
    }
    std::uint64_t wakes = 0;
    while (read(descriptorOf(handle), &wakes, sizeof wakes) < 0 && errno == EINTR) {
    }
}

}  // namespace qk::os
