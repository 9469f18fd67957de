// The collection "tasks": the stored task record, its two views and the three storage
// operations. A task document, in the order an insert writes it:
//
//   _id                 ObjectId, generated here at insert
//   queue               string, exactly as received (may be empty)
//   payload             embedded document, or null
//   put_at              UTC datetime
//   available_from      UTC datetime, earliest instant the task may be taken
//   seconds_to_execute  int32, or int64 when it does not fit 32 bits
//   taken_at            null until the first take, then UTC datetime
//   attempts            int32 (int64 when it does not fit): times taken
//
// Instants are stored rounded down to the millisecond.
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

// The written view. The payload is kept as the BSON document the request decoder built
// (null: no payload, stored as BSON null).
struct InsertedTask {
  std::string Queue;
  BsonPtr Payload;
  Instant PutAt;
  Instant AvailableFrom;
  int64_t SecondsToExecute = 0;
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
  bson_oid_t Id{};
  std::optional<Instant> TakenAt;
  int64_t Attempts = 0;
};

// The collection "tasks" of `Database`, on a client taken from the pool for as long as
// the handle lives. Made afresh by every operation.
CollectionHandle collection();

// The document an insert writes, with `id` first. Null when libbson cannot hold it.
BsonPtr EncodeTask(const InsertedTask& task, const bson_oid_t& id);

// None when an element cannot be read into its field: a required element missing or of
// another type, a payload that is neither a document nor null, a datetime outside the
// range of Instant. Extra elements are ignored.
std::optional<Task> DecodeTask(const bson_t& doc);

// True when `task` may be handed out at `now`: never taken, or its lease ended strictly
// before now. A lease too long to count in nanoseconds never ends.
bool IsFree(const Task& task, Instant now);

// Inserts `task` as one new document. ErrInternalError on any failure, including a
// document larger than the server accepts. Writes nothing to standard error.
Error Add(const InsertedTask& task);

struct TakeResult {
  std::optional<Task> task;  // as read before the claim
  Error error;
};

// Claims the first free task of `queue` (in the server's order among those available
// now) and returns it as it was before the claim; no task and no error when none is
// free. The claim only succeeds while the document still holds what was read, so two
// takes never return the same lease; a lost claim moves on to the next free task.
// Writes "<id>\n" before each claim and then its modified count, or "Error update"
// and the client's error text, to standard error.
TakeResult Take(std::string_view queue);

// Deletes the task `id` (24 hexadecimal digits, either case; else ErrIncorrectFormat
// without touching the database). Success whether or not a task had that id.
Error Finish(std::string_view id);

}  // namespace leaseq
