// How sure a benchmark's ratio is: the median of the ratios of paired rounds
// and an interval around it that says nothing about how the noise is shaped,
// and the verdict on a goal that the interval allows.
#pragma once

#include <span>

namespace qk::bench {

struct MedianInterval {
    double median = 0;  // by the stand-in's one quantile rule: of an even count, the upper middle value
    double low = 0;     // the interval's ends are two of the values themselves
    double high = 0;
    double coverage = 0;  // how often an interval so made holds the true median: 0.95 or a little more from 6 values on
};

// From the values' order alone: [x(k), x(n+1-k)], with k the largest that
// leaves the true median outside at most 5% of the time, or the widest,
// [min, max], when too few values allow even that. No values: all zero.
MedianInterval medianInterval(std::span<const double> values);

// Half the interval's width over the median: 0.03 for "within about 3%".
double relativeHalfWidth(const MedianInterval& interval);

enum class Verdict { met, missed, withinNoise };

// For a goal "ratio >= goal": met when the whole interval is at or above it,
// missed when the whole interval is below it, within noise of it otherwise.
Verdict verdictAtLeast(const MedianInterval& interval, double goal);

// For a goal "ratio <= goal", the same way round.
Verdict verdictAtMost(const MedianInterval& interval, double goal);

const char* verdictWords(Verdict verdict);

}  // namespace qk::bench
