// Files a team asks for by name on POSIX: the log and the recording; and the
// one way every file written for the user is opened (posix_output.h).
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/os.h"
#include "os/posix/posix_output.h"
#include "text/unicode.h"

namespace qk::os {

namespace posix {
namespace {

// As many links as the system itself follows on one path.
constexpr int mostLinks = 40;

class Descriptor {
public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return descriptor_; }
    int release() { return std::exchange(descriptor_, -1); }
    void reset(int descriptor = -1) {
        if (descriptor_ >= 0) close(descriptor_);
        descriptor_ = descriptor;
    }

private:
    int descriptor_ = -1;
};

// Others may write the folder when its mode lets them, or when it belongs to
// someone other than this user or root: they can plant a link there, change
// one between a look and a write, or put a file of theirs where ours stood.
bool othersMayWrite(int folder) {
    struct stat status {};
    if (fstat(folder, &status) != 0) return true;
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (status.st_uid != geteuid() && status.st_uid != 0);
}

// Owned by this user, and under no second name, which another user could
// have made to a file of ours that they cannot reach otherwise.
bool thisUsersAlone(const struct stat& status) { return status.st_uid == geteuid() && status.st_nlink <= 1; }

// The path's components, pushed last first, so that the next one is at the back.
void pushComponents(std::vector<std::string>& left, std::string_view path) {
    std::vector<std::string> parts;
    for (std::size_t begin = 0; begin <= path.size();) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        if (end > begin) parts.emplace_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    left.insert(left.end(), parts.rbegin(), parts.rend());
}

int openRoot(bool absolute) { return open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }

struct Place {
    Descriptor folder;
    std::string folderPath;
    std::string name;
    bool shared = false;  // others may write the folder
    bool exists = false;
    struct stat status {};
};

// Walks the path from its start one component at a time, holding each folder
// open, as the system would, but follows a link only in a folder that nobody
// else may write: there the link is this user's to have made, and stays so.
// What is left at the end is a folder and a name that is no link.
Error findPlace(const std::string& path, Place& place) {
    if (path.empty() || path.find('\0') != std::string::npos) return Error{EINVAL};
    if (path.back() == '/') return Error{EISDIR};
    place.folder.reset(openRoot(path.front() == '/'));
    if (place.folder.get() < 0) return Error{errno};
    place.folderPath = path.front() == '/' ? "/" : "";
    std::vector<std::string> left;
    pushComponents(left, path);
    int links = 0;
    while (!left.empty()) {
        std::string name = std::move(left.back());
        left.pop_back();
        if (name == ".") continue;
        struct stat status {};
        if (fstatat(place.folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !left.empty()) return Error{errno};
            place.name = std::move(name);
            place.shared = othersMayWrite(place.folder.get());
            return {};
        }
        if (S_ISLNK(status.st_mode)) {
            if (othersMayWrite(place.folder.get())) return Error{linkInSharedFolderCode};
            if (++links > mostLinks) return Error{ELOOP};
            std::array<char, PATH_MAX> target{};
            const ssize_t length = readlinkat(place.folder.get(), name.c_str(), target.data(), target.size());
            if (length < 0) return Error{errno};
            if (length == 0) return Error{ENOENT};
            if (static_cast<std::size_t>(length) == target.size()) return Error{ENAMETOOLONG};
            const std::string_view leadsTo{target.data(), static_cast<std::size_t>(length)};
            if (leadsTo.front() == '/') {
                place.folder.reset(openRoot(true));
                if (place.folder.get() < 0) return Error{errno};
                place.folderPath = "/";
            }
            pushComponents(left, leadsTo);
            continue;
        }
        if (left.empty()) {
            place.name = std::move(name);
            place.shared = othersMayWrite(place.folder.get());
            place.exists = true;
            place.status = status;
            return {};
        }
        const int next = openat(place.folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return Error{errno};
        place.folder.reset(next);
        place.folderPath = pathIn(place.folderPath, name);
    }
    return Error{EISDIR};  // only "." components: a folder
}

// A staging name: the place's name (cut to leave room), a random part that
// nobody can guess and so make first, and ".partial".
Result<int> createStaged(const Place& place, std::string& stagingName) {
    constexpr std::size_t added = 1 + 16 + sizeof ".partial" - 1;
    const std::string base = place.name.substr(0, NAME_MAX - added);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const Result<std::string> random = randomHex(8);
        if (!random.ok()) return {-1, random.error};
        stagingName = base + "." + random.value + ".partial";
        const int file =
            openat(place.folder.get(), stagingName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file >= 0) return {file, {}};
        if (errno != EEXIST) return {-1, Error{errno}};
    }
    return {-1, Error{EEXIST}};
}

}  // namespace

std::string pathIn(const std::string& folderPath, const std::string& name) {
    if (folderPath.empty()) return name;
    return folderPath.back() == '/' ? folderPath + name : folderPath + "/" + name;
}

Result<std::string> randomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    for (std::size_t filled = 0; filled < random.size();) {
        const ssize_t count = getrandom(random.data() + filled, random.size() - filled, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return {{}, Error{errno}};
        filled += static_cast<std::size_t>(count);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : random) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return {std::move(hex), {}};
}

Result<OpenedOutput> openOutput(const std::string& path, OutputWay way) {
    // Something made or changed between the look and the open is looked at
    // again: in a folder others may write, it may be theirs.
    for (int look = 0; look < 4; ++look) {
        Place place;
        if (const Error error = findPlace(path, place); !error.ok()) return {{}, error};
        if (place.exists && !S_ISREG(place.status.st_mode)) return {{}, Error{notARegularFileCode}};
        if (place.exists && place.shared && !thisUsersAlone(place.status)) return {{}, Error{notThisUsersFileCode}};
        if (way == OutputWay::staged) {
            std::string stagingName;
            const Result<int> file = createStaged(place, stagingName);
            if (!file.ok()) return {{}, file.error};
            return {{file.value, place.folder.release(), place.folderPath, place.name, stagingName}, {}};
        }
        // Opened without blocking, since opening a pipe that nobody reads
        // blocks, and looked at again once open; emptied only once known to
        // be a regular file.
        const int created = place.exists ? 0 : O_CREAT | O_EXCL;
        const int appended = way == OutputWay::atItsEnd ? O_APPEND : 0;
        const int file = openat(place.folder.get(), place.name.c_str(),
                                O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | created | appended, 0600);
        if (file < 0 && (errno == EEXIST || errno == ELOOP || (errno == ENOENT && place.exists))) continue;
        if (file < 0) return {{}, Error{errno}};
        struct stat opened {};
        Error refused;
        if (fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            refused = Error{notARegularFileCode};
        } else if (place.shared && !thisUsersAlone(opened)) {
            refused = Error{notThisUsersFileCode};
        } else if (way == OutputWay::emptied && place.exists && ftruncate(file, 0) != 0) {
            refused = Error{errno};
        }
        if (!refused.ok()) {
            close(file);
            return {{}, refused};
        }
        fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
        return {{file, -1, place.folderPath, place.name, {}}, {}};
    }
    return {{}, Error{EAGAIN}};
}

}  // namespace posix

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
    if (!bytes) return {FileHandle::invalid, Error{EINVAL}};
    const Result<posix::OpenedOutput> opened = posix::openOutput(
        *bytes, start == FileStart::atItsEnd ? posix::OutputWay::atItsEnd : posix::OutputWay::emptied);
    if (!opened.ok()) return {FileHandle::invalid, opened.error};
    return {static_cast<FileHandle>(opened.value.file), {}};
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
