// The client's own recording of a match, asked for by QK_RECORD: every
// snapshot the turn thread reads and every command it sends (turn_loop.cpp).
#include "client/client.h"
#include "protocol/recording_file.h"

namespace qk {

os::FileHandle openClientRecording() {
    const auto path = os::environmentVariable(u"QK_RECORD");
    if (!path) return os::FileHandle::invalid;
    const os::Result<os::FileHandle> file = startRecordingFile(*path, RecordingSide::client);
    if (file.ok()) return file.value;
    const std::string line =
        "qk-client: cannot record to QK_RECORD (" + os::errorText(file.error) + "); playing on without recording\n";
    os::writeStandardError(std::as_bytes(std::span{line}));
    return os::FileHandle::invalid;
}

}  // namespace qk
