// Process-wide counts for "/metrics", written in the Prometheus text format 0.0.4.
//
// Counting is a relaxed atomic add on a value that lives for the whole process: no lock,
// no allocation, callable from any thread, never throws. Each thread adds into one of a few
// cells of its own (stripes), so that threads on different cores rarely contend for one
// cache line; reading sums the cells. Look a labelled value up once
// (a function-local static) where it is counted often; the lookup itself takes a lock. No
// function here throws, except Render (std::bad_alloc).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace leaseq::metrics {

inline constexpr size_t kStripes = 16;

// The stripe of the calling thread, fixed for its life; threads take them in turn.
inline size_t ThisThreadsStripe() noexcept {
  static std::atomic<size_t> next{0};
  thread_local const size_t kMine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return kMine;
}

class Counter {
 public:
  void Add(uint64_t n = 1) noexcept {
    cells_[ThisThreadsStripe()].v.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Value() const noexcept;

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };
  std::array<Cell, kStripes> cells_{};
};

class Gauge {
 public:
  void Add(int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Durations, in buckets with upper bounds from 100 µs to 30 s (and +Inf).
class Histogram {
 public:
  static constexpr std::array<int64_t, 17> kBoundsNs = {
      100'000,       250'000,       500'000,       1'000'000,      2'500'000,     5'000'000,
      10'000'000,    25'000'000,    50'000'000,    100'000'000,    250'000'000,   500'000'000,
      1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000, 30'000'000'000};

  void Observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::array<uint64_t, kBoundsNs.size() + 1> cumulative{};  // the last one is +Inf: the count
    double sum_seconds = 0;
  };
  Snapshot Read() const noexcept;

 private:
  struct alignas(64) Stripe {
    std::array<std::atomic<uint64_t>, kBoundsNs.size() + 1> buckets{};  // not cumulative
    std::atomic<uint64_t> sum_ns{0};
  };
  std::array<Stripe, kStripes> stripes_{};
};

// The requests of one route: counts by status and their durations.
class RouteStats {
 public:
  void Record(int status, std::chrono::nanoseconds took) noexcept;

  static constexpr int kFirstStatus = 100, kLastStatus = 999;
  uint64_t Requests(int status) const noexcept;
  const Histogram& Durations() const noexcept { return durations_; }

 private:
  struct alignas(64) Stripe {
    std::array<std::atomic<uint64_t>, kLastStatus - kFirstStatus + 1> by_status{};
  };
  std::array<Stripe, kStripes> stripes_{};
  Histogram durations_;
};

// The stats of `route` (a registered path, or "other" for requests no route took), made
// at first use.
RouteStats& Route(std::string_view route) noexcept;

// Requests the HTTP server answered itself, without a handler (malformed, too large...).
Counter& Refused(int status) noexcept;

enum class ClaimOutcome { kWon, kLost, kFailed };
// Claims made by takes: won (the task was handed out), lost (another take claimed the
// task first), failed (the database reported an error, or the claimed task was unreadable).
Counter& Claims(ClaimOutcome outcome);

Counter& TasksPut();
Counter& TasksFinished();
Counter& TasksExtended();
Counter& TasksReleased();
Counter& TasksFailed();  // leases ended by a fail
Counter& TasksDeadLettered();

// Failed database operations, by what was asked ("insert", "claim", "delete", "count",
// "ping", ...): a name not seen before is added at its first error.
Counter& DatabaseErrors(std::string_view operation) noexcept;

Gauge& OpenConnections();
// Takes with "wait" between their first check and their answer (app/waiting/take_lines.h).
Gauge& WaitingTakes();

// The per-queue gauges as a background refresh last found them (app/api/queue_gauges.h).
struct QueueSample {
  std::string queue;
  int64_t ready = 0, delayed = 0, leased = 0, dead = 0;
  double oldest_ready_seconds = 0;
};
struct QueueSamples {
  std::vector<QueueSample> queues;  // empty when there were more than `most`
  int64_t found = 0;                // queues counted (more than `most`: most + 1)
  int64_t most = 0;
  double refreshed_at = 0;  // Unix seconds of the refresh
};
// Render writes them from now on; until the first call it writes none of them.
void PublishQueueSamples(QueueSamples samples);

// Every metric above, the diagnostic lines dropped (app/utils/diag.h), and the process's
// own as Prometheus clients name them (CPU seconds, resident and virtual memory, open and
// maximum descriptors, start time, threads).
std::string Render();

}  // namespace leaseq::metrics
