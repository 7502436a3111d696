// The benchmark's interval of a median ratio and its verdicts on a goal.
#include "bench/ratio_interval.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace qk::bench {
namespace {

// The k-th smallest value is k itself, so an expected low of 6 or high of 15 reads directly as a
// rank. A negative n would become a huge size in the cast.
std::vector<double> oneTo(int n) {
    std::vector<double> values(static_cast<std::size_t>(n));
    std::iota(values.begin(), values.end(), 1.0);
    return values;
}

struct IntervalCase {
    const char* name;
    std::vector<double> values;
    double median, low, high, coverage;
};

TEST(RatioIntervalTest, TakesTheOrderStatisticsThatHoldTheMedianNineteenTimesInTwenty) {
    std::vector<double> outlier = oneTo(19);
    outlier.push_back(1000);
    const IntervalCase cases[] = {
        {"no values", {}, 0, 0, 0, 0},
        // Too few for 95%: the widest interval, and what it does hold.
        {"five, shuffled", {3, 1, 2, 5, 4}, 3, 1, 5, 1 - 2.0 / 32},
        // An even count's median is a value of its own, as every figure's is.
        {"six", oneTo(6), 4, 1, 6, 1 - 2.0 / 64},
        // The 6th and 15th of 20: P(B(20, 1/2) <= 5) = 21700 / 2^20.
        {"twenty", oneTo(20), 11, 6, 15, 1 - 2 * 21700.0 / 1048576},
        {"an outlier does not move it", outlier, 11, 6, 15, 1 - 2 * 21700.0 / 1048576},
    };
    for (const IntervalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MedianInterval interval = medianInterval(c.values);
        EXPECT_DOUBLE_EQ(interval.median, c.median);
        EXPECT_DOUBLE_EQ(interval.low, c.low);
        EXPECT_DOUBLE_EQ(interval.high, c.high);
        EXPECT_NEAR(interval.coverage, c.coverage, 1e-12);
    }
}

TEST(RatioIntervalTest, AVerdictIsGivenOnlyWhenTheWholeIntervalIsOnOneSideOfTheGoal) {
    struct VerdictCase {
        double low, high;
        Verdict atLeast;  // against "ratio >= 0.95"
        Verdict atMost;   // against "ratio <= 1.10"
    };
    // A bound equal to the goal meets it but cannot miss it: 0.95 to 0.99 is met, 0.94 to 0.95
    // within noise.
    const VerdictCase cases[] = {
        {0.96, 1.02, Verdict::met, Verdict::met},         {0.95, 0.99, Verdict::met, Verdict::met},
        {0.90, 0.94, Verdict::missed, Verdict::met},      {0.93, 0.97, Verdict::withinNoise, Verdict::met},
        {0.94, 0.95, Verdict::withinNoise, Verdict::met}, {1.05, 1.10, Verdict::met, Verdict::met},
        {1.08, 1.12, Verdict::met, Verdict::withinNoise}, {1.10, 1.11, Verdict::met, Verdict::withinNoise},
        {1.11, 1.30, Verdict::met, Verdict::missed},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << "-" << c.high);
        // The last 0.95 is the coverage, not the goal below.
        const MedianInterval interval{(c.low + c.high) / 2, c.low, c.high, 0.95};
        EXPECT_EQ(verdictAtLeast(interval, 0.95), c.atLeast);
        EXPECT_EQ(verdictAtMost(interval, 1.10), c.atMost);
    }
    // The braces hold an interval, not four ratios: (1.03 - 0.97) / 2 / 1.0 = 0.03.
    EXPECT_NEAR(relativeHalfWidth({1.0, 0.97, 1.03, 0.95}), 0.03, 1e-12);
}

}  // namespace
}  // namespace qk::bench
