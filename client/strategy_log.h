// The writer's side of the strategy's log (logLine is the strategy's, on
// any of its threads). The lines wait in rings of bytes that the client's
// writer empties: one the turn thread alone fills, with no lock between it
// and the writer, and one for the strategy's other threads.
#pragma once

#include <array>
#include <cstddef>

#include "client/client_notices.h"
#include "client/writer_wake.h"
#include "os/os.h"

namespace qk {

// Where the lines go, chosen before the turn thread starts: looking up
// QK_LOG and opening its file allocate, which nothing may do once the turn
// thread can be frozen in the allocator.
struct LogOutput {
    os::FileHandle file = os::FileHandle::invalid;  // invalid: standard error, unless off
    bool off = false;                               // QK_LOG=off: the lines go nowhere
    ShownPath path;                                 // for a line saying a write failed
    // Lines gathered for one write. Fixed, so that writing them out allocates nothing.
    std::array<char, 16384> batch{};
    std::size_t batched = 0;
};

// Opens the file QK_LOG names, if any; one that cannot be written gives one
// line on standard error, and the lines go there instead. QK_LOG=off
// switches the log off. Makes what wakes the log's writer.
LogOutput openLogOutput();

// Writes out, in order, every line the strategy has finished since the last
// call; a line still being written waits for the next call. False when
// there was none. Called by the client's writer on every pass and once more
// at the end.
bool writeOutLog(LogOutput& output);

// The same, and then how many lines were dropped that no line written out
// has said, those of lines published after this pass's look included: at
// the end, or at a crash, no later line may be written out to say them.
void writeOutEveryLine(LogOutput& output);

// What wakes the log's writer: each line the strategy finishes, and
// whatever else the writer says (a crash, a failure of the system).
WriterWake& logWriterWake();

// Whether a line is finished and not yet written out. The writer's.
bool linesWaiting();

// Called on the turn thread before any strategy runs there: its lines go to
// the ring no other thread fills.
void takeTheTurnThreadsLines();

// A last writeOutEveryLine, then the file is closed.
void closeLogOutput(LogOutput& output);

}  // namespace qk
