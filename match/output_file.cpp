/*
 * Writes an output to a staging file and renames it into place once it is complete. begin opens
 * that file and registers it for removal on an interrupt; write remembers the first failure and
 * ignores later text; finish reports the failure or does the rename. discard drops an unfinished
 * output, and begin calls it first, so an object can be used again.
 */
#include "match/output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "os/platform_side.h"
#include "text/unicode.h"

namespace qk {
namespace fs = std::filesystem;

OutputFile::~OutputFile() { discard(); }

std::string OutputFile::reason(const std::string& why) const {
    return std::string{"cannot write "} + what_ + " " + escapedForDisplay(utf8ToUtf16Escaped(target_)) + ": " + why;
}

std::string OutputFile::begin(const std::string& target, const char* what) {
    discard();
    target_ = target;
    what_ = what;
    std::error_code ignored;  // a target that does not exist yet is the usual case
    const fs::file_status status = fs::status(target, ignored);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        return reason("it is not a regular file (a pipe or a device could block or never end)");
    }
    // Written through a link, as opening the link would: the link stays.
    place_ = target;
    if (fs::is_symlink(fs::symlink_status(target, ignored))) {
        std::error_code error;
        place_ = fs::weakly_canonical(target, error).string();
        if (error) return reason(error.message());
    }
    // The same folder keeps the rename within one file system; the process id keeps simultaneous
    // runs apart.
    staging_ = place_ + "." + std::to_string(os::processId()) + ".partial";
    stream_.reset(std::fopen(staging_.c_str(), "wb"));
    if (!stream_) {
        const std::string why = std::strerror(errno);
        // Cleared so that discard does not remove a file this object never opened.
        staging_.clear();
        return reason(why);
    }
    interruptMark_ = os::removeFileOnInterrupt(staging_);
    return {};
}

void OutputFile::write(std::string_view text) {
    if (!stream_ || writeError_ != 0) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream_.get()) != text.size()) writeError_ = errno != 0 ? errno : EIO;
}

std::string OutputFile::finish() {
    if (!stream_) return {};
    errno = 0;
    // Closing flushes buffered text, so a full disk may show only here.
    const bool notClosed = std::fclose(stream_.release()) != 0;
    if (writeError_ != 0 || notClosed) {
        // Read before discard, which resets writeError_.
        const int why = writeError_ != 0 ? writeError_ : errno != 0 ? errno : EIO;
        discard();
        return reason(std::strerror(why));
    }
    std::error_code error;
    fs::rename(staging_, place_, error);
    if (error) {
        discard();
        return reason(error.message());
    }
    os::keepFileOnInterrupt(std::exchange(interruptMark_, -1));
    staging_.clear();
    return {};
}

void OutputFile::discard() {
    // Closed before removal, since Windows may refuse to remove an open file.
    stream_.reset();
    writeError_ = 0;
    if (staging_.empty()) return;
    std::error_code error;
    fs::remove(staging_, error);
    staging_.clear();
    os::keepFileOnInterrupt(std::exchange(interruptMark_, -1));
}

}  // namespace qk
