// "/api/v1/put": stores one new task in the queue named by the "queue" header.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/outcome.h"
#include "app/api/reasons.h"
#include "app/api/trace_context.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/waiting/take_lines.h"

namespace leaseq::api {
namespace {

// now + (delay + 1 s), in nanoseconds: the delay counts nanoseconds on top of one second.
// Sums past the range of an instant stop at its ends instead of wrapping around, which
// would turn a far-future task into one available at once (or the reverse).
Instant AvailableFrom(Instant now, std::optional<int64_t> delay) {
  return Instant(
      std::chrono::nanoseconds(lease::AvailableFromNs(now.time_since_epoch().count(), delay)));
}

Instant Now() { return std::chrono::system_clock::now(); }

}  // namespace

void ReturnFreedMemory() { malloc_trim(0); }

bool PriorityValid(const std::optional<int64_t>& priority) {
  return !priority || (*priority >= 0 && *priority <= kMaxPriority);
}

bool ReadRetry(const json::Payload& member, std::optional<Retry>* out) {
  out->reset();
  if (!member.doc) return true;
  Retry retry;
  bson_iter_t it;
  if (!bson_iter_init(&it, member.doc.get())) return false;
  while (bson_iter_next(&it)) {
    const std::string_view key = bson_iter_key(&it);
    if (BSON_ITER_HOLDS_NULL(&it)) {
      if (key != "backoff_seconds" && key != "max_backoff_seconds" && key != "factor") return false;
      continue;  // the default
    }
    if (key == "factor") {
      if (!BSON_ITER_HOLDS_INT32(&it) && !BSON_ITER_HOLDS_INT64(&it) &&
          !BSON_ITER_HOLDS_DOUBLE(&it)) {
        return false;
      }
      const double f = bson_iter_as_double(&it);
      if (!(f >= 1 && f <= lease::kMaxBackoffFactor)) return false;  // NaN fails too
      retry.Factor = f;
      continue;
    }
    int64_t* seconds = key == "backoff_seconds"       ? &retry.BackoffSeconds
                       : key == "max_backoff_seconds" ? &retry.MaxBackoffSeconds
                                                      : nullptr;
    if (seconds == nullptr || (!BSON_ITER_HOLDS_INT32(&it) && !BSON_ITER_HOLDS_INT64(&it))) {
      return false;
    }
    *seconds = bson_iter_as_int64(&it);
    if (*seconds < 0 || *seconds > lease::kMaxBackoffSeconds) return false;
  }
  *out = retry;
  return true;
}

void Put(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  json::Payload payload;
  int64_t seconds_to_execute = 0;
  std::optional<int64_t> delay;
  std::optional<int64_t> max_attempts;
  PutKey key;
  std::optional<int64_t> priority;
  json::Payload retryMember;
  std::optional<Retry> retry;
  json::RecordDecoder decoder;
  MemoryBudget::Reservation reservation(&s.putMemory);
  decoder.BindPayload("payload", &payload, &reservation);
  decoder.BindInt64("seconds_to_execute", &seconds_to_execute);
  decoder.BindOptionalInt64("delay", &delay);
  decoder.BindOptionalInt64("max_attempts", &max_attempts);
  BindKey(decoder, &key);
  decoder.BindOptionalInt64("priority", &priority);
  decoder.BindPayload("retry", &retryMember, &reservation);
  switch (DecodeBody(r, decoder)) {
    case json::DecodeStatus::kOk:
      if (max_attempts && *max_attempts <= 0) {
        Explain("bad_max_attempts");
        w.WriteHeader(400);
        return;
      }
      if (!ValidKey(key)) {
        Explain("bad_key");
        w.WriteHeader(400);
        return;
      }
      if (!PriorityValid(priority)) {
        Explain("bad_priority");
        w.WriteHeader(400);
        return;
      }
      if (!ReadRetry(retryMember, &retry)) {
        Explain("bad_retry");
        w.WriteHeader(400);
        return;
      }
      break;
    case json::DecodeStatus::kInvalid:
      w.WriteHeader(400);
      return;
    case json::DecodeStatus::kPayloadTooLarge:
      // The database would refuse the document; sending it would only cost the round trip.
      Explain("payload_too_large");
      w.WriteHeader(500);
      return;
  }

  InsertedTask task;
  task.Queue = std::string(queue);
  task.Payload = std::move(payload.doc);
  task.AvailableFrom = AvailableFrom(Now(), delay);
  task.PutAt = Now();
  task.SecondsToExecute = seconds_to_execute;
  task.MaxAttempts = max_attempts;
  task.Priority = priority.value_or(0);
  task.RetryPolicy = retry;
  if (const std::optional<std::string_view> header = r.Header(kTraceparent)) {
    if (const std::optional<std::string_view> trace = ValidTraceparent(*header)) {
      task.Traceparent = std::string(*trace);
    }
  }
  task.Attempts = 0;
  const bool wantsId = WantsId(r, key);
  SetKey(std::move(key), &task);
  // The database client copies the document when it takes it: a moment with two copies.
  if (reservation.held() > 0) reservation.Reserve(2 * (reservation.held() + task.Queue.size()));
  const AddResult added = s.store.InsertOrFind(std::move(task));
  const bool stored = added.error.ok();
  // A delayed task is found by the waiters' own checks once its time comes.
  if (stored && added.created && !delay) NotifyTaskFree(queue);
  w.WriteHeader(HttpStatusOf(added.error, 202));
  if (stored && wantsId) {
    json::Writer out;
    out.BeginObject();
    WriteAdded(added, out);
    out.EndObject();
    w.Write(out.str());
  }
  if (reservation.held() >= kLargeRequest) {
    reservation.Release();
    ReturnFreedMemory();
  }
}

}  // namespace leaseq::api
