#include "histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace leaseq::bench {
namespace {

// Within the histogram's promised relative error of the exact value.
void ExpectNear(uint64_t got, uint64_t want) {
  double tolerance = static_cast<double>(want) / 128.0 + 1.0;
  EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want), tolerance) << "want " << want;
}

TEST(Histogram, QuantilesOfUniformValuesAcrossMagnitudes) {
  struct Case {
    uint64_t first, step, n;
  };
  // Small values hit the linear buckets, large ones the exponent buckets.
  for (Case c : std::vector<Case>{{1, 1, 100}, {1000, 1000, 1000}, {50'000'000, 7'919, 10'000}}) {
    Histogram h;
    for (uint64_t i = 0; i < c.n; ++i) h.Record(c.first + i * c.step);
    ExpectNear(h.Quantile(0.50), c.first + (c.n / 2 - 1) * c.step);
    ExpectNear(h.Quantile(0.99), c.first + (c.n * 99 / 100 - 1) * c.step);
    EXPECT_EQ(h.Quantile(1.0), c.first + (c.n - 1) * c.step);
    EXPECT_EQ(h.Count(), c.n);
  }
}

TEST(Histogram, MergeEqualsRecordingEverythingInOne) {
  Histogram a, b, all;
  for (uint64_t v = 1; v < 5000; v += 3) {
    (v % 2 ? a : b).Record(v * 997);
    all.Record(v * 997);
  }
  a.Merge(b);
  for (double q : {0.1, 0.5, 0.9, 0.99, 1.0}) EXPECT_EQ(a.Quantile(q), all.Quantile(q)) << q;
  EXPECT_EQ(a.Count(), all.Count());
  EXPECT_DOUBLE_EQ(a.Mean(), all.Mean());
}

TEST(Histogram, EmptyAndOutOfRange) {
  Histogram h;
  EXPECT_EQ(h.Quantile(0.5), 0u);
  h.Record(UINT64_MAX);  // clamped into the last bucket, not out of bounds
  h.Record(0);
  EXPECT_EQ(h.Quantile(0.5), 0u);
  EXPECT_GT(h.Quantile(1.0), uint64_t{1} << 43);
}

}  // namespace
}  // namespace leaseq::bench
