#include "match/formatting.h"

#include <algorithm>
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
    const auto at = [&](double fraction) {
        const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
        return static_cast<double>(values[index]) / scale;
    };
    return Spread{at(0.5), at(0.99), static_cast<double>(values.back()) / scale};
}

std::string describeCommand(const CommandRecord& command) {
    return formatted("kind=%" PRId32 " firstReal=%g secondReal=%g", command.kind, command.firstReal,
                     command.secondReal);
}

}  // namespace qk
