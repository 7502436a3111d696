/*
 * Reads a recording from disk in pieces: open() checks the path and the header, then read()
 * supplies bytes. Since read() gives 0 both at the end and after an error, failure() must be asked
 * once the entries stop.
 */
#include "recording_files/recording_file_reader.h"

#include "text/unicode.h"

namespace qk {

std::string RecordingFileReader::open(const std::string& path) {
    shownPath_ = escapedForDisplay(utf8ToUtf16Escaped(path));
    const os::Result<os::FileHandle> file = os::openFileForReading(utf8ToUtf16Escaped(path));
    if (file.error.code == os::notARegularFileCode) {
        return "cannot read the recording " + shownPath_ + ": it is not a regular file";
    }
    if (!file.ok()) return "cannot read the recording " + shownPath_ + ": " + os::errorText(file.error);
    file_.reset(file.value);
    if (std::string failure = reader_.readHeader(); !failure.empty()) {
        return "cannot use the recording " + shownPath_ + ": " + failure;
    }
    return {};
}

std::size_t RecordingFileReader::read(std::span<std::byte> buffer) {
    // A failed read sticks: later calls give 0 without trying the file again.
    if (readFailed_ || !file_) return 0;
    const os::Result<std::size_t> count = os::readFile(file_.get(), buffer);
    if (!count.ok()) readFailed_ = true;
    return count.value;
}

std::string RecordingFileReader::failure() const {
    // Told first, because a failed read can look like an early end to reader_.
    if (readFailed_) return "cannot read the recording " + shownPath_ + " to its end";
    if (!reader_.error().empty()) return "cannot use the recording " + shownPath_ + ": " + reader_.error();
    return {};
}

}  // namespace qk
