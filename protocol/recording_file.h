// Recording files: the one way the client and the stand-in begin a file to
// record a match into, and the one way a recording file is read back.
#pragma once

#include <string>
#include <string_view>

#include "os/os.h"
#include "protocol/recording.h"

namespace qk {

// Opens the file, emptied (one file holds one match), and writes the header.
// Errors: the file cannot be opened or its header written; nothing is left open.
os::Result<os::FileHandle> startRecordingFile(std::u16string_view path, RecordingSide side);

// Reads the whole recording at path. Returns why it cannot be used (it
// cannot be read, or is malformed, with the offset), or nothing.
std::string readRecordingFile(const std::string& path, Recording& recording);

}  // namespace qk
