// Times as the stand-in keeps them: whole nanoseconds (or microseconds, in a
// recording) read from the one clock, os::MonotonicClock. Every change of
// unit goes through std::chrono, never by hand, so that a unit mistake is a
// compile error.
#pragma once

#include <chrono>
#include <cstdint>

namespace qk {

// A duration in whole nanoseconds, as the reports keep them.
constexpr std::int64_t nanosecondsIn(std::chrono::nanoseconds duration) { return duration.count(); }

// Whole microseconds, as a recording keeps them (cut toward zero).
constexpr std::int64_t microsecondsIn(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

// Whole milliseconds (cut toward zero).
constexpr std::int64_t millisecondsIn(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Seconds, milliseconds and microseconds as reals, for rates and for what
// is shown; of a duration in any unit, turned straight into a real one so
// that no time a file states can overflow on the way.
template <typename Rep, typename Period>
constexpr double secondsIn(std::chrono::duration<Rep, Period> duration) {
    return std::chrono::duration<double>(duration).count();
}
template <typename Rep, typename Period>
constexpr double realMillisecondsIn(std::chrono::duration<Rep, Period> duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}
template <typename Rep, typename Period>
constexpr double realMicrosecondsIn(std::chrono::duration<Rep, Period> duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

// What a set of times kept in nanoseconds is divided by to be shown in
// microseconds or milliseconds (spreadOf, quantileInterval, slowJson).
inline constexpr double nanosecondsInAMicrosecond =
    std::chrono::duration<double, std::nano>(std::chrono::microseconds{1}).count();
inline constexpr double nanosecondsInAMillisecond =
    std::chrono::duration<double, std::nano>(std::chrono::milliseconds{1}).count();
// And a median in milliseconds turned into a rate a second.
inline constexpr double millisecondsInASecond =
    std::chrono::duration<double, std::milli>(std::chrono::seconds{1}).count();

}  // namespace qk
