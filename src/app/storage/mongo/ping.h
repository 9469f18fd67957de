// Whether the database answers, for "/readyz" and the check at start: a ping through a
// client of its own with short timeouts, so that it never waits for the pool's long ones or
// for a free pooled connection, and never takes one from the requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/storage/mongo/client.h"
#include "app/storage/store.h"

namespace leaseq {

class Prober : public std::enable_shared_from_this<Prober> {
 public:
  // Pings the database of `db`; its connection string is copied only to make the client,
  // at the first ping, and wiped once it is made (the client keeps its own copy).
  explicit Prober(std::shared_ptr<const DatabaseHandle> db) : db_(std::move(db)) {}

  // See Store::Ping.
  Readiness Ping(std::chrono::steady_clock::time_point deadline);

 private:
  bool StartLocked();
  void run();
  Readiness PingOnce();

  const std::shared_ptr<const DatabaseHandle> db_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  uint64_t started_ = 0, finished_ = 0;  // pings begun and answered
  Readiness last_ = Readiness::kFailed;
  ClientPtr client_;  // made at the first ping, kept; touched only by the running ping
};

}  // namespace leaseq
