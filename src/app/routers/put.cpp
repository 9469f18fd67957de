// "/api/v1/put": stores one new task in the queue named by the "queue" header.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "app/routers/body.h"
#include "app/routers/routers.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/utils/waiters.h"

namespace leaseq {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// now + (delay + 1 s), in nanoseconds. The delay counts nanoseconds on top of one second.
// Sums past the range of an instant stop at its ends instead of wrapping around, which
// would turn a far-future task into one available at once (or the reverse).
Instant AvailableFrom(Instant now, std::optional<int64_t> delay) {
  if (!delay) return now;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t shift = *delay > kMax - kSecond ? kMax : *delay + kSecond;
  int64_t base = now.time_since_epoch().count();
  int64_t at;
  if (__builtin_add_overflow(base, shift, &at)) at = shift > 0 ? kMax : kMin;
  return Instant(std::chrono::nanoseconds(at));
}

Instant Now() { return std::chrono::system_clock::now(); }

// Set before serving, read by every put after.
std::unique_ptr<json::MemoryBudget> putMemory;

json::MemoryBudget& PutMemory() {
  static json::MemoryBudget fallback(kDefaultPutMemory);
  return putMemory ? *putMemory : fallback;
}

}  // namespace

void SetPutMemory(size_t bytes) { putMemory = std::make_unique<json::MemoryBudget>(bytes); }

void ReturnFreedMemory() { malloc_trim(0); }

void Put(http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  json::Payload payload;
  int64_t seconds_to_execute = 0;
  std::optional<int64_t> delay;
  std::optional<int64_t> max_attempts;
  json::RecordDecoder decoder;
  json::MemoryBudget::Lease lease(&PutMemory());
  decoder.BindPayload("payload", &payload, &lease);
  decoder.BindInt64("seconds_to_execute", &seconds_to_execute);
  decoder.BindOptionalInt64("delay", &delay);
  decoder.BindOptionalInt64("max_attempts", &max_attempts);
  switch (DecodeBody(r, decoder)) {
    case json::DecodeStatus::kOk:
      if (max_attempts && *max_attempts <= 0) {
        w.WriteHeader(400);
        return;
      }
      break;
    case json::DecodeStatus::kInvalid:
      w.WriteHeader(400);
      return;
    case json::DecodeStatus::kPayloadTooLarge:
      // The database would refuse the document; sending it would only cost the round trip.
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
  task.Attempts = 0;
  // The database client copies the document when it takes it: a moment with two copies.
  if (lease.held() > 0) lease.Reserve(2 * (lease.held() + task.Queue.size()));
  const bool failed = static_cast<bool>(Add(std::move(task)));
  // A delayed task is found by the waiters' own checks once its time comes.
  if (!failed && !delay) NotifyTaskFree(queue);
  w.WriteHeader(failed ? 500 : 202);
  if (lease.held() >= kLargeRequest) {
    lease.Release();
    ReturnFreedMemory();
  }
}

}  // namespace leaseq
