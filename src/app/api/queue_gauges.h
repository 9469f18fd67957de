// The per-queue gauges of "/metrics": a thread of its own counts every queue once a period
// and publishes what it found (metrics::PublishQueueSamples), so a scrape never waits for
// the database. A refresh costs one index seek per queue and collection to find the names,
// and the six commands of "/api/v1/stats" per queue; with more than `most` queues it stops
// after finding most + 1 names and publishes none of them (only how many it found).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace leaseq {
class Store;
}

namespace leaseq::api {

inline constexpr int64_t kDefaultQueueGaugesMax = 100;
inline constexpr std::chrono::seconds kDefaultQueueGaugesPeriod{15};

class QueueGauges {
 public:
  // Refreshes at once, then every `period`, through `store`, which outlives it. A refresh
  // that fails keeps what the last one published.
  QueueGauges(Store& store, int64_t most, std::chrono::milliseconds period);
  ~QueueGauges();  // stops the thread
  QueueGauges(const QueueGauges&) = delete;
  QueueGauges& operator=(const QueueGauges&) = delete;

  // Refreshes now, on the calling thread; false when the database failed.
  bool Refresh();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace leaseq::api
