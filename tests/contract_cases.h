// Cases for tests/check_contracts.sh, never compiled: it must name each
// declaration below whose name begins "lacks", and no other.
#pragma once

#include <cstdint>

namespace cases {

// Errors: none.
// Frozen: safe.
void complete();

// Errors: the system refused.
// Frozen: not safe: it allocates.
std::int64_t completeOverTwoLines(std::int64_t aFirstArgumentWithALongName, std::int64_t aSecondArgumentWithALongName,
                                  std::int64_t third);

// Errors: none.
// Frozen: safe, and in a crash handler.
[[noreturn]] void completeWithAnAttribute(int status);

// Errors: none.
void lacksFrozen();

// Frozen: safe.
void lacksErrors();

// Errors: none.
// Frozen: maybe.
void lacksSafeOrNotSafe();

// Errors: none.
// Frozen: not safe.
void lacksWhyNotSafe();

// Errors:
// Frozen: safe.
void lacksWhatErrors();

// Errors: none.
// Frozen: safe.

void lacksLinesJustAbove();

struct Record {
    // A member is its record's to describe.
    bool ok() const { return true; }
};

// A comment that says nothing of either.
using Handler = void (*)(int signal);

}  // namespace cases
