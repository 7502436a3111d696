// Files written for the user on POSIX, opened so that no other user of the
// machine can plant them or turn them elsewhere. One function opens every
// one of them, the client's log and recording and the stand-in's outputs.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "os/os.h"

namespace qk::os::posix {

enum class OutputWay {
    atItsEnd,  // the file itself, added to at its end
    emptied,   // the file itself, emptied first
    staged,    // a new file beside it, to be renamed over it once whole
};

// What openOutput opened: the file, and the folder that holds both it and its
// place, held open so that the rename goes where the checks looked.
struct OpenedOutput {
    int file = -1;
    int folder = -1;          // staged only; -1 otherwise
    std::string folderPath;   // that folder as a path, "" for the working folder
    std::string name;         // the place's name in it: never a link
    std::string stagingName;  // staged only: the new file's name in it
};

// Walks the path a component at a time, never through a link in a folder
// that others may write, then opens what it names the way asked. A file it
// makes is made exclusively, without following a link, with mode 0600.
// Errors: as openFileForWriting's (os.h).
Result<OpenedOutput> openOutput(const std::string& path, OutputWay way);

// A path in a folder as openOutput found it.
std::string pathIn(const std::string& folderPath, const std::string& name);

// Twice as many lower-case hex digits as bytes, from the system's source of
// random bytes: a name nobody can guess.
Result<std::string> randomHex(std::size_t bytes);

}  // namespace qk::os::posix
