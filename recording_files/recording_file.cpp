/*
 * Opens an emptied file, writes the header first and hands back the open handle, now the caller's
 * to close.
 */
#include "recording_files/recording_file.h"

namespace qk {

os::Result<os::FileHandle> startRecordingFile(std::u16string_view path, RecordingSide side) {
    const os::Result<os::FileHandle> file = os::openFileForWriting(path, os::FileStart::empty);
    if (!file.ok()) return file;
    const RecordingHeader header = makeRecordingHeader(side, os::unixSeconds());
    if (const os::Error error = os::writeFile(file.value, bytesOf(header)); !error.ok()) {
        // Closed here, since the caller gets only the error.
        os::closeFile(file.value);
        return {os::FileHandle::invalid, error};
    }
    return file;
}

}  // namespace qk
