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

// The names a scope covers, as ranges of the index: [lo, hi], [lo, hi) or from lo on.
struct NameRange {
  std::string lo;
  std::optional<std::string> hi;  // none: open above
  bool hiIncluded = false;
};

// In the order of `lo`; they may overlap (a name and a prefix of it), which the listing
// absorbs by never going back past the last name listed.
std::vector<NameRange> rangesOf(const QueueScope& scope) {
  if (scope.all) return {NameRange{"", std::nullopt, false}};
  std::vector<NameRange> ranges;
  for (const std::string& e : scope.exact) ranges.push_back({e, e, true});
  for (const std::string& p : scope.prefixes) {
    std::string end = PrefixEnd(p);
    ranges.push_back(
        {p, end.empty() ? std::nullopt : std::optional<std::string>(std::move(end)), false});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const NameRange& a, const NameRange& b) { return a.lo < b.lo; });
  return ranges;
}

// The least string of `field` in `coll` within `range` from `from` on (past it unless
// `fromIncluded`), if any, of a document that also holds `paused: true` when `pausedOnly`.
// False when the read failed.
bool nextName(mongoc_collection_t* coll, const char* field, bool pausedOnly, const NameRange& range,
              const std::string& from, bool fromIncluded, const CollectionHandle& bound,
              std::optional<std::string>* name) {
  BsonPtr filter = NewBson();
  if (pausedOnly) BSON_APPEND_BOOL(filter.get(), "paused", true);
  bson_t cond;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), field, &cond);
  // A string bound matches strings only: a name stored as another type is no queue's.
  bson_append_utf8(&cond, fromIncluded ? "$gte" : "$gt", -1, from.data(),
                   static_cast<int>(from.size()));
  if (range.hi) {
    bson_append_utf8(&cond, range.hiIncluded ? "$lte" : "$lt", -1, range.hi->data(),
                     static_cast<int>(range.hi->size()));
  }
  bson_append_document_end(filter.get(), &cond);
  BsonPtr opts = NewBson();
  bson_t sort, projection;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, field, 1);
  bson_append_document_end(opts.get(), &sort);
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, field, 1);
  bson_append_document_end(opts.get(), &projection);
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  bound.LimitServerTime(opts.get());
  bson_error_t error;
  return bound.Retrying(&error, [&](bson_error_t* e) {
    name->reset();
    CursorPtr cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    bson_iter_t it;
    if (mongoc_cursor_next(cursor.get(), &doc) && bson_iter_init_find(&it, doc, field) &&
        BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      *name = std::string(s, len);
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
  BsonPtr filter = NewBson();
  stored::AppendQueue(filter.get(), queue);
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
      return {{"free_at", {{"$lte", now}}}};
    case TaskState::kDelayed:
      // Below kReservedFreeAt: a finished task's key reservation is no task.
      return {{"available_from", {{"$gt", now}, {"$lt", kReservedFreeAt}}}};
    case TaskState::kLeased:
      return {{"free_at", {{"$gt", now}}}, {"available_from", {{"$lte", now}}}};
  }
  return {};
}

// The documents matching `filter` in the order `sort` ({field: 1}), at most `limit`.
bool findSorted(const CollectionHandle& coll, const bson_t& filter, const char* sortField,
                int64_t limit, std::vector<BsonPtr>* docs) {
  BsonPtr opts = NewBson();
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, sortField, 1);
  bson_append_document_end(opts.get(), &sort);
  BSON_APPEND_INT64(opts.get(), "limit", limit);
  coll.LimitServerTime(opts.get());
  bson_error_t error;
  return coll.Retrying(&error, [&](bson_error_t* e) {
    docs->clear();
    CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), &filter, opts.get(), nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) docs->push_back(BsonCopy(doc));
    return !mongoc_cursor_error(cursor.get(), e);
  });
}

std::optional<bson_oid_t> idOf(const bson_t& doc) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, "_id") && BSON_ITER_HOLDS_OID(&it)) return *bson_iter_oid(&it);
  return std::nullopt;
}

