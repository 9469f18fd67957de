// Which queues are paused, for the takes of this process: a copy of "queue_settings" that a
// thread of its own reads again every period, so that a take never waits for a read of its
// own. A pause made through another instance is seen here within one period (and the time
// of one read); one made through this instance at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace leaseq {

class Store;

inline constexpr std::chrono::milliseconds kPauseRefresh{1000};

class PauseCache {
 public:
  // Reads at once, then every `period`, through `store`, which outlives it. Until the
  // first read answers, no queue is paused; a failed read keeps what the last one found.
  explicit PauseCache(Store& store, std::chrono::milliseconds period = kPauseRefresh);
  ~PauseCache();  // stops the thread
  PauseCache(const PauseCache&) = delete;
  PauseCache& operator=(const PauseCache&) = delete;

  // Waits until the first read has answered (true), or `deadline` passes (false): at start,
  // so that takes do not run before the pauses are known while the database answers.
  bool AwaitFirstRead(std::chrono::steady_clock::time_point deadline) const;

  // One atomic load while no queue is paused. Thread-safe, as every call is.
  bool Paused(std::string_view queue) const;
  // What this instance has just stored. A read that began before it does not undo it.
  void Set(std::string_view queue, bool paused);
  // Reads now; false when the read failed.
  bool Refresh();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace leaseq
