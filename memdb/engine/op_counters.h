// The figures serverStatus reports, added to by every command. They are figures only,
// so they are relaxed atomics, read without any lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "memdb/engine/planner.h"

namespace memdb {

inline void Add(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

struct OpCounters {
  std::atomic<uint64_t> returned{0}, inserted{0}, updated{0}, deleted{0}, scanned{0},
      scanned_objects{0}, collection_scans{0};

  // Adds what a plan examined.
  void Count(const Plan& plan, const ScanCounts& counts) {
    Add(scanned, counts.keys);
    Add(scanned_objects, counts.docs);
    if (plan.kind == Plan::kCollScan) Add(collection_scans, 1);
  }
};

}  // namespace memdb
