// The collection "dead_tasks": tasks that a take set aside, kept for a person to look at:
// handed out max_attempts times and come back once more, or unreadable as a task (written
// by other means with a field of the wrong type). A dead task is the task document exactly
// as the take that set it aside read it (so "attempts" is the times it was handed out),
// with the same _id, followed by:
//
//   died_at     UTC datetime, leaseq's clock when the take found it
//   reason      string: "max_attempts" or "unreadable"
//   read_error  string, only for "unreadable": what could not be read, such as
//               "taken_at holds a string where a datetime or null belongs"
//
// A task is in "tasks", in "dead_tasks", or for a moment in both: a move inserts first and
// deletes after, and a document in both is never handed out (its attempts only grow). Its
// available_from tells the lives of a task apart: a redrive gives the task a later one, so
// a move or a redrive that comes late (a stalled or killed leaseq, another instance) acts
// only on the life it read. A redrive inserts the new life marked "redrive_pending" (before
// free_at) and removes the dead copy after; until the mark is gone, whatever would take
// the task out of "tasks" (a claim, a finish) removes the dead copy first, so a finished
// task can never be redriven again. Indexed by {queue: 1, _id: 1} for the list.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/failures.h"
#include "app/storage/mongo/client.h"
#include "app/storage/mongo/collections/tasks.h"
#include "bson/owned.h"

namespace leaseq {

inline constexpr char kDeadTasks[] = "dead_tasks";
inline constexpr char kRedrivePending[] = "redrive_pending";

// True when `task`, as read before a claim, has been handed out as often as it may be.
bool Exhausted(const Task& task);

struct Death {
  enum Reason { kMaxAttempts, kUnreadable } reason;
  std::string read_error;  // for kUnreadable
};

struct MoveResult {
  bool moved = false;  // this call took the task out of "tasks"
  Status error;
};

// Moves a task that a take set aside into "dead_tasks" (on the same client, within what is
// left of its time limit): `before` is the document as the take read it (for an exhausted
// task, as its claim returned it). Insert (a duplicate _id of the same life means an earlier
// move got that far), then delete from "tasks" only the state that take left (same life;
// for an exhausted task also the attempts its claim set). Safe to repeat and to race with
// other moves and redrives; a crash between the steps leaves the task in both, where the
// next take that claims it finishes the move. ErrInternalError when the database fails;
// the task then stays in "tasks", claimed.
MoveResult MoveToDead(const CollectionHandle& tasks, const bson_t& before, const Death& death);

// For a task marked redrive_pending (`doc` as read from "tasks"): deletes the dead copy of
// an earlier life, then drops the mark (when that fails the mark stays, harmlessly).
// ErrInternalError when the delete fails.
Status RemoveDeadCopy(const CollectionHandle& tasks, const bson_t& doc);

}  // namespace leaseq
