// Files a team asks for by name on POSIX: the log and the recording.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "os/os.h"
#include "text/unicode.h"

namespace qk::os {

std::optional<std::u16string> environmentVariable(std::u16string_view name) {
    const auto narrowName = utf16ToUtf8Strict(name);
    if (!narrowName) return std::nullopt;
    const char* value = std::getenv(narrowName->c_str());
    if (value == nullptr) return std::nullopt;
    return utf8ToUtf16Escaped(value);
}

Result<FileHandle> openFileForWriting(std::u16string_view path, FileStart start) {
    // The bytes the path came as, those that are no text included.
    const auto bytes = utf16ToUtf8Escaped(path);
    if (!bytes || bytes->empty() || bytes->find('\0') != std::string::npos) return {FileHandle::invalid, Error{EINVAL}};
    // Looked at before it is opened, since opening a pipe that nobody reads
    // blocks; and again once open, in case it changed in between. Emptying
    // waits until it is known to be a regular file.
    struct stat before {};
    if (stat(bytes->c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
        return {FileHandle::invalid, Error{notARegularFileCode}};
    }
    const int appendFlag = start == FileStart::atItsEnd ? O_APPEND : 0;
    const int file = open(bytes->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | appendFlag, 0644);
    if (file < 0) return {FileHandle::invalid, Error{errno}};
    struct stat opened {};
    if (fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(file);
        return {FileHandle::invalid, Error{notARegularFileCode}};
    }
    if (start == FileStart::empty && ftruncate(file, 0) != 0) {
        const Error error{errno};
        close(file);
        return {FileHandle::invalid, error};
    }
    fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
    return {static_cast<FileHandle>(file), {}};
}

Error writeFile(FileHandle file, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(static_cast<int>(file), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return Error{errno};
        if (written == 0) return Error{EIO};
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

void closeFile(FileHandle file) {
    if (file != FileHandle::invalid) close(static_cast<int>(file));
}

}  // namespace qk::os
