/*
 * Turns times, commands, paths and dates into the figures and words the outputs share. The
 * statistics sort their own copy of the values, pick by rank and divide by the scale last;
 * timeChange then sets two such intervals against each other. The text functions use formatted for
 * short pieces and realText for reals, and join a path outside formatted, whose buffer would cut a
 * long one.
 */
#include "match/figures/formatting.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace qk {

std::string formatted(const char* pattern, ...) {
    char text[512];
    va_list values;
    va_start(values, pattern);
    std::vsnprintf(text, sizeof text, pattern, values);
    va_end(values);
    return text;
}

std::optional<Spread> spreadOf(std::vector<std::int64_t> values, double scale) {
    if (values.empty()) return std::nullopt;
    std::ranges::sort(values);
    const std::span<const std::int64_t> sorted{values};
    const auto at = [&](double fraction) { return static_cast<double>(quantileOfSorted(sorted, fraction)) / scale; };
    return Spread{at(0.5), at(0.99), static_cast<double>(values.back()) / scale};
}

std::optional<QuantileInterval> quantileInterval(std::vector<std::int64_t> values, double fraction, double scale) {
    if (values.empty()) return std::nullopt;
    std::ranges::sort(values);
    const double count = static_cast<double>(values.size());
    // The binomial standard deviation of the count below the quantile, times 1.96 for 95%. For the
    // median of 100 values it is 9.8 around rank 49.5, so the ends are the values at ranks 39 and
    // 60, counted from zero.
    const double spread = 1.96 * std::sqrt(count * fraction * (1 - fraction));
    const auto at = [&](double rank) {
        // Near the ends a rank can leave the set: for the p99 of 100 values the upper one comes to
        // 100 and is held at 99, the last.
        const double index = std::clamp(rank, 0.0, count - 1);
        return static_cast<double>(values[static_cast<std::size_t>(index)]) / scale;
    };
    const double middle = fraction * (count - 1);
    return QuantileInterval{
        static_cast<double>(quantileOfSorted(std::span<const std::int64_t>{values}, fraction)) / scale,
        at(std::floor(middle - spread)), at(std::ceil(middle + spread))};
}

TimeChange timeChange(const QuantileInterval& before, const QuantileInterval& after) {
    TimeChange change{std::nullopt, std::nullopt, std::nullopt, "within noise"};
    if (after.low > before.high) change.verdict = "slower";
    if (after.high < before.low) change.verdict = "faster";
    if (before.value > 0) change.ratio = after.value / before.value;
    // The ratio's furthest ends: 8 to 12 before and 18 to 24 after give 18 / 12 = 1.5 up to 24 / 8
    // = 3.
    if (before.high > 0) change.low = after.low / before.high;
    if (before.low > 0) change.high = after.high / before.low;
    return change;
}

std::string realText(double value) {
    std::array<char, 32> text;  // the longest shortest form is 24 characters
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
    // to_chars writes no terminating null, so the end it returns sets the length.
    return {text.data(), written.ptr};
}

std::string describeCommand(const CommandRecord& command) {
    return formatted("kind=%" PRId32, command.kind) + " firstReal=" + realText(command.firstReal) +
           " secondReal=" + realText(command.secondReal);
}

std::string shellQuoted(std::string_view word) {
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
    return quoted + "'";
}

std::string stateCommand(std::string_view recording, StateNumber counter) {
    return "qk-match --replay " + shellQuoted(recording) + formatted(" --state %" PRId32, counter);
}

std::optional<std::string> utcDate(std::int64_t unixSeconds) {
    constexpr std::int64_t year10000 = 253'402'300'800;
    if (unixSeconds <= 0 || unixSeconds >= year10000) return std::nullopt;
    using namespace std::chrono;
    const sys_seconds at{seconds{unixSeconds}};
    // Whole days, with the rest as the time of day: 90061 seconds are one day and 3661 seconds,
    // 1970-01-02 01:01:01 UTC.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    return formatted("%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                     static_cast<int>(time.seconds().count()));
}

}  // namespace qk
