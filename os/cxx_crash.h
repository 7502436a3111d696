// What the C++ runtime says just before it aborts the process (an uncaught
// exception, a pure virtual call; on Windows an invalid parameter to the C
// runtime), kept for the crash handler that the abort then runs. Shared by
// both systems' crash handling; not for the layers above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "os/os.h"

namespace qk::os {

struct CrashReasonInFlight {
    CrashSource source;  // CrashSource::signal when the runtime said nothing
    std::uint32_t code;
    const char* detail;    // never null
    const char* thrownAt;  // never null: for an uncaught exception, as Crash::thrownAt
};

// Sets the runtime's hooks: std::terminate's handler (and on Windows, the C
// runtime's invalid-parameter and pure-call handlers). Each keeps its reason
// and aborts. Called by watchCrashes.
void watchRuntimeChecks();

// Kept by a hook on the thread that then aborts.
void keepCrashReasonInFlight(CrashSource source, std::uint32_t code);

// The modules (the program, and the libraries loaded with it) in which a
// crash can place its instruction, kept by watchCrashes before any thread
// that may crash starts: no lookup of the system's is safe in a crash
// handler. `base` is where the file was loaded, [start, end) what it spans.
// The name is the file's own, without its folder; a long one is cut.
void keepModule(std::string_view name, std::uintptr_t base, std::uintptr_t start, std::uintptr_t end);

// Fills the crash's instruction fields for the instruction at that address.
// Frozen: safe, and in a crash handler.
void placeInstruction(std::uintptr_t instruction, Crash& crash);

// Called by each system's hook on the C++ runtime's throw, with the
// address the throw returns to (in the function that threw) and the type
// thrown: kept in the calling thread's own slot, and nothing more, so that a
// throw that is caught costs two stores. An uncaught one is placed from it
// when its type is the one kept (an exception thrown again from another
// thread's exception_ptr never went through the hook on this one).
void keepThrowSite(std::uintptr_t returnAddress, const void* type);

// The program's build identity, as programBuild gives it: the leading
// bytes of the identity the system's file format holds, in hex (16 digits
// at most). Kept by watchCrashes, before any thread that may crash starts.
void keepProgramBuild(std::span<const std::byte> identity);

// The reason the runtime gave on the calling thread, once; `signal` when it
// gave none there.
// Frozen: safe, and in a crash handler.
CrashReasonInFlight takeCrashReasonInFlight();

}  // namespace qk::os
