/*
 * Computes when a leased, delayed or backed-off task becomes free, once in C++ and once as MongoDB
 * aggregation text. The functions returning numbers serve updates built in this process, while the
 * Expr functions return JSON fragments that callers splice into pipeline stages. Placeholders such
 * as <S> and <MAX_FREE> stay in that text for stored::Constant. Nothing here holds state, but each
 * pair must change together, or the two update paths would store different times.
 */
#include "app/storage/mongo/collections/lease_time.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace leaseq::lease {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::string longText(int64_t v) { return R"({"$numberLong": ")" + std::to_string(v) + R"("})"; }

}  // namespace

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  // A sum overflows only when both operands share a sign, so the sign of b alone tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return (a < 0) == (b < 0) ? kMax : kMin;
  return product;
}

bool LeaseOver(int64_t taken_at_ns, int64_t seconds, int64_t now_ns) {
  int64_t lease = 0, end = 0;
  // A length too large for nanoseconds is decided by its sign: positive never ends, negative is
  // already over.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &lease)) return seconds < 0;
  if (__builtin_add_overflow(taken_at_ns, lease, &end)) return lease < 0;
  return end < now_ns;
}

int64_t FreeAfterLease(int64_t start_ms, int64_t seconds) {
  if (seconds > kLongest) return kMaxFreeAt;
  if (seconds < 0) return start_ms;
  return start_ms + seconds * 1000 + 1;
}

int64_t FreeAtPut(int64_t available_from_ms, int64_t put_at_ms) {
  return std::max(available_from_ms, put_at_ms);
}

int64_t FreeAtMoved(int64_t free_ms, int64_t seconds, int64_t now_ms) {
  if (seconds > kLongest) return kMaxFreeAt;
  if (seconds < -kLongest) return now_ms;
  return free_ms;
}

// Inverts FreeAfterLease for countable, non-negative leases: start 1000 with 2 s is free at 3001,
// and 3001 - 1 - 2000 gives 1000 back.
std::optional<int64_t> TakenAtEndingBefore(int64_t free_ms, int64_t seconds) {
  if (seconds > kLongest || seconds < -kLongest) return std::nullopt;
  return free_ms - 1 - seconds * 1000;
}

int64_t AvailableFromNs(int64_t now_ns, std::optional<int64_t> delay_ns) {
  if (!delay_ns) return now_ns;
  // Compares before adding, so the extra second cannot overflow. A delay of 500'000'000 gives a
  // shift of 1.5 s.
  const int64_t shift = *delay_ns > kMax - kNanosPerSecond ? kMax : *delay_ns + kNanosPerSecond;
  return SaturatingAdd(now_ns, shift);
}

int64_t NextAttempts(int64_t n) { return n == kMax ? n : n + 1; }

int64_t BackoffMs(bool valid, double b, double m, double f, int64_t exponent) {
  if (!valid) return 0;
  const double wait = b * std::pow(f, static_cast<double>(std::max<int64_t>(0, exponent)));
  // As the server's $min and $max order them, NaN below every number: the wait is then 0.
  if (std::isnan(wait) || std::isnan(m)) return 0;
  // With b = 2, f = 3, m = 60, exponent 2 waits 18 s and exponent 4 is cut from 162 to 60. The
  // fixed cap also tames an infinite power and keeps the cast below in range.
  const double seconds = std::min({static_cast<double>(kMaxBackoffSeconds), m, wait});
  if (!(seconds > 0)) return 0;
  return static_cast<int64_t>(seconds * 1000);
}

int64_t WithBackoff(int64_t free_ms, int64_t backoff_ms) {
  // The outer max returns free_ms unchanged when the backoff is negative or free_ms already lies
  // past kMaxFreeAt.
  return std::max(free_ms, std::min(kMaxFreeAt, SaturatingAdd(free_ms, backoff_ms)));
}

// The type checks send a missing retry or a non-numeric member to the constant 0 instead of into
// the arithmetic.
std::string BackoffMsExpr(std::string_view exponent) {
  const std::string number = R"(["int", "long", "double"])";
  return R"({"$cond": [{"$and": [{"$eq": [{"$type": "$retry"}, "object"]},
      {"$in": [{"$type": "$retry.backoff_seconds"}, )" +
         number + R"(]},
      {"$in": [{"$type": "$retry.max_backoff_seconds"}, )" +
         number + R"(]},
      {"$in": [{"$type": "$retry.factor"}, )" +
         number + R"(]}]},
    {"$toLong": {"$multiply": [1000, {"$max": [0, {"$min": [)" +
         longText(kMaxBackoffSeconds) + R"(, "$retry.max_backoff_seconds",
        {"$multiply": ["$retry.backoff_seconds",
                       {"$pow": ["$retry.factor", {"$max": [0, )" +
         std::string(exponent) + R"(]}]}]}]}]}]}},
    {"$numberLong": "0"}]})";
}

std::string WithBackoffExpr(std::string_view free, std::string_view exponent) {
  const std::string f(free);
  return R"({"$max": [)" + f + R"(, {"$min": [<MAX_FREE>, {"$add": [)" + f + ", " +
         BackoffMsExpr(exponent) + "]}]}]}";
}

std::string FreeAfterLeaseExpr(std::string_view start) {
  const std::string s(start);
  return R"({"$switch": {
      "branches": [{"case": {"$gt": [<S>, <LONGEST>]}, "then": <MAX_FREE>},
                   {"case": {"$lt": [<S>, 0]}, "then": )" +
         s + R"(}],
      "default": {"$add": [)" +
         s + R"(, {"$multiply": [<S>, 1000]}, 1]}}})";
}

// The result is a long, not a date, because $toLong turns taken_at into milliseconds first.
std::string LeaseEndExpr() {
  return R"({"$add": [{"$toLong": "$taken_at"}, {"$multiply": [<S>, 1000]}]})";
}

std::string FreeAtMovedExpr(std::string_view free) {
  return R"({"$switch": {
      "branches": [{"case": {"$gt": [<S>, <LONGEST>]}, "then": <MAX_FREE>},
                   {"case": {"$lt": [<S>, <-LONGEST>]}, "then": "$$NOW"}],
      "default": )" +
         std::string(free) + "}}";
}

// Both uncountable cases write the stored taken_at back, since the $set using this expression
// always assigns the field.
std::string TakenAtEndingBeforeExpr(std::string_view free) {
  return R"({"$switch": {
      "branches": [{"case": {"$gt": [<S>, <LONGEST>]}, "then": "$taken_at"},
                   {"case": {"$lt": [<S>, <-LONGEST>]}, "then": "$taken_at"}],
      "default": {"$subtract": [)" +
         std::string(free) + R"(, {"$add": [{"$multiply": [<S>, 1000]}, 1]}]}}})";
}

std::string NextAttemptsExpr() {
  return R"({"$cond": [{"$gte": [<A>, )" + longText(kMax) + R"(]}, <A>, {"$add": [<A>, 1]}]})";
}

}  // namespace leaseq::lease
