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

BsonPtr byQueue(std::string_view queue) {
  BsonPtr q = NewBson();
  stored::AppendQueue(q.get(), queue);
  return q;
}

// `filter` with {field: {op: date}} added.
BsonPtr withDate(BsonPtr filter, const char* field, const char* op, int64_t ms) {
  bson_t cond;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), field, &cond);
  BSON_APPEND_DATE_TIME(&cond, op, ms);
  bson_append_document_end(filter.get(), &cond);
  return filter;
}

// The "count" command: from index keys alone where an index covers `filter`.
std::optional<int64_t> count(const CollectionHandle& coll, const bson_t& filter) {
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
bool oldestReady(const CollectionHandle& coll, std::string_view queue, int64_t nowMs,
                 std::optional<int64_t>* since) {
  BsonPtr filter = withDate(byQueue(queue), "free_at", "$lte", nowMs);
  static const BsonPtr shape = stored::Constant(R"({"sort": {"free_at": 1},
      "limit": {"$numberLong": "1"},
      "projection": {"free_at": 1, "available_from": 1, "taken_at": 1, "_id": 0}})");
  BsonPtr opts = stored::TimedOptions(*shape, coll);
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
  BsonPtr filter = byQueue(queue);
  bson_t missing;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "free_at", &missing);
  BSON_APPEND_BOOL(&missing, "$exists", false);
  bson_append_document_end(filter.get(), &missing);
  static const BsonPtr shape = stored::Constant(
      R"({"projection": {"available_from": 1, "taken_at": 1, "seconds_to_execute": 1, "_id": 0}})");
  BsonPtr opts = stored::TimedOptions(*shape, coll);

  const int64_t nowMs = std::chrono::floor<milliseconds>(now).time_since_epoch().count();
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  int64_t ready = 0;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    const std::optional<int64_t> availableFrom = stored::DateOf(*doc, "available_from");
    if (!availableFrom || *availableFrom > nowMs) continue;  // unreadable, or delayed
    Task task;
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "seconds_to_execute") && BSON_ITER_HOLDS_INT(&it)) {
      task.SecondsToExecute = bson_iter_as_int64(&it);
    }
    const std::optional<int64_t> takenAt = stored::DateOf(*doc, "taken_at");
    int64_t since = *availableFrom;
    if (takenAt) {
      task.TakenAt = Instant(milliseconds(*takenAt));
      const int64_t leaseMs = lease::SaturatingMul(task.SecondsToExecute, 1000);
      since = std::max(
          {since, *takenAt, lease::SaturatingAdd(lease::SaturatingAdd(*takenAt, leaseMs), 1)});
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
  int64_t nowMs = 0;
  Instant now;
  auto failed = [](const char* op) {
    metrics::DatabaseErrors(op).Add();
    return StatsResult{{}, ErrInternalError};
  };

  {
    CollectionHandle tasks = db_->Collection(kTasks);
    if (tasks.get() == nullptr) return failed("count");  // no pooled client in time
    // As a take judges: by the server's clock, or this host's where that is later.
    nowMs = std::max(db_->ServerNowMs(tasks.client()), stored::ToMillis(db_->Now()));
    now = Instant(milliseconds(nowMs));
    total = count(tasks, *byQueue(queue));
    if (!total) return failed("count");
    ready = count(tasks, *withDate(byQueue(queue), "free_at", "$lte", nowMs));
    if (!ready) return failed("count");
    delayed = count(tasks, *withDate(byQueue(queue), "available_from", "$gt", nowMs));
    if (!delayed) return failed("count");
    // Finished tasks' key reservations, counted above among the delayed: one point of the
    // index {queue, free_at}.
    BsonPtr reservations = byQueue(queue);
    BSON_APPEND_DATE_TIME(reservations.get(), "free_at", kReservedFreeAt);
    reserved = count(tasks, *reservations);
    if (!reserved) return failed("count");
    if (!oldestReady(tasks, queue, nowMs, &oldest)) return failed("find");
    legacy = legacyReady(tasks, queue, now, &oldest);
    if (!legacy) return failed("find");
  }  // one pooled client at a time
  CollectionHandle dead = db_->Collection(kDeadTasks);
  if (dead.get() == nullptr) return failed("count");
  const std::optional<int64_t> deadCount = count(dead, *byQueue(queue));
  if (!deadCount) return failed("count");

  StatsResult result;
  QueueStats& s = result.stats;
  s.ready = *ready + *legacy;
  s.delayed = std::max<int64_t>(0, *delayed - *reserved);
  s.leased = std::max<int64_t>(0, *total - *reserved - s.ready - s.delayed);
  s.dead = *deadCount;
  if (oldest && *oldest < nowMs)
    s.oldest_ready_seconds = static_cast<double>(nowMs - *oldest) / 1000;
  return result;
}

}  // namespace leaseq
