// The limits on the names that channels map to on POSIX, for messages.
#include <limits.h>
#include <sys/un.h>

#include <cerrno>

#include "os/platform_side.h"

namespace qk::os {

bool isNameTooLong(Error error) { return error.code == ENAMETOOLONG; }

bool isTimedOut(Error error) { return error.code == ETIMEDOUT; }

bool isHeldElsewhere(Error error) { return error.code == EBUSY; }

std::string nameLimit(ChannelKind kind) {
    if (kind == ChannelKind::block) return "a shared-memory name holds at most " + std::to_string(NAME_MAX) + " bytes";
    return "a socket path holds at most " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
           " bytes, and each byte of the argument other than A-Z a-z 0-9 . _ - takes three";
}

}  // namespace qk::os
