// The shared bound on the memory of decoded documents: it is never passed, a request that
// would pass it waits until another gives memory back, and requests that take their memory
// bit by bit never end up all waiting on each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "memory/budget.h"

namespace leaseq {
namespace {

using namespace std::chrono_literals;
constexpr size_t kMiB = 1 << 20;
constexpr size_t kMost = MemoryBudget::kMostPerRequest;

TEST(MemoryBudget, WaitsForRoomThenGrants) {
  MemoryBudget budget(kMost);  // room for one request at its largest
  MemoryBudget::Reservation first(&budget);
  first.Reserve(kMost);
  std::atomic<bool> granted{false};
  std::thread second([&] {
    MemoryBudget::Reservation reservation(&budget);
    reservation.Reserve(kMiB);
    granted = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(granted.load()) << "granted past the bound";
  first.Release();
  second.join();  // a grant that never came would hang here
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(MemoryBudget, RaisesABoundBelowOneRequest) {
  MemoryBudget budget(kMiB);
  EXPECT_EQ(budget.bound(), kMost);
  MemoryBudget::Reservation reservation(&budget);
  reservation.Reserve(kMost + kMiB);  // capped at what one request may hold
  EXPECT_EQ(reservation.held(), kMost);
}

// Many requests growing step by step to the most one may hold, against a bound that fits
// only a few: all finish, and the bound holds throughout.
TEST(MemoryBudget, GrowingRequestsNeverAllWaitAndNeverPassTheBound) {
  MemoryBudget budget(3 * kMost);
  std::atomic<size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int round = 0; round < 5; ++round) {
        MemoryBudget::Reservation reservation(&budget);
        for (size_t want = kMiB; want <= kMost; want += kMiB * (1 + rng() % 4)) {
          reservation.Reserve(want);
          size_t held = budget.Held();
          size_t seen = most.load();
          while (held > seen && !most.compare_exchange_weak(seen, held)) {
          }
        }
        reservation.Reserve(kMost);
      }
    });
  }
  for (auto& t : threads) t.join();  // a deadlock would hang here
  EXPECT_LE(most.load(), budget.bound());
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace leaseq
