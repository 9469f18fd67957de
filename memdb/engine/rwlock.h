// A reader-writer lock for one collection: many readers or one writer.
//
// Write sections are short (a few index operations and one document), so a thread
// that finds the lock taken spins a little before it sleeps, and a released lock goes
// to whoever takes it first rather than being handed to a sleeping thread: waking
// one costs more than most sections last. The spin is kept to about a section's
// length: longer, and dozens of waiting connections burn cores for nothing while the
// holder runs. A release wakes one sleeping writer, or the sleeping readers, who can
// all go on; never every waiter for one place. Readers let a sleeping writer go first
// while they spin, so writes are not starved. At most half the machine's cores spin on
// one lock, the other waiters sleep at once. Sleeping is a futex wait on the word
// itself, with no spinning or yielding of its own.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace memdb {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How many threads may spin on one lock: half the cores this process may run on.
inline uint32_t MaxSpinners() {
  static const uint32_t kN = [] {
    cpu_set_t set;
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
    return static_cast<uint32_t>(std::max(1, cores / 2));
  }();
  return kN;
}

// Sleeps while `*word` holds `expected`; may return early. Wakes up to `n` sleepers.
inline void WaitWhile(std::atomic<uint32_t>& word, uint32_t expected) {
#if defined(__linux__)
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
#else
  word.wait(expected);
#endif
}

inline void Wake(std::atomic<uint32_t>& word, bool all) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1,
          nullptr, nullptr, 0);
#else
  all ? word.notify_all() : word.notify_one();
#endif
}

class RwLock {
 public:
  void lock() {
    Spin spin(this);
    for (;;) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if (s == 0) {
        if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire)) return;
        continue;
      }
      if (spin.Again()) {
        CpuRelax();
        continue;
      }
      writers_waiting_.fetch_add(1);
      s = state_.load();
      if (s != 0) WaitWhile(state_, s);
      writers_waiting_.fetch_sub(1);
    }
  }

  void unlock() {
    state_.store(0);
    if (readers_waiting_.load() > 0) {
      read_epoch_.fetch_add(1);
      Wake(read_epoch_, true);
    } else if (writers_waiting_.load() > 0) {
      Wake(state_, false);
    }
  }

  void lock_shared() {
    Spin spin(this);
    for (;;) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      bool defer = spin.spinning() && writers_waiting_.load(std::memory_order_relaxed) > 0;
      if (!(s & kWriter) && !defer) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
        continue;
      }
      if (spin.Again()) {
        CpuRelax();
        continue;
      }
      readers_waiting_.fetch_add(1);
      uint32_t epoch = read_epoch_.load();
      if (state_.load() & kWriter) WaitWhile(read_epoch_, epoch);
      readers_waiting_.fetch_sub(1);
    }
  }

  // Threads spinning on the lock now; none once nobody waits.
  uint32_t spinners() const { return spinners_.load(); }

  void unlock_shared() {
    if (state_.fetch_sub(1) == 1 && writers_waiting_.load() > 0) Wake(state_, false);
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;  // below it: the number of readers
  // A pause takes some tens of cycles: this is a few microseconds, about one write section.
  static constexpr int kSpins = 100;

  // One waiter's spinning: a place among the lock's spinners, taken at the first wait
  // and given back when the spins run out or the waiter leaves.
  class Spin {
   public:
    explicit Spin(RwLock* lock) : lock_(lock) {}
    ~Spin() { Stop(); }
    bool spinning() const { return left_ != 0; }  // or may yet spin
    bool Again() {
      if (left_ < 0) {
        left_ = lock_->spinners_.fetch_add(1) < MaxSpinners() ? kSpins : 0;
        if (left_ == 0) lock_->spinners_.fetch_sub(1);
        return left_ > 0;
      }
      if (left_ > 0 && --left_ == 0) lock_->spinners_.fetch_sub(1);
      return left_ > 0;
    }

   private:
    void Stop() {
      if (left_ > 0) lock_->spinners_.fetch_sub(1);
      left_ = 0;
    }
    RwLock* lock_;
    int left_ = -1;  // spins left; -1 before the first wait
  };

  // Writers sleep on `state_`, readers on `read_epoch_`, which a writer's release
  // moves on. Counts of sleepers: the release and the sleep both go through
  // sequentially consistent operations, so either the sleeper sees the release or
  // the releaser sees the sleeper.
  std::atomic<uint32_t> state_{0};
  std::atomic<uint32_t> read_epoch_{0};
  std::atomic<uint32_t> writers_waiting_{0};
  std::atomic<uint32_t> readers_waiting_{0};
  std::atomic<uint32_t> spinners_{0};
};

}  // namespace memdb
