// Operations on one lease of a task, named by its token: the id and the attempt of the
// take that granted it. The lease is current while the stored attempts is attempt + 1 (no
// later take has claimed the task since); each operation is one write guarded by exactly
// that, so it is correct with any number of leaseq instances on one database.
//
// A lease that ends at E (ms) is stored as taken_at = E - seconds_to_execute s and
// free_at = E + 1 ms, so that an earlier version, which reads the end from taken_at and
// seconds_to_execute, sees the same end; "taken_at" is then the instant the lease would
// have started to end at E. A lease too long to count in nanoseconds never ends; one whose
// seconds_to_execute is itself beyond that count keeps its stored end (never, or always
// over): no operation can move it. On servers with update pipelines (4.2+) "now" is the
// server's clock and an operation is one round trip; older servers get a read of
// seconds_to_execute first and leaseq's clock.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/utils/errors.h"

namespace leaseq {

enum class LeaseOutcome {
  kDone,
  kNotCurrent,  // a later take holds the task (or, where it matters, it is gone)
};

struct LeaseResult {
  LeaseOutcome outcome = LeaseOutcome::kDone;
  Error error;  // ErrIncorrectFormat: id not 24 hexadecimal digits; ErrInternalError
};

// Deletes the task while the lease is current. Done also when the task is gone already;
// not current when it is still there under a later lease, or was moved to "dead_tasks".
LeaseResult FinishLease(std::string_view id, int64_t attempt);

// The lease now ends `seconds` (>= 0) from now.
LeaseResult Extend(std::string_view id, int64_t attempt, int64_t seconds);

// Ends the lease: the task is free `delaySeconds` (>= 0) from now. Attempts stay as they
// are: a released lease counts as one handed out.
LeaseResult Release(std::string_view id, int64_t attempt, int64_t delaySeconds);

}  // namespace leaseq
