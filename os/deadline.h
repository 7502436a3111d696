// A point in time that waits of the platform's side run up to, so that a
// wait made of several calls never adds up to more than it was given.
#pragma once

#include <algorithm>
#include <chrono>

namespace qk::os {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline in(std::chrono::milliseconds duration) { return Deadline{Clock::now() + duration}; }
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
