#include "memory/budget.h"

#include <algorithm>

namespace leaseq {

MemoryBudget::MemoryBudget(size_t bound) : bound_(std::max(bound, kMostPerRequest)) {}

size_t MemoryBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// Requests take their memory bit by bit while they read, so one that waits holds some
// already. To rule out that all of them end up waiting on each other, a grant must leave
// enough free for the request holding the most to get all it may still need: that one can
// always finish and give its share back, and then the next, and so on.
bool MemoryBudget::Grantable(size_t from, size_t to) const {
  const size_t held = held_ - from + to;
  if (held > bound_) return false;
  size_t largest = to;
  if (!shares_.empty()) {
    auto top = std::prev(shares_.end());
    // The reservation's own old share may be the largest; it no longer counts as such.
    if (*top == from && from > 0 && shares_.count(from) == 1) {
      largest = std::max(largest, top == shares_.begin() ? 0 : *std::prev(top));
    } else {
      largest = std::max(largest, *top);
    }
  }
  return bound_ - held >= kMostPerRequest - std::min(largest, kMostPerRequest);
}

void MemoryBudget::Reservation::Reserve(size_t bytes) {
  bytes = std::min(bytes + base_, kMostPerRequest);
  if (bytes <= held_) return;
  std::unique_lock lock(budget_->mu_);
  budget_->room_.wait(lock, [&] { return budget_->Grantable(held_, bytes); });
  if (held_ > 0) budget_->shares_.erase(budget_->shares_.find(held_));
  budget_->shares_.insert(bytes);
  budget_->held_ += bytes - held_;
  held_ = bytes;
}

void MemoryBudget::Reservation::Release() {
  if (held_ == 0) return;
  {
    std::lock_guard lock(budget_->mu_);
    budget_->shares_.erase(budget_->shares_.find(held_));
    budget_->held_ -= held_;
    held_ = 0;
  }
  budget_->room_.notify_all();
}

}  // namespace leaseq
