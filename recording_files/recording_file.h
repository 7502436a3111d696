// Recording files: the one way the client and the stand-in begin a file to
// record a match into, and the one way a recording file is read back.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include "os/os.h"
#include "protocol/recording.h"

namespace qk {

// Opens the file, emptied (one file holds one match), and writes the header.
// Errors: the file cannot be opened or its header written; nothing is left open.
os::Result<os::FileHandle> startRecordingFile(std::u16string_view path, RecordingSide side);

// A recording file read entry by entry: one entry in memory at a time.
class RecordingFileReader {
public:
    RecordingFileReader() = default;
    RecordingFileReader(const RecordingFileReader&) = delete;
    RecordingFileReader& operator=(const RecordingFileReader&) = delete;

    // Opens a regular file (a pipe or a device could block or never end) and
    // reads its header. Returns why it cannot be used, or nothing.
    std::string open(const std::string& path);
    RecordingReader& entries() { return reader_; }
    // Why the entries stopped early (a malformation, a read that failed), in
    // words with the file's name; nothing when they ran to the end.
    std::string failure() const;

private:
    std::string shownPath_;
    std::ifstream file_;
    bool readFailed_ = false;
    RecordingReader reader_{[this](std::span<std::byte> buffer) { return read(buffer); }};
    std::size_t read(std::span<std::byte> buffer);
};

}  // namespace qk
