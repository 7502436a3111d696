#include "os/posix/posix_channels.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "text/unicode.h"

namespace qk::os::posix {

std::string encodeChannelName(std::string_view bytes) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
        if (kept) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hexDigits[byte >> 4];
            encoded += hexDigits[byte & 0x0F];
        }
    }
    return encoded;
}

std::string socketDirectory() { return "/tmp/qk-" + std::to_string(getuid()); }

Result<std::string> socketPathFor(std::u16string_view pipeName) {
    if (!pipeName.starts_with(pipeNamespace)) return {{}, Error{EINVAL}};
    const auto rest = utf16ToUtf8Strict(pipeName.substr(pipeNamespace.size()));
    if (!rest) return {{}, Error{EILSEQ}};
    if (rest->empty()) return {{}, Error{EINVAL}};
    std::string path = socketDirectory() + "/" + encodeChannelName(*rest);
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return {{}, Error{ENAMETOOLONG}};
    return {std::move(path), {}};
}

std::string sharedMemoryNameFor(std::string_view blockName) {
    return "/qk-" + std::to_string(getuid()) + "-" + encodeChannelName(blockName);
}

DirectoryState socketDirectoryState(const std::string& directory) {
    struct stat status {};
    if (lstat(directory.c_str(), &status) != 0) {
        return errno == ENOENT ? DirectoryState::missing : DirectoryState::insecure;
    }
    const bool ours = S_ISDIR(status.st_mode) && status.st_uid == getuid();
    const bool closedToOthers = (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    return ours && closedToOthers ? DirectoryState::secure : DirectoryState::insecure;
}

}  // namespace qk::os::posix
