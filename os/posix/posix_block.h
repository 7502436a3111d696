// A control block on POSIX: a shared-memory object, or an anonymous mapping
// for a block with no name.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "os/os.h"

namespace qk::os::posix {

// The record behind a block handle. It lives in a page of its own, taken
// from the system and given back to it, never from the heap: the client
// closes its block while its turn thread may be frozen in the allocator.
struct PosixBlock {
    int descriptor = -1;  // -1 for an unnamed block
    // A name is '/' and at most NAME_MAX bytes, then its NUL.
    std::array<char, 258> nameToRemove{};  // set when this side created the object
    std::array<char, 258> objectName{};    // the name the client opened or created, to see it replaced
    void (*onClose)(int) = nullptr;        // what the creating side does once the name is gone
    int onCloseArgument = -1;
};

// A new record for the descriptor, or the error of the mapping that failed.
Result<BlockHandle> blockHandleFor(int descriptor, std::string_view nameToRemove = {}, void (*onClose)(int) = nullptr,
                                   int onCloseArgument = -1);

// Creates the object of blockBytes zero bytes, or fails with EEXIST
// when the name is taken. Returns the descriptor.
Result<int> createBlockObject(const std::string& objectName);

}  // namespace qk::os::posix
