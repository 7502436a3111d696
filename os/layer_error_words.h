// The words for the layer's own errors (os.h), the same on every system.
#pragma once

#include <cstdint>

#include "os/os.h"

namespace qk::os {

// Nothing for a code that is the system's own.
constexpr const char* layerErrorWords(std::int32_t code) {
    switch (code) {
        case notARegularFileCode: return "not a regular file (a pipe, a device or a folder)";
        case blockGoneCode: return "the block was shrunk or replaced";
        case linkInSharedFolderCode:
            return "a symbolic link in a folder that others may write, which could lead anywhere";
        case notThisUsersFileCode:
            return "in a folder that others may write, a file that is not this user's alone (another user's, or "
                   "linked under another name)";
        case channelNameTakenCode: return "the name is taken by something this user must neither use nor remove";
        case notStoppedYetCode: return "asked to stop, the thread has not stopped yet";
        case suspensionHeldOffCode: return "the thread holds the signal that stops it blocked";
        case threadGoneCode: return "the thread has ended without returning";
        default: return nullptr;
    }
}

}  // namespace qk::os
