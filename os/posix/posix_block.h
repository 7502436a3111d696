// A control block on POSIX: a shared-memory object, or an anonymous mapping
// for a block with no name.
#pragma once

#include <string>

#include "os/os.h"

namespace qk::os::posix {

struct PosixBlock {
    int descriptor = -1;             // -1 for an unnamed block
    std::string nameToRemove;        // set when this side created the object
    void (*onClose)(int) = nullptr;  // what the creating side does once the name is gone
    int onCloseArgument = -1;
};

inline BlockHandle handleOf(PosixBlock* block) {
    return static_cast<BlockHandle>(reinterpret_cast<std::intptr_t>(block));
}

// Creates the object of controlBlockBytes zero bytes, or fails with EEXIST
// when the name is taken. Returns the descriptor.
Result<int> createBlockObject(const std::string& objectName);

}  // namespace qk::os::posix
