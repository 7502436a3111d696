// The client's own recording of a match, asked for by QK_RECORD: every
// snapshot the turn thread reads and every command it sends (turn_loop.cpp).
#include "client/client.h"
#include "protocol/recording.h"

namespace qk {

os::FileHandle openClientRecording() {
    const auto path = os::environmentVariable(u"QK_RECORD");
    if (!path) return os::FileHandle::invalid;
    const os::Result<os::FileHandle> file = os::openFileForWriting(*path, os::FileStart::empty);
    os::Error error = file.error;
    if (file.ok()) {
        const RecordingHeader header = makeRecordingHeader(RecordingSide::client);
        error = os::writeFile(file.value, recordBytes(header));
        if (!error) return file.value;
        os::closeFile(file.value);
    }
    const std::string line =
        "qk-client: cannot record to QK_RECORD (" + os::errorText(error) + "); playing on without recording\n";
    os::writeStandardError(std::as_bytes(std::span{line}));
    return os::FileHandle::invalid;
}

}  // namespace qk
