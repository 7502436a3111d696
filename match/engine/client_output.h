// What the client writes to its standard error (and output), shown while the
// stand-in's progress line is on the terminal: the client writes into a file
// of its own, and each line is copied out whole, the progress line cleared
// first, so that the two never share a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/platform_side.h"

namespace qk {

struct ClientOutput {
    std::string path;  // empty: the client writes to the stand-in's standard error itself
    std::uint64_t shown = 0;
    int interruptMark = -1;         // removed by the stand-in's interrupt handler if it never gets here
    bool leavingOutLine = false;    // the line being read is too long: its start was shown
    std::uint64_t lineLeftOut = 0;  // how much of it has been left out so far
    // The file, opened at the first look and read on from there, never
    // opened again by its name: a client that puts a pipe in its place
    // cannot make a look wait.
    os::OwnedFile reading{};
    std::string unshown{};  // read, but a line not ended yet
    bool lost = false;      // what stood at the name was no regular file at the first look
};

// A file of the stand-in's own in the system's folder for temporary files,
// which its interrupt handler removes if the stand-in never gets to.
struct TemporaryFile {
    std::string path;
    int interruptMark = -1;
};

// Makes one anew, under a name nobody can guess that ends in `ending`,
// readable by its owner alone. Returns why it cannot be made (`what` says
// what it was for), or nothing.
std::string makeTemporaryFile(std::string_view what, std::string_view ending, TemporaryFile& made);
void removeTemporaryFile(TemporaryFile& made);

// Makes a file of this process's own for the client's output, in the
// system's folder for temporary files, and returns why it cannot be made,
// or nothing: a client whose lines would have nowhere to go is not started.
[[nodiscard]] std::string makeClientOutputFile(ClientOutput& output);

// Copies every whole line added since the last call to standard error,
// control characters escaped; with `last`, what remains too. Whatever the
// client prints, one call costs bounded time and memory: it reads 64 KiB at
// most, shows 1 KiB of a line at most (and counts the rest), and leaves out,
// and counts, what the client wrote faster than it can be shown (more than 1 MiB
// behind). True when it took anything from the file; call it with `last`
// until it returns false.
bool showClientOutput(ClientOutput& output, bool last);

// Writes `text` to standard error in one write, after what the stream
// holds: an unbuffered stream may write a line a byte at a time, each a
// system call, which under Wine costs the match a share of its pace.
void showOnStandardError(std::string_view text);

// Shows what is left (at most 1 MiB: more is left out, so a bounded number
// of looks shows it, even if something the client left behind still writes)
// and removes the file.
void finishClientOutput(ClientOutput& output);

}  // namespace qk
