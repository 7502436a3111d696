// What the C++ runtime says just before it aborts the process (an uncaught
// exception, a pure virtual call; on Windows an invalid parameter to the C
// runtime), kept for the crash handler that the abort then runs. Shared by
// both systems' crash handling; not for the layers above.
#pragma once

#include <cstdint>

#include "os/os.h"

namespace qk::os {

struct CrashReasonInFlight {
    CrashSource source;  // CrashSource::signal when the runtime said nothing
    std::uint32_t code;
    const char* detail;  // never null
};

// Sets the runtime's hooks: std::terminate's handler (and on Windows, the C
// runtime's invalid-parameter and pure-call handlers). Each keeps its reason
// and aborts. Called by watchCrashes.
void watchRuntimeChecks();

// Kept by a hook on the thread that then aborts.
void keepCrashReasonInFlight(CrashSource source, std::uint32_t code);

// The reason the runtime gave on the calling thread, once; `signal` when it
// gave none there. Safe in a crash handler.
CrashReasonInFlight takeCrashReasonInFlight();

}  // namespace qk::os
