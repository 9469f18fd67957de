#include "app/waiting/take_lines.h"

#include <array>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "app/utils/metrics.h"

namespace leaseq {
namespace {

struct Waiter {
  std::condition_variable cv;
  bool woken = false;
  std::function<void()> on_wake;
};

struct Line {
  std::list<Waiter*> waiters;
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

// Queues spread over shards, so that puts on different queues rarely meet on one lock.
struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, Line, NameHash, std::equal_to<>> lines;
};

constexpr size_t kShards = 16;
std::array<Shard, kShards>& shards() {
  static auto* s = new std::array<Shard, kShards>();  // never destroyed: threads may still wait
  return *s;
}
// Every waiter counts here, so that "/metrics" shows them.
metrics::Gauge& waiting() {
  static metrics::Gauge& gauge = metrics::WaitingTakes();
  return gauge;
}

Shard& shardOf(std::string_view queue) {
  return shards()[std::hash<std::string_view>()(queue) % kShards];
}

// Wakes the first waiter of `line` not woken yet; false when every one is.
bool wakeOne(Line& line) {
  for (Waiter* w : line.waiters) {
    if (!w->woken) {
      w->woken = true;
      w->cv.notify_one();
      if (w->on_wake) w->on_wake();
      return true;
    }
  }
  return false;
}

}  // namespace

struct WaitTicket::Impl {
  Shard* shard;
  std::string_view queue;  // the key of its line: one copy of the name however many wait
  Line* line;
  std::list<Waiter*>::iterator at;
  Waiter self;
  bool left = false;
};

WaitTicket::WaitTicket(std::string_view queue, std::function<void()> on_wake)
    : impl_(std::make_unique<Impl>()) {
  impl_->self.on_wake = std::move(on_wake);
  impl_->shard = &shardOf(queue);
  std::lock_guard lock(impl_->shard->mu);
  auto& lines = impl_->shard->lines;
  auto it = lines.find(queue);
  if (it == lines.end()) it = lines.emplace(std::string(queue), Line{}).first;
  impl_->queue = it->first;  // elements of an unordered_map stay where they are
  impl_->line = &it->second;
  impl_->at = impl_->line->waiters.insert(impl_->line->waiters.end(), &impl_->self);
  waiting().Add();
}

WaitTicket::~WaitTicket() { Leave(); }

void WaitTicket::Leave() {
  {
    std::lock_guard lock(impl_->shard->mu);
    if (impl_->left) return;
    impl_->left = true;
    Line& line = *impl_->line;
    const bool led = impl_->at == line.waiters.begin();
    line.waiters.erase(impl_->at);
    waiting().Sub();
    if (line.waiters.empty()) {
      impl_->shard->lines.erase(impl_->shard->lines.find(impl_->queue));
    } else {
      // The new leader starts its checks at once; a wake meant for a task still free goes on.
      if (led) wakeOne(line);
      if (impl_->self.woken) wakeOne(line);
    }
  }
}

bool WaitTicket::Sleep(Clock::time_point until) {
  std::unique_lock lock(impl_->shard->mu);
  impl_->self.cv.wait_until(lock, until, [&] { return impl_->self.woken; });
  const bool woken = impl_->self.woken;
  impl_->self.woken = false;
  return woken;
}

bool WaitTicket::TakeWake() {
  std::lock_guard lock(impl_->shard->mu);
  const bool woken = impl_->self.woken && !impl_->left;
  impl_->self.woken = false;
  return woken;
}

bool WaitTicket::Leads() const {
  std::lock_guard lock(impl_->shard->mu);
  return !impl_->left && impl_->line->waiters.front() == &impl_->self;
}

void NotifyTaskFree(std::string_view queue) {
  if (waiting().Value() == 0) return;
  Shard& shard = shardOf(queue);
  std::lock_guard lock(shard.mu);
  auto it = shard.lines.find(queue);
  if (it != shard.lines.end()) wakeOne(it->second);
}

void NotifyAllWaiting(std::string_view queue) {
  if (waiting().Value() == 0) return;
  Shard& shard = shardOf(queue);
  std::lock_guard lock(shard.mu);
  auto it = shard.lines.find(queue);
  if (it == shard.lines.end()) return;
  while (wakeOne(it->second)) {
  }
}

int64_t Waiting() { return waiting().Value(); }

}  // namespace leaseq
