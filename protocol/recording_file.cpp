/*
 * Begins a recording file by writing its header, and reads one back by loading it whole into
 * memory for parseRecording to check and decode.
 */
#include "protocol/recording_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qk {

os::Result<os::FileHandle> startRecordingFile(std::u16string_view path, RecordingSide side) {
    const os::Result<os::FileHandle> file = os::openFileForWriting(path, os::FileStart::empty);
    if (!file.ok()) return file;
    const RecordingHeader header = makeRecordingHeader(side);
    if (const os::Error error = os::writeFile(file.value, bytesOf(header))) {
        // The caller gets only the invalid handle and the error, so the file must be closed here
        // or it would stay open.
        os::closeFile(file.value);
        return {os::FileHandle::invalid, error};
    }
    return file;
}

std::string readRecordingFile(const std::string& path, Recording& recording) {
    // Binary, because a text stream may translate line endings and so change the entries' bytes
    // and offsets.
    std::ifstream file{path, std::ios::binary};
    if (!file) return "cannot read the recording " + path + ": " + std::strerror(errno);
    const std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    if (file.bad()) return "cannot read the recording " + path + ": " + std::strerror(errno);
    if (std::string error = parseRecording(std::as_bytes(std::span{text}), recording); !error.empty()) {
        return "cannot use the recording " + path + ": " + error;
    }
    return {};
}

}  // namespace qk
