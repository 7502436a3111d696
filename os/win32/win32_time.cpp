// The clocks, in a file of its own so that a program that never reads it
// does not import it.
#include "os/win32/win32_handles.h"

namespace qk::os {

std::int64_t monotonicNanoseconds() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER value{};
        QueryPerformanceFrequency(&value);
        return static_cast<std::int64_t>(value.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const std::int64_t ticks = now.QuadPart;
    return ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;
}

std::int64_t unixSeconds() {
    // The system's time counts 100 ns intervals from 1601-01-01.
    constexpr std::int64_t intervalsFrom1601To1970 = 116'444'736'000'000'000;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::int64_t intervals =
        static_cast<std::int64_t>((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
    return (intervals - intervalsFrom1601To1970) / 10'000'000;
}

}  // namespace qk::os
