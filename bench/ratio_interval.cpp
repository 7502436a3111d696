#include "bench/ratio_interval.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "match/figures/figures.h"

namespace qk::bench {
namespace {

// P(B <= j) for B ~ Binomial(n, 1/2), for every j: the chance that at most j
// of n values fall below the true median.
std::vector<double> binomialHalfCumulative(std::size_t n) {
    std::vector<double> cumulative(n + 1);
    double probability = std::ldexp(1.0, -static_cast<int>(n));
    double sum = 0;
    for (std::size_t j = 0; j <= n; ++j) {
        sum += probability;
        cumulative[j] = sum;
        probability = probability * static_cast<double>(n - j) / static_cast<double>(j + 1);
    }
    return cumulative;
}

}  // namespace

MedianInterval medianInterval(std::span<const double> values) {
    if (values.empty()) return {};
    std::vector<double> sorted{values.begin(), values.end()};
    std::ranges::sort(sorted);
    const std::size_t n = sorted.size();
    const std::vector<double> cumulative = binomialHalfCumulative(n);
    // The interval [x(k), x(n+1-k)] misses the median with chance 2 P(B <= k-1).
    std::size_t k = 1;
    while (k + 1 <= (n + 1) / 2 && 2 * cumulative[k] <= 0.05) ++k;
    return {quantileOfSorted(std::span<const double>{sorted}, 0.5), sorted[k - 1], sorted[n - k],
            1 - 2 * cumulative[k - 1]};
}

double relativeHalfWidth(const MedianInterval& interval) {
    if (interval.median == 0) return 0;
    return (interval.high - interval.low) / 2 / interval.median;
}

Verdict verdictAtLeast(const MedianInterval& interval, double goal) {
    if (interval.low >= goal) return Verdict::met;
    if (interval.high < goal) return Verdict::missed;
    return Verdict::withinNoise;
}

Verdict verdictAtMost(const MedianInterval& interval, double goal) {
    if (interval.high <= goal) return Verdict::met;
    if (interval.low > goal) return Verdict::missed;
    return Verdict::withinNoise;
}

const char* verdictWords(Verdict verdict) {
    switch (verdict) {
        case Verdict::met: return "met";
        case Verdict::missed: return "missed";
        case Verdict::withinNoise: return "within noise of the goal";
    }
    return "";
}

}  // namespace qk::bench
