// Control blocks as POSIX shared-memory objects. A named block is only
// trusted when it belongs to this user and is closed to everybody else.
#include "os/posix/posix_block.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "os/posix/posix_channels.h"
#include "text/unicode.h"

namespace qk::os {
namespace posix {

Result<int> createBlockObject(const std::string& objectName) {
    const int descriptor = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) return {-1, Error{errno}};
    if (ftruncate(descriptor, blockBytes) != 0) {
        const Error error{errno};
        close(descriptor);
        shm_unlink(objectName.c_str());
        return {-1, error};
    }
    return {descriptor, {}};
}

Result<BlockHandle> blockHandleFor(int descriptor, std::string_view nameToRemove, void (*onClose)(int),
                                   int onCloseArgument) {
    void* page = mmap(nullptr, sizeof(PosixBlock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED || nameToRemove.size() >= PosixBlock{}.nameToRemove.size()) {
        const Error error{page == MAP_FAILED ? errno : ENAMETOOLONG};
        if (page != MAP_FAILED) munmap(page, sizeof(PosixBlock));
        if (descriptor >= 0) close(descriptor);
        return {BlockHandle::invalid, error};
    }
    auto* block = new (page) PosixBlock{descriptor, {}, {}, onClose, onCloseArgument};
    if (!nameToRemove.empty()) std::memcpy(block->nameToRemove.data(), nameToRemove.data(), nameToRemove.size());
    return {static_cast<BlockHandle>(reinterpret_cast<std::intptr_t>(block)), {}};
}

}  // namespace posix

namespace {

using posix::PosixBlock;

PosixBlock* blockOf(BlockHandle handle) { return reinterpret_cast<PosixBlock*>(static_cast<std::intptr_t>(handle)); }

// Whether the block's name now names another object. A name that is gone
// is not taken as a replacement: a platform may remove the name as soon as
// both sides hold the block, and go on writing letters into it.
bool nameTakenByAnother(const PosixBlock& block, const struct stat& ours) {
    if (block.objectName[0] == '\0') return false;
    // Without blocking: a FIFO planted at the name would hold the watch for ever.
    const int named = shm_open(block.objectName.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (named < 0) return false;
    struct stat current {};
    const bool another =
        fstat(named, &current) == 0 && (current.st_ino != ours.st_ino || current.st_dev != ours.st_dev);
    close(named);
    return another;
}

Result<int> openExisting(const std::string& objectName) {
    const int descriptor = shm_open(objectName.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
    if (descriptor < 0) return {-1, Error{errno}};
    struct stat status {};
    int reason = 0;
    if (fstat(descriptor, &status) != 0) {
        reason = errno;
    } else if (!S_ISREG(status.st_mode) || status.st_uid != getuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        reason = EACCES;
    } else if (status.st_size < static_cast<off_t>(blockBytes)) {
        reason = EINVAL;  // mapping past its end would fault on the first read
    }
    if (reason == 0) return {descriptor, {}};
    close(descriptor);
    return {-1, Error{reason}};
}

}  // namespace

// The narrow form on POSIX systems is UTF-8, the form file and object names take.
Result<std::string> narrowText(std::u16string_view text) {
    std::optional<std::string> narrow = utf16ToUtf8Strict(text);
    if (!narrow) return {{}, Error{EILSEQ}};
    return {std::move(*narrow), {}};
}

Result<BlockHandle> openBlock(std::string_view name) {
    if (name.empty()) return posix::blockHandleFor(-1);
    const std::string objectName = posix::sharedMemoryNameFor(name);
    Result<int> descriptor = posix::createBlockObject(objectName);
    const bool created = descriptor.ok();
    if (!created) {
        if (descriptor.error.code != EEXIST) return {BlockHandle::invalid, descriptor.error};
        descriptor = openExisting(objectName);
        if (!descriptor.ok()) return {BlockHandle::invalid, descriptor.error};
    }
    const Result<BlockHandle> block = posix::blockHandleFor(descriptor.value, created ? objectName : "");
    if (!block.ok()) {
        if (created) shm_unlink(objectName.c_str());
        return block;
    }
    auto& kept = blockOf(block.value)->objectName;
    if (objectName.size() < kept.size()) std::memcpy(kept.data(), objectName.data(), objectName.size());
    return block;
}

Result<void*> mapBlock(BlockHandle handle) {
    const PosixBlock* block = blockOf(handle);
    const int sharing = block->descriptor < 0 ? MAP_SHARED | MAP_ANONYMOUS : MAP_SHARED;
    void* view = mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, sharing, block->descriptor, 0);
    if (view == MAP_FAILED) return {nullptr, Error{errno}};
    return {view, {}};
}

// Read through the object with pread, which returns nothing past its end,
// where the mapping would raise SIGBUS. An unnamed block cannot be shrunk by
// anyone else, so its mapping is read.
Result<std::uint8_t> readBlockByte(BlockHandle handle, const void* view, std::size_t offset) {
    const PosixBlock* block = blockOf(handle);
    if (block->descriptor < 0) {
        auto* byte = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(view) + offset);
        return {std::atomic_ref<std::uint8_t>{*byte}.load(std::memory_order_acquire), {}};
    }
    std::uint8_t byte = 0;
    ssize_t count = 0;
    while ((count = pread(block->descriptor, &byte, 1, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
    }
    if (count < 0) return {0, Error{errno}};
    if (count == 0) return {0, Error{blockGoneCode}};
    return {byte, {}};
}

Error checkBlockServes(BlockHandle handle) {
    const PosixBlock* block = blockOf(handle);
    if (block->descriptor < 0) return {};
    struct stat ours {};
    if (fstat(block->descriptor, &ours) != 0) return Error{errno};
    if (ours.st_size < static_cast<off_t>(blockBytes) || nameTakenByAnother(*block, ours)) {
        return Error{blockGoneCode};
    }
    return {};
}

void unmapBlock(void* view) {
    if (view != nullptr) munmap(view, blockBytes);
}

void closeBlock(BlockHandle handle) {
    if (handle == BlockHandle::invalid) return;
    PosixBlock* block = blockOf(handle);
    if (block->descriptor >= 0) close(block->descriptor);
    if (block->nameToRemove[0] != '\0') shm_unlink(block->nameToRemove.data());
    if (block->onClose != nullptr) block->onClose(block->onCloseArgument);
    munmap(block, sizeof(PosixBlock));
}

}  // namespace qk::os