// The task as the counts judge it at `now`; none when it cannot be read as a task.
std::optional<TaskView> viewOf(const bson_t& doc, int64_t now) {
  std::optional<Task> task = DecodeTask(doc);
  if (!task) return std::nullopt;
  TaskView v;
  const int64_t available = stored::ToMillis(task->AvailableFrom);
  if (const std::optional<int64_t> freeAt = stored::DateOf(doc, "free_at")) {
    v.FreeAtMs = *freeAt;
  } else if (task->TakenAt) {  // an earlier version's: judged by its lease
    v.FreeAtMs = lease::FreeAfterLease(stored::ToMillis(*task->TakenAt), task->SecondsToExecute);
  } else {
    v.FreeAtMs = available;
  }
  if (v.FreeAtMs <= now) {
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
  const std::optional<bson_oid_t> ia = idOf(a), ib = idOf(b);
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
    bool pausedOnly;
    std::optional<std::string> next;  // its least name in the range past the last one listed
  };
  Source sources[] = {{tasks.get(), "queue", false, {}},
                      {dead.get(), "queue", false, {}},
                      {settings.get(), "_id", true, {}}};
  QueuePage page;
  std::optional<std::string> last = after;  // the name to go on past
  for (const NameRange& range : rangesOf(scope)) {
    if (last && range.hi && *range.hi <= *last) continue;  // listed already, or before `after`
    const bool fromLast = last && *last >= range.lo;
    for (Source& s : sources) {
      if (!nextName(s.coll, s.field, s.pausedOnly, range, fromLast ? *last : range.lo, !fromLast,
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
        if (!nextName(s.coll, s.field, s.pausedOnly, range, name, false, tasks, &s.next)) {
          return failed();
        }
      }
    }
  }
  return page;
}

TaskPage Store::ListTasks(std::string_view queue, TaskState state, int64_t limit,
                          std::string_view afterId) {
  std::optional<bson_oid_t> after;
  if (!afterId.empty()) {
    after = stored::ParseId(afterId);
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
  auto tie = [&](int64_t at, const std::optional<bson_oid_t>& idAfter) {
    BsonPtr filter = filterOf(queue, with("$eq", at));
    if (idAfter) {
      bson_t cond;
      BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &cond);
      BSON_APPEND_OID(&cond, "$gt", &*idAfter);
      bson_append_document_end(filter.get(), &cond);
    }
    std::vector<BsonPtr> docs;
    if (!findSorted(tasks, *filter, "_id", want(), &docs)) return false;
    for (BsonPtr& d : docs) out.push_back(std::move(d));
    return true;
  };
  auto byKeyThenId = [key](const BsonPtr& a, const BsonPtr& b) { return before(*a, *b, key); };

  std::optional<int64_t> from;  // the instant of the task after which the list goes on
  if (after) {
    BsonPtr filter = NewBson();
    BSON_APPEND_OID(filter.get(), "_id", &*after);
    stored::AppendQueue(filter.get(), queue);
    stored::FoundDocument one = stored::FindOne(tasks.get(), *filter, tasks);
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
      std::sort(docs.begin(), docs.end(), byKeyThenId);
      for (BsonPtr& d : docs) out.push_back(std::move(d));
    } else {
      const int64_t last = stored::DateOf(*docs.back(), key).value_or(0);
      std::erase_if(docs,
                    [&](const BsonPtr& d) { return stored::DateOf(*d, key).value_or(0) >= last; });
      std::sort(docs.begin(), docs.end(), byKeyThenId);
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
    if (!v || !idOf(*doc)) continue;  // unreadable: left out
    v->state = state;                 // read under the state's own conditions
    page.tasks.push_back(std::move(*v));
  }
  return page;
}

FoundTask Store::FindTask(std::string_view queue, std::string_view idText) {
  const std::optional<bson_oid_t> id = stored::ParseId(idText);
  if (!id) return {{}, ErrIncorrectFormat};
  CollectionHandle tasks = db_->Collection(kTasks);
  auto failed = [] {
    metrics::DatabaseErrors("task").Add();
    return FoundTask{{}, ErrInternalError};
  };
  if (tasks.get() == nullptr) return failed();
  const int64_t now = nowMs(*db_, tasks);
  BsonPtr filter = NewBson();
  BSON_APPEND_OID(filter.get(), "_id", &*id);
  stored::AppendQueue(filter.get(), queue);
  stored::FoundDocument one = stored::FindOne(tasks.get(), *filter, tasks);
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
  BsonPtr filter = NewBson();
  stored::AppendQueue(filter.get(), queue);
  // Finished tasks' key reservations stay: they are no tasks.
  bson_t notReserved;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "free_at", &notReserved);
  BSON_APPEND_DATE_TIME(&notReserved, "$ne", kReservedFreeAt);
  bson_append_document_end(filter.get(), &notReserved);
  if (!all) {
    // Free now or not yet available: whatever no lease holds when the server deletes it,
    // so that a claim in between wins or loses whole. An earlier version's document
    // without free_at counts only before its first take.
    const int64_t now = nowMs(*db_, tasks);
    bson_t either, ready, delayed, legacy, cond;
    BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &either);
    BSON_APPEND_DOCUMENT_BEGIN(&either, "0", &ready);
    BSON_APPEND_DOCUMENT_BEGIN(&ready, "free_at", &cond);
    BSON_APPEND_DATE_TIME(&cond, "$lte", now);
    bson_append_document_end(&ready, &cond);
    bson_append_document_end(&either, &ready);
    BSON_APPEND_DOCUMENT_BEGIN(&either, "1", &delayed);
    BSON_APPEND_DOCUMENT_BEGIN(&delayed, "available_from", &cond);
    BSON_APPEND_DATE_TIME(&cond, "$gt", now);
    bson_append_document_end(&delayed, &cond);
    bson_append_document_end(&either, &delayed);
    BSON_APPEND_DOCUMENT_BEGIN(&either, "2", &legacy);
    BSON_APPEND_DOCUMENT_BEGIN(&legacy, "free_at", &cond);
    BSON_APPEND_BOOL(&cond, "$exists", false);
    bson_append_document_end(&legacy, &cond);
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
  static const BsonPtr upsert = stored::Constant(R"({"upsert": true})");
  Reply reply;
  bson_error_t error;
  // Setting the same values twice is harmless: it may run again.
  const bool ok = settings.Retrying(&error, [&](bson_error_t* e) {
    return mongoc_collection_update_one(settings.get(), selector.get(), update.get(), upsert.get(),
                                        reply.Again(), e);
  });
  return ok ? Status() : failed();
}

PausedQueues Store::ReadPaused() {
  CollectionHandle settings = db_->Collection(kQueueSettings);
  auto failed = [] {
    metrics::DatabaseErrors("pause").Add();
    return PausedQueues{{}, ErrInternalError};
  };
  if (settings.get() == nullptr) return failed();
  static const BsonPtr filter = stored::Constant(R"({"paused": true})");
  static const BsonPtr projection = stored::Constant(R"({"_id": 1})");
  std::vector<BsonPtr> docs;
  if (!stored::FindAll(settings.get(), *filter, projection.get(), settings, &docs)) return failed();
  PausedQueues out;
  for (const BsonPtr& doc : docs) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc.get(), "_id") && BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      out.queues.emplace_back(s, len);
    }
  }
  return out;
}

}  // namespace leaseq
