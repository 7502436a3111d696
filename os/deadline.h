// A point in time that waits of the platform's side run up to, so that a
// wait made of several calls never adds up to more than it was given.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qk::os {

std::int64_t monotonicNanoseconds();  // os.h

// The one clock of the platform's side, as a std::chrono clock: every
// deadline runs on it, and every time the stand-in measures is read from it
// (monotonicNanoseconds), so that a time and a deadline never come from two
// clocks.
struct MonotonicClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonotonicClock>;
    static constexpr bool is_steady = true;

    static time_point now() { return time_point{duration{monotonicNanoseconds()}}; }
    // A reading of monotonicNanoseconds as a time on this clock.
    static time_point at(std::int64_t nanoseconds) { return time_point{duration{nanoseconds}}; }
};

class Deadline {
public:
    using Clock = MonotonicClock;

    static Deadline in(std::chrono::milliseconds duration) { return Deadline{Clock::now() + duration}; }
    static Deadline at(Clock::time_point time) { return Deadline{time}; }
    static Deadline never() { return Deadline{Clock::time_point::max()}; }

    bool isNever() const { return at_ == Clock::time_point::max(); }
    bool passed() const { return !isNever() && Clock::now() >= at_; }
    // Whole milliseconds left, rounded up so that a wait never ends early; zero once passed.
    std::chrono::milliseconds remaining() const {
        if (isNever()) return std::chrono::milliseconds::max();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now());
        return std::max(left, std::chrono::milliseconds{0});
    }

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}
    Clock::time_point at_;
};

}  // namespace qk::os
