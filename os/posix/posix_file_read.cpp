// Files read back on POSIX: recordings given to the stand-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/platform_side.h"
#include "text/unicode.h"

namespace qk::os {

Result<FileHandle> openFileForReading(std::u16string_view path) {
    const auto bytes = utf16ToUtf8Escaped(path);
    if (!bytes || bytes->empty() || bytes->find('\0') != std::string::npos) return {FileHandle::invalid, Error{EINVAL}};
    // Opened without blocking, so that a pipe nobody writes cannot hold the
    // open up, and refused once open unless it is a regular file: a pipe or
    // a device could block a read or never end.
    const int file = open(bytes->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file < 0) return {FileHandle::invalid, Error{errno}};
    struct stat opened {};
    if (fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(file);
        return {FileHandle::invalid, Error{notARegularFileCode}};
    }
    fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
    return {static_cast<FileHandle>(file), {}};
}

Result<std::size_t> readFile(FileHandle file, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t count = read(static_cast<int>(file), buffer.data(), buffer.size());
        if (count >= 0) return {static_cast<std::size_t>(count), {}};
        if (errno != EINTR) return {0, Error{errno}};
    }
}

}  // namespace qk::os
