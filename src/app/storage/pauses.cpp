/*
 * Answers from memory whether a queue is paused. One thread reads the paused names from the store
 * and swaps them in as a whole, while Set changes the same set directly; a counter raised by Set
 * tells the reader that its result may be stale. The mutex is not held during the database read,
 * so lookups do not wait for it.
 */
#include "app/storage/pauses.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/storage/store.h"
#include "app/waiting/take_lines.h"

namespace leaseq {

struct PauseCache::Impl {
  using Names = std::set<std::string, std::less<>>;

  Store& store;
  const std::chrono::milliseconds period;
  std::atomic<bool> any{false};
  mutable std::mutex mu;
  Names paused;             // under mu
  uint64_t generation = 0;  // under mu: moves with every Set
  bool stopping = false;    // under mu
  bool known = false;       // under mu: a read has answered
  mutable std::condition_variable read_done;
  std::condition_variable wake;
  std::thread thread;

  Impl(Store& s, std::chrono::milliseconds p) : store(s), period(p) {}

  // Takes that wait on a resumed queue check again at once, rather than at their leader's
  // next backoff.
  static void resumed(const std::vector<std::string>& queues) {
    for (const std::string& q : queues) NotifyAllWaiting(q);
  }

  bool refresh() {
    uint64_t before = 0;
    {
      std::lock_guard lock(mu);
      before = generation;
    }
    PausedQueues read = store.ReadPaused();
    // `known` is left as it was, so after a failed first read AwaitFirstRead goes on waiting for a
    // later one.
    if (!read.error.ok()) return false;
    Names now(std::make_move_iterator(read.queues.begin()),
              std::make_move_iterator(read.queues.end()));
    std::vector<std::string> gone;
    {
      std::lock_guard lock(mu);
      // A Set meanwhile knows better than a read that may have begun before its write.
      if (generation != before) {
        known = true;
        read_done.notify_all();
        return true;
      }
      // Collected before the set is replaced: with {a, b} held and {b, c} read, only the takes of
      // a are woken.
      for (const std::string& q : paused) {
        if (!now.contains(q)) gone.push_back(q);
      }
      paused = std::move(now);
      any.store(!paused.empty(), std::memory_order_release);
      known = true;
    }
    read_done.notify_all();
    // After the swap and outside mu, so that a woken take finds the new set and a free lock.
    resumed(gone);
    return true;
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      lock.unlock();
      refresh();
      lock.lock();
      // The period counts from the end of a read. `stopping` is checked under mu, so a stop set
      // just before the wait is not missed.
      wake.wait_for(lock, period, [this] { return stopping; });
    }
  }
};

PauseCache::PauseCache(Store& store, std::chrono::milliseconds period)
    : impl_(std::make_shared<Impl>(store, period)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

PauseCache::~PauseCache() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // Waits out a read under way: the thread holds Impl by plain pointer and must end before impl_
  // goes.
  impl_->thread.join();
}

bool PauseCache::AwaitFirstRead(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(impl_->mu);
  return impl_->read_done.wait_until(lock, deadline, [this] { return impl_->known; });
}

bool PauseCache::Paused(std::string_view queue) const {
  if (!impl_->any.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->paused.contains(queue);
}

void PauseCache::Set(std::string_view queue, bool paused) {
  bool was_paused = false;
  {
    std::lock_guard lock(impl_->mu);
    // Raised even when the set does not change, since a read under way may still carry the older
    // state.
    ++impl_->generation;
    auto it = impl_->paused.find(queue);
    was_paused = it != impl_->paused.end();
    if (paused && !was_paused) impl_->paused.emplace(queue);
    if (!paused && was_paused) impl_->paused.erase(it);
    impl_->any.store(!impl_->paused.empty(), std::memory_order_release);
  }
  if (!paused) Impl::resumed({std::string(queue)});
}

bool PauseCache::Refresh() { return impl_->refresh(); }

}  // namespace leaseq
