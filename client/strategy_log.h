// The main thread's side of the strategy's log (logLine is the turn
// thread's). The lines wait in fixed slots that the turn thread fills and the
// main thread empties, one writer and one reader, with no lock between them.
#pragma once

#include <array>
#include <cstddef>

#include "os/os.h"

namespace qk {

// Where the lines go: chosen at the first line, so that a strategy that
// never logs leaves the environment and the file system alone.
struct LogOutput {
    bool chosen = false;
    os::FileHandle file = os::FileHandle::invalid;  // invalid: standard error
    // Lines gathered for one write. Fixed, so that the main thread allocates
    // nothing while the turn thread may be frozen in the allocator.
    std::array<char, 16384> batch{};
    std::size_t batched = 0;
};

// Writes out, in order, every line the strategy has finished since the last
// call, and returns at once; a line still being written waits for the next
// call. Called on every pass of the watch and once more at the end.
void writeOutLog(LogOutput& output);

void closeLogOutput(LogOutput& output);

}  // namespace qk
