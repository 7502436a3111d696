// The clocks, in a file of its own so that a program that never reads it
// does not import it.
#include <atomic>

#include "os/win32/win32_handles.h"

namespace qk::os {

namespace {

// Kept in an atomic that needs no initialiser rather than a function's
// static, whose guard would take the one lock every static initialiser
// shares: a turn thread frozen inside a strategy's initialiser would then
// hold up the main thread's first clock read. Two threads that both find it
// unset store the same value.
std::atomic<std::int64_t> counterFrequency{0};

std::int64_t frequency() {
    std::int64_t known = counterFrequency.load(std::memory_order_relaxed);
    if (known != 0) return known;
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    known = value.QuadPart;
    counterFrequency.store(known, std::memory_order_relaxed);
    return known;
}

}  // namespace

std::int64_t monotonicNanoseconds() {
    const std::int64_t frequency = qk::os::frequency();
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
