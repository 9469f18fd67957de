// The line of waiting takes of a queue: who is woken by a put, who leads, and what a
// waiter that leaves hands on.
#include "app/waiting/take_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace leaseq {
namespace {

using namespace std::chrono_literals;
using Clock = WaitTicket::Clock;

// Far enough that a Sleep returning true before it was woken, not timed out.
constexpr auto kLong = 60s;

TEST(Waiters, APutWakesTheFirstWaiterNotWokenYet) {
  WaitTicket first("waiters-a"), second("waiters-a"), third("waiters-a");
  EXPECT_TRUE(first.Leads());
  EXPECT_FALSE(second.Leads());
  EXPECT_EQ(Waiting(), 3);

  NotifyTaskFree("waiters-a");
  NotifyTaskFree("waiters-a");
  NotifyTaskFree("waiters-other");  // another queue wakes none of these
  EXPECT_TRUE(first.Sleep(Clock::now() + kLong));
  EXPECT_TRUE(second.Sleep(Clock::now() + kLong));
  EXPECT_FALSE(third.Sleep(Clock::now() + 20ms));
  // A wake is used once.
  EXPECT_FALSE(first.Sleep(Clock::now() + 20ms));
}

TEST(Waiters, APutWithNobodyWaitingIsNotKept) {
  NotifyTaskFree("waiters-b");
  WaitTicket late("waiters-b");
  EXPECT_FALSE(late.Sleep(Clock::now() + 20ms));
}

TEST(Waiters, ASleepingWaiterWakesAtOnceFromAnotherThread) {
  WaitTicket ticket("waiters-c");
  std::thread put([] {
    std::this_thread::sleep_for(50ms);
    NotifyTaskFree("waiters-c");
  });
  const auto start = Clock::now();
  EXPECT_TRUE(ticket.Sleep(start + kLong));
  put.join();
  EXPECT_LT(Clock::now() - start, kLong / 2);
}

TEST(Waiters, ALeaverHandsOnTheLeadAndAnUnusedWake) {
  auto leader = std::make_unique<WaitTicket>("waiters-d");
  WaitTicket second("waiters-d"), third("waiters-d");
  leader.reset();  // the new leader checks at once
  EXPECT_TRUE(second.Leads());
  EXPECT_TRUE(second.Sleep(Clock::now() + kLong));
  EXPECT_FALSE(third.Sleep(Clock::now() + 20ms));

  // Woken, but gone before it could check: the task is still there for the next one.
  auto woken = std::make_unique<WaitTicket>("waiters-d");
  NotifyTaskFree("waiters-d");  // second is not woken, so it is second's
  NotifyTaskFree("waiters-d");  // then third's
  NotifyTaskFree("waiters-d");  // then woken's
  EXPECT_TRUE(second.Sleep(Clock::now() + kLong));
  EXPECT_TRUE(third.Sleep(Clock::now() + kLong));
  woken.reset();
  EXPECT_TRUE(second.Sleep(Clock::now() + kLong));
}

TEST(Waiters, ManyWaitersAndPutsOnManyThreads) {
  constexpr int kWaiters = 32;
  std::atomic<int> woken{0};
  std::atomic<bool> ready{false};
  std::vector<std::thread> threads;
  std::atomic<int> joined{0};
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      WaitTicket ticket("waiters-e");
      ++joined;
      while (!ready) std::this_thread::yield();
      if (ticket.Sleep(Clock::now() + kLong)) ++woken;
    });
  }
  while (joined < kWaiters) std::this_thread::yield();
  ready = true;
  // Leaders that leave wake the next as well: whatever the order, nobody is left asleep.
  for (int i = 0; i < kWaiters; ++i) NotifyTaskFree("waiters-e");
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(woken, kWaiters);
  EXPECT_EQ(Waiting(), 0);
}

}  // namespace
}  // namespace leaseq
