// The limits on the names that channels map to on POSIX, what stands where a
// channel's name should be, and names nobody can guess, for messages and for
// a match's own names.
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "os/platform_side.h"
#include "os/posix/posix_channels.h"
#include "os/posix/posix_output.h"
#include "text/unicode.h"

namespace qk::os {
namespace {

std::string kindInWords(mode_t mode) {
    if (S_ISREG(mode)) return "a file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
}

std::string ownerInWords(uid_t uid) {
    std::array<char, 1024> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string number = "uid " + std::to_string(uid);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return number;
    return "user " + escapedForDisplay(utf8ToUtf16Escaped(found->pw_name)) + " (" + number + ")";
}

// "PATH is a FIFO of user bob (uid 1001)", looked at without following a link.
std::string placeInWords(const std::string& path) {
    const std::string shown = escapedForDisplay(utf8ToUtf16Escaped(path));
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return shown + " cannot be looked at: " + errorText(Error{errno});
    std::string words = shown + " is " + kindInWords(status.st_mode) + " of " + ownerInWords(status.st_uid);
    if (status.st_uid == geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::array<char, 16> mode{};
        std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(status.st_mode & 07777));
        words += ", open to others (mode " + std::string{mode.data()} + ")";
    }
    return words;
}

}  // namespace

bool isNameTooLong(Error error) { return error.code == ENAMETOOLONG; }

bool isTimedOut(Error error) { return error.code == ETIMEDOUT; }

bool isHeldElsewhere(Error error) { return error.code == EBUSY; }

std::string nameLimit(ChannelKind kind) {
    if (kind == ChannelKind::block) return "a shared-memory name holds at most " + std::to_string(NAME_MAX) + " bytes";
    return "a pipe name holds at most " + std::to_string(posix::longestPipeName) + " UTF-16 units, as on Windows";
}

Result<std::string> unguessableName() { return posix::randomHex(8); }

std::string takenChannelPlaceInWords(ChannelKind kind, std::string_view blockName) {
    if (kind == ChannelKind::pipe) return placeInWords(posix::socketDirectory());
#if defined(__linux__)
    return placeInWords("/dev/shm" + posix::sharedMemoryNameFor(blockName));
#else
    return "the shared-memory object " + escapedForDisplay(utf8ToUtf16Escaped(posix::sharedMemoryNameFor(blockName)));
#endif
}

}  // namespace qk::os
