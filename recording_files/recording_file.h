// Recording files: the one way the client and the stand-in begin a file to
// record a match into (recording_file_reader.h reads one back).
#pragma once

#include <string>
#include <string_view>

#include "os/os.h"
#include "protocol/recording.h"

namespace qk {

// Opens the file, emptied (one file holds one match), and writes the header.
// Errors: the file cannot be opened or its header written; nothing is left open.
os::Result<os::FileHandle> startRecordingFile(std::u16string_view path, RecordingSide side);

}  // namespace qk
