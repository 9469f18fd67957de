/*
 * Gives freed heap memory back to the system, at most once per threshold reached.
 */
#include "memdb/engine/freed_memory.h"

#include <malloc.h>

namespace memdb {

void FreedMemory::ReturnWhenDue() {
  if (freed_.load(std::memory_order_relaxed) < kTrimAfter) return;
  // The exchange takes the whole count, so a thread arriving second finds too little and leaves.
  if (freed_.exchange(0) < kTrimAfter) return;
  malloc_trim(0);
}

}  // namespace memdb
