// Log lines as a team writes them, each correct by the C99 rules that every
// build of the client formats by: no build may warn about any of them.
#include <cinttypes>
#include <cstddef>
#include <cstdint>

#include "client/decision_policy.h"

void logWhatATeamLogs(std::size_t states, long long total, const wchar_t* opponent, std::int64_t at, double score,
                      std::ptrdiff_t gap, std::intmax_t biggest, unsigned char step) {
    qk::logLine("history holds %zu states", states);
    qk::logLine("total %lld at %" PRId64, total, at);
    qk::logLine("opponent %ls scored %.3f", opponent, score);
    qk::logLine("gap %td, biggest %jd, step %hhu", gap, biggest, step);
}
