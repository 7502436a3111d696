// What the client writes to its standard error (and output), shown while the
// stand-in's progress line is on the terminal: the client writes into a file
// of its own, and each line is copied out whole, the progress line cleared
// first, so that the two never share a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qk {

struct ClientOutput {
    std::string path;  // empty: the client writes to the stand-in's standard error itself
    std::uint64_t shown = 0;
    int interruptMark = -1;         // removed by the stand-in's interrupt handler if it never gets here
    bool leavingOutLine = false;    // the line being read is too long: its start was shown
    std::uint64_t lineLeftOut = 0;  // how much of it has been left out so far
};

// Makes a file of this process's own for the client's output, in the
// system's folder for temporary files, and returns why it cannot be made,
// or nothing: a client whose lines would have nowhere to go is not started.
std::string makeClientOutputFile(ClientOutput& output);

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
