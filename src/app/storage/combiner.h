// Natural batching: calls that overlap in time share one round trip to the database.
//
// A call made while fewer than `flights` batches of its key are running runs at once, in a
// batch of its own, so a call that is alone waits for nothing. A call made while every
// flight of its key is busy joins the line of that key; when a flight lands, the first
// caller in line runs the next batch for up to `maxBatch` of those waiting and hands each
// its result. Once a call is in line nothing allocates (the line is linked through the
// callers' own frames), so no caller is left waiting by a failed allocation; only joining
// a key's line for the first time may throw std::bad_alloc.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace leaseq {

template <class Item, class Result>
class Combiner {
  struct Waiter;

 public:
  // One caller's part of a batch: its item, and where its result goes.
  struct Entry {
    Item* item;
    Result* result;
  };

  // The entries of one batch, in the order their callers came.
  class Batch {
   public:
    class Iterator {
     public:
      explicit Iterator(Waiter* w) : w_(w) {}
      Entry& operator*() const { return w_->entry; }
      Entry* operator->() const { return &w_->entry; }
      Iterator& operator++() {
        w_ = w_->next;
        return *this;
      }
      bool operator==(const Iterator& o) const { return w_ == o.w_; }

     private:
      Waiter* w_;
    };
    Iterator begin() const { return Iterator(head_); }
    Iterator end() const { return Iterator(nullptr); }
    size_t size() const { return n_; }

   private:
    friend class Combiner;
    Batch(Waiter* head, size_t n) : head_(head), n_(n) {}
    Waiter* head_;
    size_t n_;
  };

  Combiner(size_t flights, size_t max_batch) : flights_(flights), max_batch_(max_batch) {}

  // A run for Submit over plain vectors: gathers the items of `batch`, calls
  // `all(items, results)` with a result for each, and hands each caller its own; when
  // memory runs out first, every caller gets `failed`.
  template <class All>
  static void RunAll(const Batch& batch, All&& all, const Result& failed) {
    try {
      std::vector<Item> items;
      items.reserve(batch.size());
      for (const Entry& e : batch) items.push_back(*e.item);
      std::vector<Result> results(batch.size());
      all(items, results);
      size_t i = 0;
      for (const Entry& e : batch) *e.result = std::move(results[i++]);
    } catch (const std::bad_alloc&) {
      for (const Entry& e : batch) *e.result = failed;
    }
  }
  Combiner(const Combiner&) = delete;
  Combiner& operator=(const Combiner&) = delete;

  // Runs `item` through `run(const Batch&)`, which must set the result of every entry and
  // must not throw, and returns this caller's result.
  template <class Run>
  Result Submit(std::string_view key, Item item, Run&& run) {
    Result result{};
    Waiter self;
    self.entry = {&item, &result};
    std::unique_lock lock(mu_);
    auto at = lines_.find(key);
    if (at == lines_.end()) at = lines_.try_emplace(std::string(key)).first;
    Line& line = at->second;
    if (line.flying < flights_ && line.head == nullptr) {
      ++line.flying;
      lock.unlock();
      run(Batch(&self, 1));
      lock.lock();
      Waiter* leader = land(at);
      lock.unlock();
      if (leader != nullptr) leader->woken.Post();
      return result;
    }
    line.Push(&self);
    lock.unlock();
    // Woken without the lock: a caller woken into a lock its waker still holds would sleep
    // once more on it, and under load that second sleep cost as much as the first.
    self.woken.Wait();
    if (self.done) return result;
    const Batch batch(&self, self.crew);
    run(batch);
    // The batch was cut off from the line: only its leader reaches these callers now.
    for (Waiter* w = self.next; w != nullptr;) {
      Waiter* following = w->next;  // w's frame is gone once it is woken
      w->done = true;
      w->woken.Post();
      w = following;
    }
    lock.lock();
    Waiter* leader = land(at);
    lock.unlock();
    if (leader != nullptr) leader->woken.Post();
    return result;
  }

 private:
  // Wakes one waiting thread once. Post may run after Wait has returned and the Signal is
  // gone: the kernel's wake only looks the address up, it does not touch the memory.
  class Signal {
   public:
    void Wait() {
      while (state_.load(std::memory_order_acquire) == 0) {
        syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      }
    }
    void Post() {
      void* at = &state_;
      state_.store(1, std::memory_order_release);
      syscall(SYS_futex, at, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

   private:
    std::atomic<uint32_t> state_{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  };
  struct Waiter {
    Entry entry{};
    Signal woken;
    Waiter* next = nullptr;
    bool done = false;  // set before `woken`: its result is in
    size_t crew = 0;    // set before `woken` for the leader of a batch: how many it runs
  };
  struct Line {
    size_t flying = 0;
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
    void Push(Waiter* w) {
      (tail == nullptr ? head : tail->next) = w;
      tail = w;
    }
  };
  using Lines = std::map<std::string, Line, std::less<>>;

  // A flight is over: the first in line leads the next one, with up to maxBatch_ - 1 of
  // those behind it cut off into its batch; a key with nothing left is forgotten. With
  // mu_ held; returns the leader to wake once it is released, if any. Map iterators stay
  // valid while other keys come and go.
  Waiter* land(typename Lines::iterator at) {
    Line& line = at->second;
    --line.flying;
    if (line.head == nullptr) {
      if (line.flying == 0) lines_.erase(at);
      return nullptr;
    }
    Waiter* leader = line.head;
    Waiter* last = leader;
    size_t n = 1;
    for (; n < max_batch_ && last->next != nullptr; ++n) last = last->next;
    line.head = last->next;
    if (line.head == nullptr) line.tail = nullptr;
    last->next = nullptr;
    ++line.flying;
    leader->crew = n;
    return leader;
  }

  const size_t flights_;
  const size_t max_batch_;
  std::mutex mu_;
  Lines lines_;
};

}  // namespace leaseq
