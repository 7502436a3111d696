// Reading a recording file back, apart from beginning one: the client links
// only the writing, and never the file system library this needs.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "recording_files/recording_file.h"
#include "text/unicode.h"

namespace qk {

std::string RecordingFileReader::open(const std::string& path) {
    shownPath_ = escapedForDisplay(utf8ToUtf16Escaped(path));
    std::error_code statusError;
    const auto status = std::filesystem::status(path, statusError);
    if (!statusError && status.type() != std::filesystem::file_type::regular) {
        return "cannot read the recording " + shownPath_ + ": it is not a regular file";
    }
    file_.open(path, std::ios::binary);
    if (!file_) return "cannot read the recording " + shownPath_ + ": " + std::strerror(errno);
    if (std::string error = reader_.readHeader(); !error.empty()) {
        return "cannot use the recording " + shownPath_ + ": " + error;
    }
    return {};
}

std::size_t RecordingFileReader::read(std::span<std::byte> buffer) {
    file_.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    if (file_.bad()) readFailed_ = true;
    return static_cast<std::size_t>(file_.gcount());
}

std::string RecordingFileReader::failure() const {
    if (readFailed_) return "cannot read the recording " + shownPath_ + " to its end";
    if (!reader_.error().empty()) return "cannot use the recording " + shownPath_ + ": " + reader_.error();
    return {};
}

}  // namespace qk
