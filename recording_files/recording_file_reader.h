// The one way a recording file is read back, through the system's layer: a
// regular file only, an entry at a time. Only the platform's side reads
// recordings, so the client never links this.
#pragma once

#include <string>

#include "os/platform_side.h"
#include "protocol/recording.h"

namespace qk {

// A recording file read entry by entry: one entry in memory at a time.
class RecordingFileReader {
public:
    RecordingFileReader() = default;
    RecordingFileReader(const RecordingFileReader&) = delete;
    RecordingFileReader& operator=(const RecordingFileReader&) = delete;

    // Opens a regular file (a pipe or a device could block or never end) and
    // reads its header. Returns why it cannot be used, or nothing.
    [[nodiscard]] std::string open(const std::string& path);
    RecordingReader& entries() { return reader_; }
    // Why the entries stopped early (a malformation, a read that failed), in
    // words with the file's name; nothing when they ran to the end.
    std::string failure() const;

private:
    std::string shownPath_;
    os::OwnedFile file_;
    bool readFailed_ = false;
    RecordingReader reader_{[this](std::span<std::byte> buffer) { return read(buffer); }};
    std::size_t read(std::span<std::byte> buffer);
};

}  // namespace qk
