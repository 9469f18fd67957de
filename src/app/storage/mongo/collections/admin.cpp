// What the administration reads and changes: the names of the queues, tasks looked at
// without a claim, purges and pauses. The queue names come from the indexes on the name
// ({queue: 1, ...} in "tasks" and "dead_tasks", _id in "queue_settings"): each next name is
// one seek for the least name past the last, so a page costs its length in seeks, however
// many tasks the queues hold; a narrow token's seeks stay within its names and prefixes.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The least string of `field` in `coll` within `range` from `from` on (past it unless
// `fromIncluded`), if any, of a document that also holds `paused: true` when `pausedOnly`.
// False when the read failed.
bool nextName(mongoc_collection_t* coll, const char* field, bool paused_only,
              const NameRange& range, const std::string& from, bool from_included,
              const CollectionHandle& bound, std::optional<std::string>* name) {
  BsonPtr filter = NewBson();
  if (paused_only) BSON_APPEND_BOOL(filter.get(), "paused", true);
  // A name stored as another type is no queue's.
  stored::AppendNameRange(filter.get(), field, from, from_included, range);
  // The least one: the first key of the index on the field.
  auto least = [](const char* f) {
    return stored::Constant(std::string(R"({"sort": {")") + f + R"(": 1}, "projection": {")" + f +
                            R"(": 1}, "limit": {"$numberLong": "1"}, "singleBatch": true})");
  };
  static const BsonPtr kByQueue = least("queue"), kById = least("_id");
  const std::string_view key(field);
  if (key != "queue" && key != "_id") return false;
  BsonPtr opts = stored::TimedOptions(key == "queue" ? *kByQueue : *kById, bound);
  bson_error_t error;
  return bound.Retrying(&error, [&](bson_error_t* e) {
    name->reset();
    CursorPtr cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    bson_iter_t it;
    if (mongoc_cursor_next(cursor.get(), &doc) && bson_iter_init_find(&it, doc, field) &&
        BSON_ITER_HOLDS_UTF8(&it)) {
      *name = std::string(stored::Utf8Of(it));
    }
    return !mongoc_cursor_error(cursor.get(), e);
  });
}

int64_t nowMs(const DatabaseHandle& db, const CollectionHandle& coll) {
  // As a take judges: by the server's clock, or this host's where that is later.
  return std::max(db.ServerNowMs(coll.client()), stored::ToMillis(db.Now()));
}

// Conditions on one field, merged into one operator document.
using Conditions = std::map<std::string, std::vector<std::pair<const char*, int64_t>>>;

BsonPtr filterOf(std::string_view queue, const Conditions& dates) {
  BsonPtr filter = stored::ByQueue(queue);
  for (const auto& [field, ops] : dates) {
    bson_t cond;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), field.c_str(), &cond);
    for (const auto& [op, ms] : ops) BSON_APPEND_DATE_TIME(&cond, op, ms);
    bson_append_document_end(filter.get(), &cond);
  }
  return filter;
}

// The field a state's list is ordered by, and what keeps a task in that state at `now`.
const char* keyOf(TaskState state) {
  return state == TaskState::kDelayed ? "available_from" : "free_at";
}
Conditions stateConditions(TaskState state, int64_t now) {
  switch (state) {
    case TaskState::kReady:
      return {{stored::kReadyBound.field, {{stored::kReadyBound.op, now}}}};
    case TaskState::kDelayed:
      // Below kReservedFreeAt: a finished task's key reservation is no task.
      return {{stored::kDelayedBound.field,
               {{stored::kDelayedBound.op, now}, {"$lt", kReservedFreeAt}}}};
    case TaskState::kLeased: {
      Conditions c;
      for (const stored::DateBound& b : stored::kLeasedBounds) c[b.field].emplace_back(b.op, now);
      return c;
    }
  }
  return {};
}

