// Outputs written whole on POSIX: a new file beside the place, renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/platform_side.h"
#include "os/posix/posix_output.h"
#include "text/unicode.h"

namespace qk::os {
namespace {

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

int descriptorOf(FileHandle handle) { return static_cast<int>(handle); }

}  // namespace

Result<StagedFile> createStagedFile(std::u16string_view path) {
    const auto bytes = utf16ToUtf8Escaped(path);
    if (!bytes) return {{}, Error{EINVAL}};
    const Result<posix::OpenedOutput> opened = posix::openOutput(*bytes, posix::OutputWay::staged);
    if (!opened.ok()) return {{}, opened.error};
    const posix::OpenedOutput& output = opened.value;
    return {{static_cast<FileHandle>(output.file), static_cast<FileHandle>(output.folder),
             posix::pathIn(output.folderPath, output.stagingName), posix::pathIn(output.folderPath, output.name)},
            {}};
}

Error placeStagedFile(StagedFile& staged) {
    if (staged.file == FileHandle::invalid) return {};
    const int folder = descriptorOf(staged.folder);
    const int file = descriptorOf(staged.file);
    const std::string stagingName = nameOf(staged.staging);
    const std::string placeName = nameOf(staged.place);
    // A file of this user's keeps its permissions; what another user left
    // there lends the new one none of its own.
    struct stat earlier {};
    if (fstatat(folder, placeName.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(earlier.st_mode) &&
        earlier.st_uid == geteuid()) {
        fchmod(file, earlier.st_mode & 0777);
    }
    Error error;
    if (close(file) != 0 && errno != EINTR) error = Error{errno};
    if (error.ok() && renameat(folder, stagingName.c_str(), folder, placeName.c_str()) != 0) error = Error{errno};
    if (!error.ok()) unlinkat(folder, stagingName.c_str(), 0);
    close(folder);
    staged = {};
    return error;
}

void discardStagedFile(StagedFile& staged) {
    if (staged.file == FileHandle::invalid) return;
    const int folder = descriptorOf(staged.folder);
    close(descriptorOf(staged.file));
    unlinkat(folder, nameOf(staged.staging).c_str(), 0);
    close(folder);
    staged = {};
}

}  // namespace qk::os
