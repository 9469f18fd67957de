// The collection "tasks": the stored task record and its two views; the operations on it
// are the store's (store.h). A task document, in the order an insert writes it:
//
//   _id                 ObjectId, generated here at insert
//   queue               string, exactly as received (may be empty)
//   payload             embedded document, or null
//   put_at              UTC datetime
//   available_from      UTC datetime, earliest instant the task may be taken
//   seconds_to_execute  int32, or int64 when it does not fit 32 bits
//   max_attempts        int32 / int64, only when the put gave it: how often the task may
//                       be handed out before a take moves it to "dead_tasks"
//   key                 string, only when the put gave it: at most one task of the queue
//                       holds it (the unique index {queue: 1, key: 1} over the documents
//                       that have one, "queue_1_key_1")
//   key_ttl_seconds     int32 / int64, only when the put gave one above 0: a finish keeps
//                       the key reserved that long (below)
//   priority            int32 / int64, only when the put gave one above 0: smaller is taken
//                       first. Missing reads as 0, and sorts (as null) before every number,
//                       so that tasks of priority 0 with and without it keep one order.
//   traceparent         string, only when the put carried a valid one: handed back with the
//                       take (the trace context of the producer's span)
//   retry               {backoff_seconds, max_backoff_seconds: int32, factor: double}, only
//                       when the put gave it: each claim and extend puts the backoff after
//                       that attempt (lease_time.h, BackoffMs) on the lease's end in free_at,
//                       a release without a delay and a fail on now
//   redrive_pending     true, only while a redrive has yet to delete the task's dead copy
//                       (dead_tasks.h)
//   free_at             UTC datetime: the first millisecond at which the task may be taken
//                       (lease_time.h: available_from, but not before the put, until the
//                       first take, then the lease's end + 1 ms, but not before the claim;
//                       lease::kMaxFreeAt for a lease too long to count in nanoseconds)
//   taken_at            null until the first take, then UTC datetime
//   attempts            int32 (int64 when it does not fit): times taken
//
// A finish of a task with key_ttl_seconds does not delete it: it replaces it, in one write,
// with its key's reservation, which keeps the key in the unique index until it expires:
//
//   _id, queue, key, key_ttl_seconds   as the task had them (a put of the key answers _id)
//   available_from, free_at            kReservedFreeAt: no claim of any version takes it
//   attempts                           -1: no lease token names it
//   reserved_until                     UTC datetime (the finishing instance's clock): free
//                                      from then on; the TTL index {reserved_until: 1}
//                                      ("reserved_until_1", partial) deletes it later
//
// Instants are stored rounded down to the millisecond. Documents of earlier versions lack
// free_at, and such a version may still claim (changing only taken_at and attempts): the
// claim therefore also checks the lease itself. The index {queue: 1, free_at: 1} serves it.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/mongo/client.h"
#include "bson/owned.h"

namespace leaseq {

inline constexpr char kTasks[] = "tasks";
inline constexpr char kKeyIndex[] = "queue_1_key_1";
inline constexpr char kReservedUntil[] = "reserved_until";
// One millisecond past the latest free_at a lease can give (lease::kMaxFreeAt): a
// reservation, told apart from a task by it alone.
inline constexpr int64_t kReservedFreeAt = 9'223'372'036'855;
inline constexpr size_t kMaxKeyBytes = 512;
inline constexpr char kKeyTtlSeconds[] = "key_ttl_seconds";

// Priorities a put takes: 0 (the default) to 2^32 - 1.
inline constexpr int64_t kMaxPriority = 4'294'967'295;

// A put's retry policy: after the lease of attempt n (1 for the first) runs out, is released
// without a delay or fails, the task waits min(MaxBackoffSeconds, BackoffSeconds *
// Factor^(n-1)) seconds before it is free again.
struct Retry {
  int64_t BackoffSeconds = 1;
  int64_t MaxBackoffSeconds = 3600;
  double Factor = 2;
};

// The written view. The payload is kept as the BSON document the request decoder built
// (null: no payload, stored as BSON null).
struct InsertedTask {
  std::string Queue;
  BsonPtr Payload;
  Instant PutAt;
  Instant AvailableFrom;
  int64_t SecondsToExecute = 0;
  std::optional<int64_t> MaxAttempts;  // none: no limit (and no element)
  std::optional<std::string> Key;      // none: no key (and no element)
  int64_t KeyTtlSeconds = 0;           // stored only above 0, and only with a key
  int64_t Priority = 0;                // 0 to kMaxPriority; 0: no element
  std::string Traceparent;             // empty: no element
  std::optional<Retry> RetryPolicy;    // none: no element, free again at once
  std::optional<Instant> TakenAt;
  int64_t Attempts = 0;
};

// The read view.
struct Task {
  std::string Queue;
  BsonPtr Payload;  // the stored embedded document; null when the stored payload is null
  Instant PutAt;
  Instant AvailableFrom;
  int64_t SecondsToExecute = 0;
  std::optional<int64_t> MaxAttempts;
  int64_t Priority = 0;
  std::string Traceparent;  // empty when none is stored, or it is not a string
  bson_oid_t Id{};
  std::optional<Instant> TakenAt;
  int64_t Attempts = 0;
};

// The document an insert writes, with `id` first and free_at as lease::FreeAtPut gives it.
// Null when libbson cannot hold it.
BsonPtr EncodeTask(const InsertedTask& task, const bson_oid_t& id);

// None when an element has another type than its field takes (a payload that is neither
// a document nor null, say), with `why` (when given) saying which, such as "taken_at holds
// a string where a datetime or null belongs". A missing element leaves its field at its
// zero value; a datetime beyond the range of Instant is read as the nearest end of that
// range (so a lease taken then never ends, or ended long ago). Extra elements are ignored.
std::optional<Task> DecodeTask(const bson_t& doc, std::string* why = nullptr);

// The finish of the task `doc` (as read) that matches `guard` (its life or its lease as
// read): the task is deleted, or, with a key and key_ttl_seconds, replaced with the key's
// reservation until key_ttl_seconds from now. A reservation itself is finished already.
// The count finished (0 or 1), -1 when the write failed.
int64_t FinishTask(const CollectionHandle& tasks, const bson_t& doc, const bson_t& guard);

// Whether `doc` is a key's reservation rather than a task.
bool IsReservation(const bson_t& doc);

// True when `task` may be handed out at `now`: never taken, or its lease ended strictly
// before now. A lease too long to count in nanoseconds never ends.
bool IsFree(const Task& task, Instant now);

}  // namespace leaseq
