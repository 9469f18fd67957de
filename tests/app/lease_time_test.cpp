// The arithmetic of leases at the edges of its numbers: what every claim, extend and release
// computes (or has the server compute from the same rules) for any stored lease length.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "app/storage/mongo/collections/lease_time.h"

namespace leaseq::lease {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kT = 1'700'000'000'000;  // a start, in ms

TEST(LeaseTime, Rules) {
  struct Case {
    const char* rule;
    std::optional<int64_t> got, want;
  } cases[] = {
      {"add saturates up", SaturatingAdd(kMax, 1), kMax},
      {"add saturates down", SaturatingAdd(kMin, -1), kMin},
      {"add", SaturatingAdd(-5, 3), -2},
      {"mul saturates up", SaturatingMul(kMax / 2, 3), kMax},
      {"mul saturates down", SaturatingMul(kMax / 2, -3), kMin},
      {"mul of two negatives", SaturatingMul(kMin, -1), kMax},
      {"lease ends +1 ms", FreeAfterLease(kT, 30), kT + 30'001},
      {"zero lease: free the next ms", FreeAfterLease(kT, 0), kT + 1},
      {"negative lease: free from the claim, not before", FreeAfterLease(kT, -5), kT},
      {"most negative lease", FreeAfterLease(kT, kMin), kT},
      {"longest countable lease", FreeAfterLease(0, kLongest), kLongest * 1000 + 1},
      {"past countable: never", FreeAfterLease(kT, kLongest + 1), kMaxFreeAt},
      {"int64 max lease: never", FreeAfterLease(kT, kMax), kMaxFreeAt},
      {"delayed put: from its availability", FreeAtPut(kT + 5000, kT), kT + 5000},
      {"put after its availability: from the put", FreeAtPut(kT - 5000, kT), kT},
      // Backoff after attempt n (exponent n - 1): min(max, b * f^(n-1)), in ms.
      {"backoff after the first attempt", BackoffMs(true, 10, 100, 3, 0), 10'000},
      {"backoff after the second", BackoffMs(true, 10, 100, 3, 1), 30'000},
      {"backoff after the third", BackoffMs(true, 10, 100, 3, 2), 90'000},
      {"backoff capped by its maximum", BackoffMs(true, 10, 100, 3, 3), 100'000},
      {"backoff of a huge attempt", BackoffMs(true, 10, 100, 3, kMax), 100'000},
      {"fractional factor, truncated to the ms", BackoffMs(true, 1, 3600, 1.5, 3), 3'375},
      {"factor 1: the same each time", BackoffMs(true, 7, 3600, 1, 50), 7'000},
      {"capped by the longest backoff", BackoffMs(true, 1e12, 1e12, 2, 0),
       kMaxBackoffSeconds * 1000},
      {"no retry", BackoffMs(false, 10, 100, 3, 2), 0},
      {"zero backoff", BackoffMs(true, 0, 100, 3, 2), 0},
      {"zero times an infinite power", BackoffMs(true, 0, 100, 2, kMax), 0},
      {"negative maximum", BackoffMs(true, 10, -1, 3, 2), 0},
      {"negative exponent counts as 0", BackoffMs(true, 10, 100, 3, -4), 10'000},
      {"NaN factor", BackoffMs(true, 10, 100, std::numeric_limits<double>::quiet_NaN(), 2), 0},
      {"negative factor", BackoffMs(true, 10, 100, -3, 1), 0},
      {"backoff on a lease's end", WithBackoff(kT + 30'001, 10'000), kT + 40'001},
      {"backoff stops at the saturated end", WithBackoff(kMaxFreeAt - 5, 10'000), kMaxFreeAt},
      {"backoff never moves an end back", WithBackoff(kMaxFreeAt + 7, 10'000), kMaxFreeAt + 7},
      {"moved end", FreeAtMoved(kT + 60'001, 30, kT), kT + 60'001},
      {"moved end of a never-ending lease", FreeAtMoved(kT + 60'001, kLongest + 1, kT), kMaxFreeAt},
      {"moved end of an always-over lease", FreeAtMoved(kT + 60'001, -kLongest - 1, kT), kT},
      {"taken_at read back as that end", TakenAtEndingBefore(kT + 60'001, 30), kT + 30'000},
      {"taken_at of a negative lease", TakenAtEndingBefore(kT, -5), kT + 4'999},
      {"taken_at past countable stays", TakenAtEndingBefore(kT, kLongest + 1), std::nullopt},
      {"taken_at too negative stays", TakenAtEndingBefore(kT, -kLongest - 1), std::nullopt},
      {"no delay: at once", AvailableFromNs(kT, std::nullopt), kT},
      {"delay counts ns on top of a second", AvailableFromNs(kT, 60), kT + 1'000'000'060},
      {"delay -1 s: at once", AvailableFromNs(kT, -1'000'000'000), kT},
      {"largest delay saturates", AvailableFromNs(kT, kMax), kMax},
      {"smallest delay saturates", AvailableFromNs(kMin + 5, kMin), kMin},
      {"attempts", NextAttempts(41), 42},
      {"attempts stop at the largest count", NextAttempts(kMax), kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.rule;

  struct Over {
    int64_t seconds, after_ns;  // now - taken_at
    bool over;
  } leases[] = {
      {0, 0, false},  // ends exactly now: still leased
      {0, 1, true},
      {30, 30 * kNanosPerSecond, false},
      {30, 30 * kNanosPerSecond + 1, true},
      {-5, 0, true},
      {kLongest + 1, kMax / 2, false},  // its nanoseconds do not fit: never over
      {kMax, kMax / 2, false},
      {kMin, 0, true},
  };
  const int64_t taken = kT * kNanosPerMilli;
  for (const Over& l : leases) {
    EXPECT_EQ(LeaseOver(taken, l.seconds, taken + l.after_ns), l.over)
        << l.seconds << " s, " << l.after_ns << " ns on";
  }
  // The end of a lease near the end of time saturates instead of wrapping into the past.
  EXPECT_FALSE(LeaseOver(kMax - 10, 1, kMax));
  EXPECT_TRUE(LeaseOver(kMin + 10, -1, kMin + 11));
}

}  // namespace
}  // namespace leaseq::lease
