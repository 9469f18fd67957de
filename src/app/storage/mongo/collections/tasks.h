// The collection "tasks": the stored task record, its two views and the three storage
// operations. A task document, in the order an insert writes it:
//
//   _id                 ObjectId, generated here at insert
//   queue               string, exactly as received (may be empty)
//   payload             embedded document, or null
//   put_at              UTC datetime
//   available_from      UTC datetime, earliest instant the task may be taken
//   seconds_to_execute  int32, or int64 when it does not fit 32 bits
//   max_attempts        int32 / int64, only when the put gave it: how often the task may
//                       be handed out before a take moves it to "dead_tasks"
//   free_at             UTC datetime: the first millisecond at which the task may be taken
//                       (available_from until the first take, then the lease's end + 1 ms;
//                       kMaxFreeAt for a lease too long to count in nanoseconds,
//                       kMinFreeAt for one too negative)
//   taken_at            null until the first take, then UTC datetime
//   attempts            int32 (int64 when it does not fit): times taken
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
#include "app/utils/errors.h"
#include "bson/owned.h"

namespace leaseq {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The millisecond ends of the range of Instant, which free_at saturates to.
inline constexpr int64_t kMaxFreeAt = 9'223'372'036'854;
inline constexpr int64_t kMinFreeAt = -kMaxFreeAt;

// The written view. The payload is kept as the BSON document the request decoder built
// (null: no payload, stored as BSON null).
struct InsertedTask {
  std::string Queue;
  BsonPtr Payload;
  Instant PutAt;
  Instant AvailableFrom;
  int64_t SecondsToExecute = 0;
  std::optional<int64_t> MaxAttempts;  // none: no limit (and no element)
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
  bson_oid_t Id{};
  std::optional<Instant> TakenAt;
  int64_t Attempts = 0;
};

// The collection "tasks" of `Database`, on a client taken from the pool for as long as
// the handle lives. Made afresh by every operation.
CollectionHandle collection();

// The document an insert writes, with `id` first and free_at = available_from. Null when
// libbson cannot hold it.
BsonPtr EncodeTask(const InsertedTask& task, const bson_oid_t& id);

// None when an element has another type than its field takes (a payload that is neither
// a document nor null, say), with `why` (when given) saying which, such as "taken_at holds
// a string where a datetime or null belongs". A missing element leaves its field at its
// zero value; a datetime beyond the range of Instant is read as the nearest end of that
// range (so a lease taken then never ends, or ended long ago). Extra elements are ignored.
std::optional<Task> DecodeTask(const bson_t& doc, std::string* why = nullptr);

// True when `task` may be handed out at `now`: never taken, or its lease ended strictly
// before now. A lease too long to count in nanoseconds never ends.
bool IsFree(const Task& task, Instant now);

// Inserts `task` as one new document. ErrInternalError on any failure, including a
// document larger than the server accepts. Writes nothing to standard error. Given the
// task to keep, it lets go of the payload as soon as the document holds it, so that a
// large put never holds more than two copies of its document at once (and mostly one).
Error Add(const InsertedTask& task);
Error Add(InsertedTask&& task);

struct TakeResult {
  std::optional<Task> task;  // as read before the claim
  Error error;
};

// Claims the task of `queue` that has been free the longest and returns it as it was
// before the claim; no task and no error when none is free. A claimed task that has been
// handed out max_attempts times already is not handed out: it moves to "dead_tasks"
// (dead_tasks.h) and the take claims again. One findAndModify selects and
// claims, and the lease starts when the server applies it, so a slow database never hands
// out a lease that has already ended. A claimed document that cannot be read fails the
// take (ErrInternalError); its lease then runs out like any other.
// A server older than 4.2 (no update pipelines) gets the earlier claim instead: a find in
// the server's order, then an update that only succeeds while the document still holds
// what was read (a lost claim moves on to the next free task); as that lease starts at
// leaseq's clock, a claim that comes back after its lease has ended is not handed out.
// Writes "<id>\n1" for a won claim (the earlier claim: "<id>\n" before and its modified
// count after), or "Error update" and the client's error text, to standard error.
TakeResult Take(std::string_view queue);

// Creates the index {queue: 1, free_at: 1} ("queue_1_free_at_1") of "tasks", {queue: 1, _id: 1}
// ("queue_1__id_1") of "dead_tasks", and {queue: 1, available_from: 1}
// ("queue_1_available_from_1") of "tasks", which counts a queue's delayed tasks (creating them
// again is harmless). Called at start before the listener opens: waits at most a few seconds
// for the server. On failure writes one line naming the index and the reason, and serves
// without it (every take and count is correct, only slower); takes that succeed then try
// again, quietly and at most once per `retryPeriod`.
void CreateIndexes(std::chrono::seconds retryPeriod = std::chrono::seconds(30));

// Deletes the task `id` (24 hexadecimal digits, either case; else ErrIncorrectFormat
// without touching the database). Success whether or not a task had that id. The finish
// of one lease is FinishLease (leases.h).
Error Finish(std::string_view id);

}  // namespace leaseq
