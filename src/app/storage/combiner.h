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

#include <condition_variable>
#include <cstddef>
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

  Combiner(size_t flights, size_t maxBatch) : flights_(flights), maxBatch_(maxBatch) {}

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
      land(at);
      return result;
    }
    line.Push(&self);
    self.cv.wait(lock, [&] { return self.done || self.crew > 0; });
    if (self.done) return result;
    const Batch batch(&self, self.crew);
    lock.unlock();
    run(batch);
    lock.lock();
    for (Waiter* w = self.next; w != nullptr;) {
      Waiter* following = w->next;  // w's frame is gone once it is woken
      w->done = true;
      w->cv.notify_one();
      w = following;
    }
    land(at);
    return result;
  }

 private:
  struct Waiter {
    Entry entry{};
    std::condition_variable cv;
    Waiter* next = nullptr;
    bool done = false;
    size_t crew = 0;  // set for the leader of a batch: how many it runs, itself first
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
  // mu_ held. Map iterators stay valid while other keys come and go.
  void land(typename Lines::iterator at) {
    Line& line = at->second;
    --line.flying;
    if (line.head == nullptr) {
      if (line.flying == 0) lines_.erase(at);
      return;
    }
    Waiter* leader = line.head;
    Waiter* last = leader;
    size_t n = 1;
    for (; n < maxBatch_ && last->next != nullptr; ++n) last = last->next;
    line.head = last->next;
    if (line.head == nullptr) line.tail = nullptr;
    last->next = nullptr;
    ++line.flying;
    leader->crew = n;
    leader->cv.notify_one();
  }

  const size_t flights_;
  const size_t maxBatch_;
  std::mutex mu_;
  Lines lines_;
};

}  // namespace leaseq
