// Files a team asks for by name on POSIX: the log and the recording.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "os/os.h"
#include "protocol/unicode.h"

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
    const int startFlag = start == FileStart::atItsEnd ? O_APPEND : O_TRUNC;
    const int file = open(bytes->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | startFlag, 0644);
    if (file < 0) return {FileHandle::invalid, Error{errno}};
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
