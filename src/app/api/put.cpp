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

InsertedTask TaskOf(json::PutBody&& body, const std::optional<Retry>& retry, std::string_view queue,
                    Instant available_now, Instant put_at) {
  InsertedTask task;
  task.Queue = std::string(queue);
  task.Payload = std::move(body.payload.doc);
  task.AvailableFrom = AvailableFrom(available_now, body.delay);
  task.PutAt = put_at;
  task.SecondsToExecute = body.seconds_to_execute;
  task.MaxAttempts = body.max_attempts;
  task.Priority = body.priority.value_or(0);
  task.RetryPolicy = retry;
  task.Attempts = 0;
  SetKey(std::move(body.key), &task);
  return task;
}

const char* PutFault(const json::PutBody& body, std::optional<Retry>* retry) {
  if (body.max_attempts && *body.max_attempts <= 0) return "bad_max_attempts";
  if (!ValidKey(body.key)) return "bad_key";
  if (!PriorityValid(body.priority)) return "bad_priority";
  if (!ReadRetry(body.retry, retry)) return "bad_retry";
  return nullptr;
}

void Put(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  json::PutBody body;
  std::optional<Retry> retry;
  json::RecordDecoder decoder;
  MemoryBudget::Reservation reservation(&s.put_memory);
  BindPut(decoder, &body, &reservation);
  switch (DecodeBody(r, decoder)) {
    case json::DecodeStatus::kOk:
      if (const char* fault = PutFault(body, &retry)) {
        Explain(fault);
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

  const bool wants_id = WantsId(r, body.key);
  const bool delayed = body.delay.has_value();
  const Instant available_now = Now();
  InsertedTask task = TaskOf(std::move(body), retry, queue, available_now, Now());
  if (const std::optional<std::string_view> header = r.Header(kTraceparent)) {
    if (const std::optional<std::string_view> trace = ValidTraceparent(*header)) {
      task.Traceparent = std::string(*trace);
    }
  }
  // The database client copies the document when it takes it: a moment with two copies.
  if (reservation.held() > 0) reservation.Reserve(2 * (reservation.held() + task.Queue.size()));
  const AddResult added = s.store.InsertOrFind(std::move(task));
  const bool stored = added.error.ok();
  // A delayed task is found by the waiters' own checks once its time comes.
  if (stored && added.created && !delayed) NotifyTaskFree(queue);
  w.WriteHeader(HttpStatusOf(added.error, 202));
  if (stored && wants_id) {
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
