// Control blocks as POSIX shared-memory objects. A named block is only
// trusted when it belongs to this user and is closed to everybody else.
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/posix_channels.h"
#include "platform/posix/posix_cleanup.h"

namespace qk {
namespace {

// Each block is a heap record passed around as an integer handle: opening allocates it, closing
// frees it, and mapping only reads its descriptor. A plain open first tries to create the object
// exclusively and turns to an existing one only when the name is taken, so whichever side comes
// first creates it. Only the creator keeps the name, and it unlinks it on close. An unnamed block
// has no object behind it and gets memory only when mapped, so two mappings of it share nothing.
struct PosixBlock {
    int descriptor;            // -1 for an unnamed block
    std::string nameToRemove;  // set when this side created the object
    int cleanupSlot = -1;
};

PosixBlock* blockOf(BlockHandle handle) { return reinterpret_cast<PosixBlock*>(static_cast<std::intptr_t>(handle)); }

BlockHandle handleOf(PosixBlock* block) { return static_cast<BlockHandle>(reinterpret_cast<std::intptr_t>(block)); }

int createExclusive(const std::string& name) {
    const int descriptor = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A new object has length zero and must be sized before it is mapped; the added bytes read as
    // zero. If that fails the name goes too, or later opens would find an object too short to use.
    // The reason is saved because the cleanup calls may overwrite errno.
    if (descriptor >= 0 && ftruncate(descriptor, controlBlockBytes) != 0) {
        const int reason = errno;
        close(descriptor);
        shm_unlink(name.c_str());
        errno = reason;
        return -1;
    }
    return descriptor;
}

int openExisting(const std::string& name) {
    const int descriptor = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (descriptor < 0) return -1;
    struct stat status {};
    int reason = 0;
    if (fstat(descriptor, &status) != 0) {
        reason = errno;
    } else if (status.st_uid != getuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        reason = EACCES;
    } else if (status.st_size < static_cast<off_t>(controlBlockBytes)) {
        reason = EINVAL;  // mapping past its end would fault on the first read
    }
    if (reason == 0) return descriptor;
    close(descriptor);
    errno = reason;
    return -1;
}

BlockHandle openNamed(std::string_view blockName, bool replaceStale) {
    const std::string name = posix::sharedMemoryNameFor(blockName);
    // Unlinking drops only the name: a process that still maps the old object keeps it, apart from
    // the new one.
    if (replaceStale) shm_unlink(name.c_str());
    int descriptor = createExclusive(name);
    if (descriptor >= 0) {
        const int slot =
            replaceStale ? posix::rememberLeftover(posix::LeftoverKind::sharedMemoryName, name.c_str()) : -1;
        return handleOf(new PosixBlock{descriptor, name, slot});
    }
    // After the unlink, EEXIST means another process took the name in between; a fresh block must
    // not adopt that object.
    if (errno != EEXIST || replaceStale) return BlockHandle::invalid;
    descriptor = openExisting(name);
    if (descriptor < 0) return BlockHandle::invalid;
    // The empty name marks an object the other side created, so closing leaves it in place.
    return handleOf(new PosixBlock{descriptor, {}});
}

}  // namespace

BlockHandle platformOpenBlock(std::string_view name) {
    if (name.empty()) return handleOf(new PosixBlock{-1, {}});
    return openNamed(name, false);
}

BlockHandle platformCreateFreshBlock(std::string_view name) {
    if (name.empty()) return handleOf(new PosixBlock{-1, {}});
    return openNamed(name, true);
}

ControlBlock* platformMapBlock(BlockHandle handle) {
    const PosixBlock* block = blockOf(handle);
    const int sharing = block->descriptor < 0 ? MAP_SHARED | MAP_ANONYMOUS : MAP_SHARED;
    void* view = mmap(nullptr, controlBlockBytes, PROT_READ | PROT_WRITE, sharing, block->descriptor, 0);
    return view == MAP_FAILED ? nullptr : static_cast<ControlBlock*>(view);
}

void platformUnmapBlock(ControlBlock* view) {
    if (view != nullptr) munmap(view, controlBlockBytes);
}

void platformCloseBlock(BlockHandle handle) {
    if (handle == BlockHandle::invalid) return;
    PosixBlock* block = blockOf(handle);
    if (block->descriptor >= 0) close(block->descriptor);
    if (!block->nameToRemove.empty()) shm_unlink(block->nameToRemove.c_str());
    posix::forgetLeftover(block->cleanupSlot);
    delete block;
}

}  // namespace qk
