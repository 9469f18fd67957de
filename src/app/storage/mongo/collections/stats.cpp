// The counts of one queue, over "tasks" and "dead_tasks". Each count is a "count" command
// that the indexes {queue, free_at} and {queue, available_from} (and {queue, _id} of
// dead_tasks) answer from their keys; reads never block a claim.

#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "app/storage/mongo/client.h"
#include "app/storage/mongo/collections/dead_tasks.h"
#include "app/storage/mongo/collections/fields.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/store.h"
#include "app/utils/metrics.h"
#include "bson/owned.h"

namespace leaseq {
namespace {

using std::chrono::milliseconds;

using stored::ByQueue;

// The queue's filter with the bound at `ms` added.
BsonPtr queueWithBound(std::string_view queue, const stored::DateBound& bound, int64_t ms) {
  BsonPtr filter = ByQueue(queue);
  stored::AppendDateCondition(filter.get(), bound, ms);
  return filter;
}

// The "count" command: from index keys alone where an index covers `filter`.
std::optional<int64_t> count(const CollectionHandle& coll, const bson_t& filter) {
  // The server takes the first key as the command's name, so count must be appended before query.
  BsonPtr cmd = NewBson();
  BSON_APPEND_UTF8(cmd.get(), "count", mongoc_collection_get_name(coll.get()));
  BSON_APPEND_DOCUMENT(cmd.get(), "query", &filter);
  BsonPtr opts = NewBson();
  coll.LimitServerTime(opts.get());
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_read_command_with_opts(coll.get(), cmd.get(), nullptr, opts.get(),
                                                &reply.doc, &error)) {
    return std::nullopt;
  }
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply.doc, "n") || !BSON_ITER_HOLDS_NUMBER(&it)) {
    return std::nullopt;
  }
  return bson_iter_as_int64(&it);
}

// Since when a current document has been free: its free_at, but never before it was
// available or taken (a negative lease ends before it starts).
int64_t freeSince(const bson_t& doc) {
  int64_t since = stored::DateOf(doc, "free_at").value_or(0);
  for (const char* key : {"available_from", "taken_at"}) {
    since = std::max(since, stored::DateOf(doc, key).value_or(std::numeric_limits<int64_t>::min()));
  }
  return since;
}

// The instant since which the task free the longest has been free, if any.
bool oldestReady(const CollectionHandle& coll, std::string_view queue, int64_t now_ms,
                 std::optional<int64_t>* since) {
  BsonPtr filter = queueWithBound(queue, stored::kReadyBound, now_ms);
  static const BsonPtr kShape = stored::Constant(R"({"sort": {"free_at": 1},
      "limit": {"$numberLong": "1"},
      "projection": {"free_at": 1, "available_from": 1, "taken_at": 1, "_id": 0}})");
  BsonPtr opts = stored::TimedOptions(*kShape, coll);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) *since = freeSince(*doc);
  bson_error_t error;
  return !mongoc_cursor_error(cursor.get(), &error);
}

// Documents without free_at (an earlier version's) that are free now, judged by their lease
// as a claim judges them; `oldest` moves back to the earliest instant one became free.
std::optional<int64_t> legacyReady(const CollectionHandle& coll, std::string_view queue,
                                   Instant now, std::optional<int64_t>* oldest) {
  BsonPtr filter = ByQueue(queue);
  stored::AppendAbsent(filter.get(), "free_at");
  static const BsonPtr kShape = stored::Constant(
      R"({"projection": {"available_from": 1, "taken_at": 1, "seconds_to_execute": 1, "_id": 0}})");
  BsonPtr opts = stored::TimedOptions(*kShape, coll);

  const int64_t now_ms = std::chrono::floor<milliseconds>(now).time_since_epoch().count();
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  int64_t ready = 0;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    const std::optional<int64_t> available_from = stored::DateOf(*doc, "available_from");
    if (!available_from || *available_from > now_ms) continue;  // unreadable, or delayed
    Task task;
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "seconds_to_execute") && BSON_ITER_HOLDS_INT(&it)) {
      task.SecondsToExecute = bson_iter_as_int64(&it);
    }
    const std::optional<int64_t> taken_at = stored::DateOf(*doc, "taken_at");
    int64_t since = *available_from;
    if (taken_at) {
      task.TakenAt = Instant(milliseconds(*taken_at));
      const int64_t lease_ms = lease::SaturatingMul(task.SecondsToExecute, 1000);
      since = std::max(
          {since, *taken_at, lease::SaturatingAdd(lease::SaturatingAdd(*taken_at, lease_ms), 1)});
    }
    if (!IsFree(task, now)) continue;
    ++ready;
    if (!*oldest || since < **oldest) *oldest = since;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return std::nullopt;
  return ready;
}

}  // namespace

StatsResult Store::CountTasks(std::string_view queue) {
  std::optional<int64_t> total, ready, delayed, reserved, legacy, oldest;
  int64_t now_ms = 0;
  Instant now;
  auto failed = [](const char* op) {
    metrics::DatabaseErrors(op).Add();
    return StatsResult{{}, ErrInternalError};
  };

  {
    CollectionHandle tasks = db_->Collection(kTasks);
    if (tasks.get() == nullptr) return failed("count");  // no pooled client in time
    // As a take judges: by the server's clock, or this host's where that is later.
    now_ms = std::max(db_->ServerNowMs(tasks.client()), stored::ToMillis(db_->Now()));
    now = Instant(milliseconds(now_ms));
    total = count(tasks, *ByQueue(queue));
    if (!total) return failed("count");
    ready = count(tasks, *queueWithBound(queue, stored::kReadyBound, now_ms));
    if (!ready) return failed("count");
    delayed = count(tasks, *queueWithBound(queue, stored::kDelayedBound, now_ms));
    if (!delayed) return failed("count");
    // Finished tasks' key reservations, counted above among the delayed: one point of the
    // index {queue, free_at}.
    BsonPtr reservations = ByQueue(queue);
    BSON_APPEND_DATE_TIME(reservations.get(), "free_at", kReservedFreeAt);
    reserved = count(tasks, *reservations);
    if (!reserved) return failed("count");
    if (!oldestReady(tasks, queue, now_ms, &oldest)) return failed("find");
    legacy = legacyReady(tasks, queue, now, &oldest);
    if (!legacy) return failed("find");
  }  // one pooled client at a time
  CollectionHandle dead = db_->Collection(kDeadTasks);
  if (dead.get() == nullptr) return failed("count");
  const std::optional<int64_t> dead_count = count(dead, *ByQueue(queue));
  if (!dead_count) return failed("count");

  StatsResult result;
  QueueStats& s = result.stats;
  s.ready = *ready + *legacy;
  s.delayed = std::max<int64_t>(0, *delayed - *reserved);
  s.leased = std::max<int64_t>(0, *total - *reserved - s.ready - s.delayed);
  s.dead = *dead_count;
  if (oldest && *oldest < now_ms)
    s.oldest_ready_seconds = static_cast<double>(now_ms - *oldest) / 1000;
  return result;
}

}  // namespace leaseq
