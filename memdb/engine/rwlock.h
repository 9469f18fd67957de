// A reader-writer lock for one collection: many readers or one writer.
//
// Write sections are short (a few index operations and one document), so a thread
// that finds the lock taken spins briefly before it sleeps, and a released lock goes
// to whoever takes it first rather than being handed to a sleeping thread: waking
// one costs more than most sections last. A release wakes one sleeping writer, or
// the sleeping readers, who can all go on; never every waiter for one place.
// Readers let a sleeping writer go first while they spin, so writes are not starved.
#pragma once

#include <atomic>
#include <cstdint>

namespace memdb {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class RwLock {
 public:
  void lock() {
    for (int i = 0;; ++i) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if (s == 0) {
        if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire)) return;
        continue;
      }
      if (i < kSpins) {
        CpuRelax();
        continue;
      }
      writers_waiting_.fetch_add(1);
      s = state_.load();
      if (s != 0) state_.wait(s);
      writers_waiting_.fetch_sub(1);
    }
  }

  void unlock() {
    state_.store(0);
    if (readers_waiting_.load() > 0) {
      read_epoch_.fetch_add(1);
      read_epoch_.notify_all();
    } else if (writers_waiting_.load() > 0) {
      state_.notify_one();
    }
  }

  void lock_shared() {
    for (int i = 0;; ++i) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      bool defer = i < kSpins && writers_waiting_.load(std::memory_order_relaxed) > 0;
      if (!(s & kWriter) && !defer) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
        continue;
      }
      if (i < kSpins) {
        CpuRelax();
        continue;
      }
      readers_waiting_.fetch_add(1);
      uint32_t epoch = read_epoch_.load();
      if (state_.load() & kWriter) read_epoch_.wait(epoch);
      readers_waiting_.fetch_sub(1);
    }
  }

  void unlock_shared() {
    if (state_.fetch_sub(1) == 1 && writers_waiting_.load() > 0) state_.notify_one();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;  // below it: the number of readers
  static constexpr int kSpins = 200;
  // Writers sleep on `state_`, readers on `read_epoch_`, which a writer's release
  // moves on. Counts of sleepers: the release and the sleep both go through
  // sequentially consistent operations, so either the sleeper sees the release or
  // the releaser sees the sleeper.
  std::atomic<uint32_t> state_{0};
  std::atomic<uint32_t> read_epoch_{0};
  std::atomic<uint32_t> writers_waiting_{0};
  std::atomic<uint32_t> readers_waiting_{0};
};

}  // namespace memdb
