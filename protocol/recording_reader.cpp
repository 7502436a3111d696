// Reading a recording file back, apart from beginning one: the client links
// only the writing, and never the file system library this needs.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "protocol/recording_file.h"
#include "protocol/unicode.h"

namespace qk {

std::string readRecordingFile(const std::string& path, Recording& recording) {
    const std::string shown = escapedForDisplay(utf8ToUtf16Escaped(path));
    // A pipe or a device would block the reader, or never end: only a file is read.
    std::error_code statusError;
    const auto status = std::filesystem::status(path, statusError);
    if (!statusError && status.type() != std::filesystem::file_type::regular) {
        return "cannot read the recording " + shown + ": it is not a regular file";
    }
    std::ifstream file{path, std::ios::binary};
    if (!file) return "cannot read the recording " + shown + ": " + std::strerror(errno);
    const std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    if (file.bad()) return "cannot read the recording " + shown + ": " + std::strerror(errno);
    if (std::string error = parseRecording(std::as_bytes(std::span{text}), recording); !error.empty()) {
        return "cannot use the recording " + shown + ": " + error;
    }
    return {};
}

}  // namespace qk
