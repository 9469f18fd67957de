// The counts of one queue, over the collections "tasks" and "dead_tasks". Each count is a
// "count" command that the indexes {queue, free_at} and {queue, available_from} (and
// {queue, _id} of dead_tasks) answer from their keys; reads never block a claim.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/utils/errors.h"

namespace leaseq {

struct QueueStats {
  int64_t ready = 0;    // free now
  int64_t delayed = 0;  // available_from still ahead
  int64_t leased = 0;   // the rest: a lease runs (or a released task waits out its delay)
  int64_t dead = 0;     // in dead_tasks
  // How long the task free the longest has been free; 0 when none is.
  double oldest_ready_seconds = 0;
};

struct StatsResult {
  QueueStats stats;
  Error error;  // ErrInternalError on any database failure
};

// The counts are taken one after another, not as one snapshot: a task that moves meanwhile
// may be counted in two places or none (leased is never below 0). Documents without free_at
// (written by an earlier version) are read one by one and judged as a claim would judge
// them; a lease that an earlier version still running set on a current document is not
// seen and counts as ready.
StatsResult CountQueue(std::string_view queue);

}  // namespace leaseq
