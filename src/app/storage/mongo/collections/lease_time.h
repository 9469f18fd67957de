// The arithmetic of leases and of the instants they move, in one place: what leaseq
// computes itself (for servers before 4.2, the counts, the put) and, built from the same
// rules, the expressions that the server computes in the claim's and the lease operations'
// pipelines. Instants are milliseconds (as stored) or nanoseconds (as Instant) since the
// epoch. Nothing here can overflow on any stored number: sums and products saturate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace leaseq::lease {

inline constexpr int64_t kNanosPerMilli = 1'000'000;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The millisecond ends of the range of Instant, which free_at saturates to.
inline constexpr int64_t kMaxFreeAt = 9'223'372'036'854;
inline constexpr int64_t kMinFreeAt = -kMaxFreeAt;
// The longest lease, in seconds, whose nanoseconds fit 64 bits; longer ones never end.
inline constexpr int64_t kLongest = kMaxFreeAt / 1000;

int64_t SaturatingAdd(int64_t a, int64_t b);
int64_t SaturatingMul(int64_t a, int64_t b);

// Whether a lease of `seconds` taken at `takenAtNs` ended strictly before `nowNs`. One too
// long to count in nanoseconds never ends; one below the smallest count always has.
bool LeaseOver(int64_t taken_at_ns, int64_t seconds, int64_t now_ns);

// The first millisecond at which a task is free again after a lease of `seconds` that
// starts at `startMs`: its end + 1 ms, kMaxFreeAt for a lease that never ends, and never
// before `startMs`, so that a negative lease does not put its task ahead of its queue.
int64_t FreeAfterLease(int64_t start_ms, int64_t seconds);

// The first free millisecond of a task put at `putAtMs` and available from
// `availableFromMs`: never before the put, so that a negative delay does not jump the queue.
int64_t FreeAtPut(int64_t available_from_ms, int64_t put_at_ms);

// Where a lease operation (extend, release) that wants the task free at `freeMs` leaves it
// for a lease length of `seconds`: a lease that never ends stays so (kMaxFreeAt), one that
// always has is free from `nowMs`; otherwise `freeMs`.
int64_t FreeAtMoved(int64_t free_ms, int64_t seconds, int64_t now_ms);

// taken_at for a lease of `seconds` that must read as ending at `freeMs` - 1, as an earlier
// version reads taken_at + seconds_to_execute; none for a lease beyond the countable, whose
// stored taken_at stays.
std::optional<int64_t> TakenAtEndingBefore(int64_t free_ms, int64_t seconds);

// available_from of a put at `nowNs`: at once without a delay, else one second plus
// `delayNs` nanoseconds later (the delay counts nanoseconds on top of one second).
int64_t AvailableFromNs(int64_t now_ns, std::optional<int64_t> delay_ns);

// n + 1, staying at the largest count rather than wrapping.
int64_t NextAttempts(int64_t n);

// The longest backoff and the factor range a put's "retry" takes.
inline constexpr int64_t kMaxBackoffSeconds = 31'536'000;  // 365 days
inline constexpr double kMaxBackoffFactor = 1000;

// The wait, in ms, after the lease of the `exponent`-th attempt (0 for the first) of a task
// stored with retry {backoff_seconds: b, max_backoff_seconds: m, factor: f}:
// min(kMaxBackoffSeconds, m, b * f^max(0, exponent)) seconds, 0 where that is below 0 or not
// a number, truncated to the ms. `valid` false (retry missing, or a member not a number): 0.
int64_t BackoffMs(bool valid, double b, double m, double f, int64_t exponent);

// `freeMs` moved on by `backoffMs`, but not past kMaxFreeAt (a later free_at is a key's
// reservation, not a task), and never back.
int64_t WithBackoff(int64_t free_ms, int64_t backoff_ms);

// ---- The same rules for the server: aggregation expressions in extended JSON, over the
// stored lease length S and attempt count A, with the names of stored::Constant.

// FreeAfterLease(start, S); `start` an expression of a datetime ("$$NOW").
std::string FreeAfterLeaseExpr(std::string_view start);
// The end of the stored lease in milliseconds (taken_at a datetime, S countable).
std::string LeaseEndExpr();
// FreeAtMoved(free, S, $$NOW); `free` an expression of a datetime.
std::string FreeAtMovedExpr(std::string_view free);
// TakenAtEndingBefore(free, S), or the stored taken_at where that is none.
std::string TakenAtEndingBeforeExpr(std::string_view free);
// NextAttempts(A).
std::string NextAttemptsExpr();
// BackoffMs over the stored "retry" (a long), for the exponent `exponent` (an expression).
std::string BackoffMsExpr(std::string_view exponent);
// WithBackoff(free, BackoffMsExpr(exponent)); `free` an expression of a datetime.
std::string WithBackoffExpr(std::string_view free, std::string_view exponent);

}  // namespace leaseq::lease
