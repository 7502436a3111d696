// The platform's side of a control block: always a new object, so that a
// letter left by a run that died can never reach the next client.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/platform_side.h"
#include "os/posix/posix_block.h"
#include "os/posix/posix_channels.h"
#include "os/posix/posix_leftovers.h"

namespace qk::os {

namespace {

// What stands at the name is looked at without following a link and without
// blocking (a FIFO would hold an open for ever), and is replaced only when it
// is a block of this user's that no live platform holds: the platform that
// made a block holds a lock on it for as long as it runs, which goes with its
// process however that ends, so a block nobody holds was left by a run that
// died. Anything else there is not this user's to use or remove.
Error clearName(const std::string& objectName) {
    const int existing = shm_open(objectName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (existing < 0) {
        if (errno == ENOENT) return {};
        const bool taken = errno == ELOOP || errno == EACCES || errno == EPERM || errno == ENXIO;
        return Error{taken ? channelNameTakenCode : errno};
    }
    struct stat status {};
    const bool ours = fstat(existing, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid();
    const bool held = ours && flock(existing, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(existing);
    if (!ours) return Error{channelNameTakenCode};
    if (held) return Error{EBUSY};
    shm_unlink(objectName.c_str());
    return {};
}

}  // namespace

Result<BlockHandle> createFreshBlock(std::string_view name) {
    if (name.empty()) return posix::blockHandleFor(-1);
    const std::string objectName = posix::sharedMemoryNameFor(name);
    if (const Error error = clearName(objectName); !error.ok()) return {BlockHandle::invalid, error};
    const Result<int> descriptor = posix::createBlockObject(objectName);
    // Something made at the name since it was cleared is not this side's.
    if (!descriptor.ok() && descriptor.error.code == EEXIST) return {BlockHandle::invalid, Error{channelNameTakenCode}};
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
