// The limits on the names of pipes and mappings on Windows, for messages.
#include "os/platform_side.h"
#include "os/win32/win32_handles.h"

namespace qk::os {

bool isNameTooLong(Error error) {
    return error.code == ERROR_FILENAME_EXCED_RANGE || error.code == ERROR_BUFFER_OVERFLOW;
}

bool isTimedOut(Error error) { return error.code == WAIT_TIMEOUT || error.code == ERROR_TIMEOUT; }

bool isHeldElsewhere(Error error) { return error.code == ERROR_ALREADY_EXISTS; }

std::string nameLimit(ChannelKind kind) {
    if (kind == ChannelKind::block) return "an object name holds at most " + std::to_string(MAX_PATH) + " characters";
    return "a pipe name holds at most 256 characters";
}

}  // namespace qk::os