// The documents matching `filter` in the order of `sortField` ("_id", "free_at" or
// "available_from"), at most `limit`; false for another field.
bool findSorted(const CollectionHandle& coll, const bson_t& filter, const char* sort_field,
                int64_t limit, std::vector<BsonPtr>* docs) {
  auto by = [](const char* f) {
    return stored::Constant(std::string(R"({"sort": {")") + f + R"(": 1}})");
  };
  static const BsonPtr kById = by("_id"), kByFree = by("free_at"),
                       kByAvailable = by("available_from");
  const std::string_view field(sort_field);
  const bson_t* sort = field == "_id"              ? kById.get()
                       : field == "free_at"        ? kByFree.get()
                       : field == "available_from" ? kByAvailable.get()
                                                   : nullptr;
  if (sort == nullptr) return false;
  BsonPtr opts = stored::TimedOptions(*sort, coll, limit);
  return stored::FindAllWith(coll.get(), filter, *opts, coll, docs);
}

// The task as the counts judge it at `now`; none when it cannot be read as a task.
std::optional<TaskView> viewOf(const bson_t& doc, int64_t now) {
  std::optional<Task> task = DecodeTask(doc);
  if (!task) return std::nullopt;
  TaskView v;
  const int64_t available = stored::ToMillis(task->AvailableFrom);
  if (const std::optional<int64_t> free_at = stored::DateOf(doc, "free_at")) {
    v.free_at_ms = *free_at;
  } else if (task->TakenAt) {  // an earlier version's: judged by its lease
    v.free_at_ms = lease::FreeAfterLease(stored::ToMillis(*task->TakenAt), task->SecondsToExecute);
  } else {
    v.free_at_ms = available;
  }
  if (v.free_at_ms <= now) {
    v.state = TaskState::kReady;
  } else if (available > now) {
    v.state = TaskState::kDelayed;
  } else {
    v.state = TaskState::kLeased;
  }
  v.task = std::move(*task);
  return v;
}

// (key, id) order: the order of the list.
bool before(const bson_t& a, const bson_t& b, const char* key) {
  const int64_t ka = stored::DateOf(a, key).value_or(0), kb = stored::DateOf(b, key).value_or(0);
  if (ka != kb) return ka < kb;
  const std::optional<bson_oid_t> ia = stored::OidOf(a), ib = stored::OidOf(b);
  if (!ia || !ib) return ia.has_value() < ib.has_value();
  return bson_oid_compare(&*ia, &*ib) < 0;
}

}  // namespace

QueuePage Store::ListQueues(const std::optional<std::string>& after, int64_t limit,
                            const QueueScope& scope) {
  limit = std::clamp<int64_t>(limit, 1, kMaxQueueLimit);
  auto failed = [] {
    metrics::DatabaseErrors("queues").Add();
    return QueuePage{{}, {}, ErrInternalError};
  };
  CollectionHandle tasks = db_->Collection(kTasks);
  if (tasks.get() == nullptr) return failed();
  CollectionPtr dead = tasks.Sibling(kDeadTasks);
  CollectionPtr settings = tasks.Sibling(kQueueSettings);
  struct Source {
    mongoc_collection_t* coll;
    const char* field;
    bool paused_only;
    std::optional<std::string> next;  // its least name in the range past the last one listed
  };
  Source sources[] = {{tasks.get(), "queue", false, {}},
                      {dead.get(), "queue", false, {}},
                      {settings.get(), "_id", true, {}}};
  QueuePage page;
  std::optional<std::string> last = after;  // the name to go on past
  // Overlapping ranges are absorbed by never going back past the last name listed.
  for (const NameRange& range : scope.Ranges()) {
    if (last && range.hi && *range.hi <= *last) continue;  // listed already, or before `after`
    const bool from_last = last && *last >= range.lo;
    for (Source& s : sources) {
      if (!nextName(s.coll, s.field, s.paused_only, range, from_last ? *last : range.lo, !from_last,
                    tasks, &s.next)) {
        return failed();
      }
    }
    for (;;) {
      const Source* least = nullptr;
      for (const Source& s : sources) {
        if (s.next && (least == nullptr || *s.next < *least->next)) least = &s;
      }
      if (least == nullptr) break;
      // One more than asked: another page follows.
      if (static_cast<int64_t>(page.queues.size()) == limit) {
        page.next = page.queues.back().queue;
        return page;
      }
      const std::string name = *least->next;
      page.queues.push_back({name, sources[2].next == name});
      last = name;
      for (Source& s : sources) {
        if (s.next != name) continue;
        if (!nextName(s.coll, s.field, s.paused_only, range, name, false, tasks, &s.next)) {
          return failed();
        }
      }
    }
  }
  return page;
}

