// How the system says a thread crashed: the one vocabulary of crashes, which
// the crash handling reports and a recording stores as it is. Values only,
// so that the recording's format can name them without the system's calls.
#pragma once

#include <cstdint>

namespace qk::os {

enum class CrashSource : std::uint32_t {
    signal = 1,             // a POSIX signal; code is its number
    windowsException = 2,   // a structured exception; code is its code
    runtimeSignal = 3,      // the Windows C runtime's signal (abort() raises SIGABRT 22); code is its number
    uncaughtException = 4,  // a C++ exception nothing caught; code is 0, the detail names it
    runtimeCheck = 5,       // the C++ or C runtime refused to go on; code is a RuntimeCheck
};

// Whether a crash touched memory it may not, and whether the system said
// where. A fault the processor raised at an address the system does not
// give (on Linux a general protection fault, as through a non-canonical
// pointer; on Windows the same fault's access violation) is `unknown`,
// never the address zero.
enum class CrashAddress : std::uint32_t {
    none = 0,     // no invalid access: no address belongs to the crash
    given = 1,    // an invalid access, at the address the system gave (zero may be it)
    unknown = 2,  // an invalid access whose address the system did not give
};

enum class RuntimeCheck : std::uint32_t {
    pureVirtualCall = 1,   // a call through an object's pure virtual function
    invalidParameter = 2,  // the Windows C runtime was given an invalid parameter
    terminateCalled = 3,   // std::terminate with no exception in flight
};

}  // namespace qk::os
