// What the client writes to its standard error (and output), shown while the
// stand-in's progress line is on the terminal: the client writes into a file
// of its own, and each line is copied out whole, the progress line cleared
// first, so that the two never share a line.
#pragma once

#include <cstdint>
#include <string>

namespace qk {

struct ClientOutput {
    std::string path;  // empty: the client writes to the stand-in's standard error itself
    std::uint64_t shown = 0;
    int interruptMark = -1;  // removed by the stand-in's interrupt handler if it never gets here
};

// A file of this process's own for the client's output.
ClientOutput clientOutputFile();

// Copies every whole line added since the last call to standard error,
// control characters escaped; with `last`, what remains too. True when it
// wrote anything (the progress line is then to be drawn again).
bool showClientOutput(ClientOutput& output, bool last);

// Removes the file.
void removeClientOutput(ClientOutput& output);

}  // namespace qk