TaskPage Store::ListTasks(std::string_view queue, TaskState state, int64_t limit,
                          std::string_view after_id) {
  std::optional<bson_oid_t> after;
  if (!after_id.empty()) {
    after = stored::ParseId(after_id);
    if (!after) return {{}, {}, ErrIncorrectFormat};
  }
  limit = std::clamp<int64_t>(limit, 1, kMaxDeadLimit);
  auto failed = [] {
    metrics::DatabaseErrors("peek").Add();
    return TaskPage{{}, {}, ErrInternalError};
  };
  CollectionHandle tasks = db_->Collection(kTasks);
  if (tasks.get() == nullptr) return failed();
  const int64_t now = nowMs(*db_, tasks);
  const char* key = keyOf(state);
  const Conditions base = stateConditions(state, now);
  // The state's conditions and one more on the key; a bound of the same operator is
  // merged into the tighter one (a lower bound here is only ever $gt).
  auto with = [&](const char* op, int64_t ms) {
    Conditions c = base;
    for (auto& [have, at] : c[key]) {
      if (std::string_view(have) == op && std::string_view(op) == "$gt") {
        at = std::max(at, ms);
        return c;
      }
    }
    c[key].emplace_back(op, ms);
    return c;
  };

  // One more than asked: whether another page follows.
  std::vector<BsonPtr> out;
  auto want = [&] { return limit + 1 - static_cast<int64_t>(out.size()); };
  // The tasks at instant `at` (after the id `idAfter` when given), by id.
  auto tie = [&](int64_t at, const std::optional<bson_oid_t>& id_after) {
    BsonPtr filter = filterOf(queue, with("$eq", at));
    if (id_after) stored::AppendIdAfter(filter.get(), *id_after);
    std::vector<BsonPtr> docs;
    if (!findSorted(tasks, *filter, "_id", want(), &docs)) return false;
    for (BsonPtr& d : docs) out.push_back(std::move(d));
    return true;
  };
  auto by_key_then_id = [key](const BsonPtr& a, const BsonPtr& b) { return before(*a, *b, key); };

  std::optional<int64_t> from;  // the instant of the task after which the list goes on
  if (after) {
    stored::FoundDocument one =
        stored::FindOne(tasks.get(), *stored::ByIdInQueue(*after, queue), tasks);
    if (one.failed) return failed();
    const std::optional<int64_t> at = one.doc ? stored::DateOf(*one.doc, key) : std::nullopt;
    if (!at) return {};
    from = *at;
    if (!tie(*from, after)) return failed();
  }
  if (want() > 0) {
    // In the index's order, which ties do not follow: whatever shares the last instant
    // read is read again, by id.
    BsonPtr filter = filterOf(queue, from ? with("$gt", *from) : base);
    std::vector<BsonPtr> docs;
    if (!findSorted(tasks, *filter, key, want(), &docs)) return failed();
    if (static_cast<int64_t>(docs.size()) < want()) {
      std::sort(docs.begin(), docs.end(), by_key_then_id);
      for (BsonPtr& d : docs) out.push_back(std::move(d));
    } else {
      const int64_t last = stored::DateOf(*docs.back(), key).value_or(0);
      std::erase_if(docs,
                    [&](const BsonPtr& d) { return stored::DateOf(*d, key).value_or(0) >= last; });
      std::sort(docs.begin(), docs.end(), by_key_then_id);
      for (BsonPtr& d : docs) out.push_back(std::move(d));
      if (!tie(last, std::nullopt)) return failed();
    }
  }

  TaskPage page;
  for (const BsonPtr& doc : out) {
    if (static_cast<int64_t>(page.tasks.size()) == limit) {
      page.next = page.tasks.back().task.Id;
      break;
    }
    std::optional<TaskView> v = viewOf(*doc, now);
    if (!v || !stored::OidOf(*doc)) continue;  // unreadable: left out
    v->state = state;                          // read under the state's own conditions
    page.tasks.push_back(std::move(*v));
  }
  return page;
}

