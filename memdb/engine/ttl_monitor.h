// The thread of the TTL monitor; the reaping itself is the engine's (ttl.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace memdb {

// The thread that calls `reap` every period until it is destroyed.
class TtlMonitor {
 public:
  TtlMonitor() = default;
  TtlMonitor(const TtlMonitor&) = delete;
  TtlMonitor& operator=(const TtlMonitor&) = delete;
  ~TtlMonitor();
  void Start(std::chrono::milliseconds period, std::function<void()> reap);

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace memdb
