// Which crash is reported when several come at once. The first claims the
// report; another thread that crashes meanwhile is counted and waits for the
// first to end the process; the thread reporting the first, crashing again
// inside its own handling (a fault in the report itself), ends the process
// at once by the first crash's kind, since waiting for itself would never
// end. Shared by both systems' crash handling; not for the layers above.
// Everything here is safe in a crash handler.
#pragma once

#include <cstdint>

#include "os/os.h"

namespace qk::os {

enum class CrashTurn {
    first,  // no crash before it: this one is reported
    again,  // the thread reporting the first crashed again, inside its handling
    later,  // another thread crashed while the first is handled
};

// Takes the calling thread's turn. The first also keeps `endsBy` (Crash's
// field of that name), by which a later crash ends the process.
CrashTurn takeCrashTurn(std::uint32_t endsBy);

// Whether some crash has taken the first turn.
bool aCrashIsReported();

// How long a later crash waits for the first to end the process: longer
// than the client takes to write out the first and end it.
inline constexpr unsigned laterCrashWaitMilliseconds = 10'000;

// A later crash: counted, then waits for the first to end the process, and
// should it not, ends it by the first crash's kind.
[[noreturn]] void waitForTheFirstCrashToEnd();

// Ends the process at once by the first crash's kind.
[[noreturn]] void endByTheFirstCrash();

// Each system's end by a crash's kind (Crash::endsBy).
[[noreturn]] void endProcessBy(std::uint32_t endsBy);

}  // namespace qk::os
