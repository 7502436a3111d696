// The platform's side of a control block: always a new object, so that a
// letter left by a run that died can never reach the next client.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "os/platform_side.h"
#include "os/posix/posix_block.h"
#include "os/posix/posix_channels.h"
#include "os/posix/posix_leftovers.h"

namespace qk::os {

namespace {

// The platform that made a block holds a lock on it for as long as it runs,
// which goes with its process however that ends: a block nobody holds was
// left by a run that died.
bool heldByALivePlatform(const std::string& objectName) {
    const int existing = shm_open(objectName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (existing < 0) return false;
    const bool held = flock(existing, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(existing);
    return held;
}

}  // namespace

Result<BlockHandle> createFreshBlock(std::string_view name) {
    if (name.empty()) return posix::blockHandleFor(-1);
    const std::string objectName = posix::sharedMemoryNameFor(name);
    if (heldByALivePlatform(objectName)) return {BlockHandle::invalid, Error{EBUSY}};
    shm_unlink(objectName.c_str());
    const Result<int> descriptor = posix::createBlockObject(objectName);
    if (!descriptor.ok()) return {BlockHandle::invalid, descriptor.error};
    // Held from here on. Only another platform starting on this very name
    // can be looking at it now: that one takes the name, this one is refused.
    if (flock(descriptor.value, LOCK_EX | LOCK_NB) != 0) {
        const Error error{errno == EWOULDBLOCK ? EBUSY : errno};
        close(descriptor.value);
        shm_unlink(objectName.c_str());
        return {BlockHandle::invalid, error};
    }
    const int slot = posix::rememberLeftover(posix::LeftoverKind::sharedMemoryName, objectName.c_str());
    const Result<BlockHandle> block = posix::blockHandleFor(descriptor.value, objectName, posix::forgetLeftover, slot);
    if (!block.ok()) {
        shm_unlink(objectName.c_str());
        posix::forgetLeftover(slot);
    }
    return block;
}

}  // namespace qk::os