FoundTask Store::FindTask(std::string_view queue, std::string_view id_text) {
  const std::optional<bson_oid_t> id = stored::ParseId(id_text);
  if (!id) return {{}, ErrIncorrectFormat};
  CollectionHandle tasks = db_->Collection(kTasks);
  auto failed = [] {
    metrics::DatabaseErrors("task").Add();
    return FoundTask{{}, ErrInternalError};
  };
  if (tasks.get() == nullptr) return failed();
  const int64_t now = nowMs(*db_, tasks);
  stored::FoundDocument one = stored::FindOne(tasks.get(), *stored::ByIdInQueue(*id, queue), tasks);
  if (one.failed) return failed();
  if (!one.doc || IsReservation(*one.doc)) return {};
  return {viewOf(*one.doc, now), {}};
}

PurgeResult Store::DeleteQueueTasks(std::string_view queue, bool all) {
  CollectionHandle tasks = db_->Collection(kTasks);
  auto failed = [] {
    metrics::DatabaseErrors("purge").Add();
    return PurgeResult{0, ErrInternalError};
  };
  if (tasks.get() == nullptr) return failed();
  BsonPtr filter = stored::ByQueue(queue);
  // Finished tasks' key reservations stay: they are no tasks.
  stored::AppendDateCondition(filter.get(), "free_at", "$ne", kReservedFreeAt);
  if (!all) {
    // Free now or not yet available: whatever no lease holds when the server deletes it,
    // so that a claim in between wins or loses whole. An earlier version's document
    // without free_at counts only before its first take.
    const int64_t now = nowMs(*db_, tasks);
    bson_t either, ready, delayed, legacy;
    BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &either);
    BSON_APPEND_DOCUMENT_BEGIN(&either, "0", &ready);
    stored::AppendDateCondition(&ready, stored::kReadyBound, now);
    bson_append_document_end(&either, &ready);
    BSON_APPEND_DOCUMENT_BEGIN(&either, "1", &delayed);
    stored::AppendDateCondition(&delayed, stored::kDelayedBound, now);
    bson_append_document_end(&either, &delayed);
    BSON_APPEND_DOCUMENT_BEGIN(&either, "2", &legacy);
    stored::AppendAbsent(&legacy, "free_at");
    BSON_APPEND_NULL(&legacy, "taken_at");
    bson_append_document_end(&either, &legacy);
    bson_append_array_end(filter.get(), &either);
  }
  const int64_t n = stored::DeleteMany(tasks.get(), *filter, tasks);
  if (n < 0) return failed();
  return {n, {}};
}

Status Store::SetPaused(std::string_view queue, bool paused) {
  CollectionHandle settings = db_->Collection(kQueueSettings);
  auto failed = [] {
    metrics::DatabaseErrors("pause").Add();
    return ErrInternalError;
  };
  if (settings.get() == nullptr) return failed();
  BsonPtr selector = NewBson();
  bson_append_utf8(selector.get(), "_id", 3, queue.data(), static_cast<int>(queue.size()));
  if (!paused)
    return stored::DeleteOne(settings.get(), *selector, settings) < 0 ? failed() : Status();
  BsonPtr update = NewBson();
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  BSON_APPEND_BOOL(&set, "paused", true);
  BSON_APPEND_DATE_TIME(&set, "paused_at", stored::ToMillis(db_->Now()));
  bson_append_document_end(update.get(), &set);
  static const BsonPtr kUpsert = stored::Constant(R"({"upsert": true})");
  // Setting the same values twice is harmless: it may run again.
  return stored::UpdateOne(settings.get(), *selector, *update, kUpsert.get(), settings) < 0
             ? failed()
             : Status();
}

PausedQueues Store::ReadPaused() {
  CollectionHandle settings = db_->Collection(kQueueSettings);
  auto failed = [] {
    metrics::DatabaseErrors("pause").Add();
    return PausedQueues{{}, ErrInternalError};
  };
  if (settings.get() == nullptr) return failed();
  static const BsonPtr kFilter = stored::Constant(R"({"paused": true})");
  static const BsonPtr kProjection = stored::Constant(R"({"_id": 1})");
  std::vector<BsonPtr> docs;
  if (!stored::FindAll(settings.get(), *kFilter, kProjection.get(), settings, &docs))
    return failed();
  PausedQueues out;
  for (const BsonPtr& doc : docs) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc.get(), "_id") && BSON_ITER_HOLDS_UTF8(&it)) {
      out.queues.emplace_back(stored::Utf8Of(it));
    }
  }
  return out;
}

}  // namespace leaseq
