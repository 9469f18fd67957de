// The combiner under many callers at once: every caller gets its own result, batches and
// flights stay within their limits, and nobody is left waiting.
#include "app/storage/combiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace leaseq {
namespace {

// One parameter set: flights and max_batch go to the combiner's constructor, keys is how many
// distinct keys the threads spread over and must be above zero, since it is a divisor.
struct Limits {
  size_t flights, max_batch, keys;
};

class CombinerConcurrent : public ::testing::TestWithParam<Limits> {};

TEST_P(CombinerConcurrent, EveryCallerGetsItsOwnResultWithinTheLimits) {
  const Limits limits = GetParam();
  Combiner<int, int> combiner(limits.flights, limits.max_batch);
  constexpr int kThreads = 32, kCalls = 400;
  std::vector<std::atomic<int>> flying(limits.keys);
  std::atomic<size_t> most_flying{0}, largest{0}, wrong{0};
  auto note_max = [](std::atomic<size_t>& m, size_t v) {
    // A failed exchange reloads seen, so the loop ends once the stored maximum is at least v.
    for (size_t seen = m.load(); v > seen && !m.compare_exchange_weak(seen, v);) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const size_t key = static_cast<size_t>(t + i) % limits.keys;
        // Unique per call (thread 2, call 5 gives 805), so a result handed to the wrong caller
        // cannot match.
        const int item = t * kCalls + i;
        const int got = combiner.Submit(std::to_string(key), item, [&](const auto& batch) {
          // The increment's own return value counts this flight too; a separate load could miss
          // the peak.
          note_max(most_flying, static_cast<size_t>(++flying[key]));
          note_max(largest, batch.size());
          for (auto& e : batch) *e.result = *e.item * 2 + 1;
          std::this_thread::yield();  // lets others line up behind this flight
          // Must come before the callback returns, or a following flight of the key could be
          // counted on top of this one.
          --flying[key];
        });
        if (got != item * 2 + 1) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0u);
  // Counted per key: with Limits{4, 1000, 3}, twelve flights at once would still pass.
  EXPECT_LE(most_flying.load(), limits.flights);
  EXPECT_LE(largest.load(), limits.max_batch);
}

INSTANTIATE_TEST_SUITE_P(Limits, CombinerConcurrent,
                         ::testing::Values(Limits{1, 1000, 1}, Limits{1, 3, 2}, Limits{4, 1000, 3},
                                           Limits{2, 2, 1}),
                         [](const ::testing::TestParamInfo<Limits>& info) {
                           const Limits& l = info.param;
                           // Test names must be unique and alphanumeric, as in
                           // Flights1Batch3Keys2.
                           return "Flights" + std::to_string(l.flights) + "Batch" +
                                  std::to_string(l.max_batch) + "Keys" + std::to_string(l.keys);
                         });

}  // namespace
}  // namespace leaseq
