// The collection "dead_tasks": tasks that were handed out max_attempts times and came back
// once more, kept for a person to look at. A dead task is the task document exactly as the
// take that found it exhausted read it (so "attempts" is the times it was handed out),
// with the same _id, followed by:
//
//   died_at   UTC datetime, leaseq's clock when the take found it
//   reason    string: "max_attempts"
//
// A task is in "tasks", in "dead_tasks", or for a moment in both: a move inserts first and
// deletes after, and a document in both is never handed out (its attempts only grow). Its
// available_from tells the lives of a task apart: a redrive gives the task a later one, so
// a move or a redrive that comes late (a stalled or killed leaseq, another instance) acts
// only on the life it read. Indexed by {queue: 1, _id: 1} for the list.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/mongo/collections/tasks.h"
#include "app/utils/errors.h"
#include "bson/owned.h"

namespace leaseq {

// True when `task`, as read before a claim, has been handed out as often as it may be.
bool Exhausted(const Task& task);

// Moves a task that a claim on `tasks` found exhausted into "dead_tasks" (on the same
// client, within what is left of its time limit):
// `before` is the document as the claim returned it. Insert (a duplicate _id of the same
// life means an earlier move got that far), then delete from "tasks" only the state that
// claim left (same life, attempts as the claim set them). Safe to repeat and to race with
// other moves and redrives; a crash between the steps leaves the task in both, where the
// next take that claims it finishes the move. ErrInternalError when the database fails;
// the task then stays in "tasks", claimed.
Error MoveToDead(const CollectionHandle& tasks, const bson_t& before, const Task& task);

struct DeadTask {
  bson_oid_t Id{};
  int64_t Attempt = 0;  // times handed out
  BsonPtr Payload;      // null: no payload
  int64_t DiedAtMs = 0;
  std::string Reason;
};

struct DeadPage {
  std::vector<DeadTask> tasks;
  std::optional<bson_oid_t> next;  // the last id listed, when more follow
  Error error;
};

inline constexpr int64_t kDefaultDeadLimit = 100;
inline constexpr int64_t kMaxDeadLimit = 1000;

// The dead tasks of `queue` in the order of their ids (the order they were put), the first
// `limit` (1 to kMaxDeadLimit) after the id `after` (empty: from the first).
// ErrIncorrectFormat for an `after` that is not 24 hexadecimal digits; ErrInternalError
// also for a dead document that cannot be read.
DeadPage ListDead(std::string_view queue, int64_t limit, std::string_view after);

struct RedriveResult {
  int64_t moved = 0;
  Error error;
};

// Puts the dead task `id` of `queue` (every dead task of the queue when none) back into
// "tasks" as new: never taken, attempts 0, available now (and later than its last life),
// other fields kept. Insert first (a duplicate _id of a later life means an earlier redrive
// got that far; a copy of the same life still waiting to be moved is replaced), then
// delete the dead document of that life. `moved` counts the dead documents this call
// removed; on an error the ones moved before it stay moved. ErrIncorrectFormat for an id
// that is not 24 hexadecimal digits.
RedriveResult Redrive(std::string_view queue, const std::optional<std::string_view>& id);

}  // namespace leaseq
