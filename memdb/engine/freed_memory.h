// Document bytes deleted since memory last went back to the system. The allocator keeps
// what was freed for later allocations, in every thread's arena: after a queue drains,
// the process would otherwise stay at its peak.
#pragma once

#include <atomic>
#include <cstdint>

namespace memdb {

class FreedMemory {
 public:
  // Freed bytes after which memory goes back to the system.
  static constexpr uint64_t kTrimAfter = 16u << 20;

  void Add(uint64_t bytes) { freed_.fetch_add(bytes, std::memory_order_relaxed); }
  // After a command has let go of the data: gives memory back once enough was freed.
  // One thread trims for all that freed; the others go on.
  void ReturnWhenDue();

 private:
  std::atomic<uint64_t> freed_{0};
};

}  // namespace memdb
