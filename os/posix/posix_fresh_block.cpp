// The platform's side of a control block: always a new object, so that a
// letter left by a run that died can never reach the next client.
#include <sys/mman.h>

#include "os/platform_side.h"
#include "os/posix/posix_block.h"
#include "os/posix/posix_channels.h"
#include "os/posix/posix_leftovers.h"

namespace qk::os {

Result<BlockHandle> createFreshBlock(std::string_view name) {
    if (name.empty()) return posix::blockHandleFor(-1);
    const std::string objectName = posix::sharedMemoryNameFor(name);
    shm_unlink(objectName.c_str());
    const Result<int> descriptor = posix::createBlockObject(objectName);
    if (!descriptor.ok()) return {BlockHandle::invalid, descriptor.error};
    const int slot = posix::rememberLeftover(posix::LeftoverKind::sharedMemoryName, objectName.c_str());
    const Result<BlockHandle> block = posix::blockHandleFor(descriptor.value, objectName, posix::forgetLeftover, slot);
    if (!block.ok()) {
        shm_unlink(objectName.c_str());
        posix::forgetLeftover(slot);
    }
    return block;
}

}  // namespace qk::os
