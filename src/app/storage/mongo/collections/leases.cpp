// The operations on one lease: a fenced finish, extend and release.
#include <mongoc/mongoc.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/batching.h"
#include "app/storage/mongo/client.h"
#include "app/storage/mongo/collections/dead_tasks.h"
#include "app/storage/mongo/collections/fields.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/store.h"
#include "app/utils/metrics.h"

namespace leaseq {
namespace {

// The first free millisecond, as an offset from now; none: never.
using FreeIn = std::optional<int64_t>;

// Where a lease operation moves the task.
struct Move {
  FreeIn in;
  // The backoff of the task's retry after this attempt comes on top (a lease that runs out
  // at the end it sets, a release without a delay, a fail).
  bool backoff = false;
  // A fail: last_error is set to `error`, or dropped when there is none.
  bool fail = false;
  std::optional<std::string> error;
};

FreeIn freeInSeconds(int64_t seconds, int64_t extra_ms) {
  if (seconds > lease::kLongest) return std::nullopt;
  return seconds * 1000 + extra_ms;
}

// The guard of the lease (id, attempt): the state its take's claim left.
BsonPtr leaseFilter(const bson_oid_t& id, int64_t attempt) {
  BsonPtr filter = NewBson();
  BSON_APPEND_OID(filter.get(), "_id", &id);
  stored::AppendInteger(filter.get(), "attempts", lease::NextAttempts(attempt));
  return filter;
}

BsonPtr leaseFilter(const bson_oid_t& id, int64_t attempt, const QueueScope& scope) {
  BsonPtr filter = leaseFilter(id, attempt);
  stored::AppendScope(filter.get(), scope);
  return filter;
}

// One pipeline stage that moves free_at to `free`.
BsonPtr pipelineMovingTo(const std::string& free) {
  return stored::Constant(R"({"0": {"$set": {"taken_at": )" + lease::TakenAtEndingBeforeExpr(free) +
                          R"(, "free_at": )" + lease::FreeAtMovedExpr(free) + "}}}");
}

// `pipeline` (one stage, a $set) with last_error set to `error` as a plain value, or
// removed when there is none.
BsonPtr withLastError(const bson_t& pipeline, const std::optional<std::string>& error) {
  bson_iter_t stage, set, field;
  if (!bson_iter_init_find(&stage, &pipeline, "0") || !bson_iter_recurse(&stage, &set) ||
      !bson_iter_find(&set, "$set") || !bson_iter_recurse(&set, &field)) {
    return nullptr;
  }
  BsonPtr update = NewBson();
  bson_t out_stage, out_set, literal;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "0", &out_stage);
  BSON_APPEND_DOCUMENT_BEGIN(&out_stage, "$set", &out_set);
  while (bson_iter_next(&field)) bson_append_iter(&out_set, nullptr, 0, &field);
  if (error) {
    // $literal: a text starting with "$" is not a field path.
    BSON_APPEND_DOCUMENT_BEGIN(&out_set, "last_error", &literal);
    bson_append_utf8(&literal, "$literal", -1, error->data(), static_cast<int>(error->size()));
    bson_append_document_end(&out_set, &literal);
  } else {
    BSON_APPEND_UTF8(&out_set, "last_error", "$$REMOVE");
  }
  bson_append_document_end(&out_stage, &out_set);
  bson_append_document_end(update.get(), &out_stage);
  return update;
}

// One pipeline stage: free_at = now + `in` ($$NOW, the server's), and the backoff where the
// move asks for it, and taken_at where an earlier version reads that end; a stored lease
// length past the countable keeps its end (a lease that never ends), or is free from now
// (one that always has). The backoff's exponent is the lease's attempt: the guard holds
// attempts at attempt + 1. Null when it cannot be built.
BsonPtr pipelineUpdate(const Move& move) {
  static const BsonPtr kNever = pipelineMovingTo("<MAX_FREE>");
  static const stored::Shape kAfter(pipelineMovingTo(R"({"$add": ["$$NOW", <SLOT>]})"));
  static const stored::Shape kBackedOff(pipelineMovingTo(
      lease::WithBackoffExpr(R"({"$add": ["$$NOW", <SLOT>]})", R"({"$subtract": [<A>, 1]})")));
  BsonPtr update = !move.in       ? BsonCopy(kNever.get())
                   : move.backoff ? kBackedOff.Bind({*move.in})
                                  : kAfter.Bind({*move.in});
  if (!update || !move.fail) return update;
  return withLastError(*update, move.error);
}

// The same update computed here, from the stored lease length, the backoff the stored
// retry gives (`backoffMs`, when the move asks for it) and this process's estimate of the
// server's clock `now`.
BsonPtr setUpdate(const Move& move, int64_t seconds, int64_t backoff_ms, int64_t now) {
  const int64_t moved = move.in ? lease::WithBackoff(now + *move.in, move.backoff ? backoff_ms : 0)
                                : lease::kMaxFreeAt;
  const int64_t free = lease::FreeAtMoved(moved, seconds, now);
  BsonPtr update = NewBson();
  bson_t set, unset;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  if (const std::optional<int64_t> taken = lease::TakenAtEndingBefore(free, seconds)) {
    BSON_APPEND_DATE_TIME(&set, "taken_at", *taken);
  }
  BSON_APPEND_DATE_TIME(&set, "free_at", free);
  if (move.fail && move.error) {
    bson_append_utf8(&set, "last_error", -1, move.error->data(),
                     static_cast<int>(move.error->size()));
  }
  bson_append_document_end(update.get(), &set);
  if (move.fail && !move.error) {
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$unset", &unset);
    BSON_APPEND_INT32(&unset, "last_error", 1);
    bson_append_document_end(update.get(), &unset);
  }
  return update;
}

LeaseResult failedAs(const char* operation) {
  metrics::DatabaseErrors(operation).Add();
  return {LeaseOutcome::kDone, ErrInternalError};
}

// Moves the end of the lease so that the task is free `in` from now. `operation` names it
// for the count of database errors.
LeaseResult moveEnd(const DatabaseHandle& db, std::string_view id, int64_t attempt,
                    const Move& move, const QueueScope& scope, const char* operation) {
  std::optional<bson_oid_t> oid = stored::ParseId(id);
  if (!oid) return {LeaseOutcome::kDone, ErrIncorrectFormat};
  if (attempt < 0) return {LeaseOutcome::kNotCurrent, Status()};
  // Outside the scope the task is not current, as one that does not exist.
  BsonPtr filter = leaseFilter(*oid, attempt, scope);
  CollectionHandle coll = db.Collection(kTasks);
  if (coll.get() == nullptr) return failedAs(operation);
  bson_error_t error;
  int wire_version = db.MaxWireVersion(coll.client(), &error);
  if (wire_version < 0) return failedAs(operation);

  BsonPtr update;
  if (wire_version >= stored::kPipelineUpdateWireVersion) {
    update = pipelineUpdate(move);
  } else {
    // seconds_to_execute never changes: read first, then write under the same guard.
    stored::FoundDocument found = stored::FindOne(coll.get(), *filter, coll);
    if (found.failed) return failedAs(operation);
    if (!found.doc) return {LeaseOutcome::kNotCurrent, Status()};
    int64_t seconds = 0;
    bson_iter_t it;
    if (bson_iter_init_find(&it, found.doc.get(), "seconds_to_execute") &&
        !BSON_ITER_HOLDS_NULL(&it) && !stored::ReadInteger(it, &seconds)) {
      return {LeaseOutcome::kDone, ErrInternalError};
    }
    update = setUpdate(move, seconds, stored::BackoffMsOf(*found.doc, attempt),
                       db.ServerNowMs(coll.client()));
  }
  if (!update) return {LeaseOutcome::kDone, ErrInternalError};
  // Guarded by the lease, a repeat sets the same end from a moment later.
  const int64_t matched = stored::UpdateOne(coll.get(), *filter, *update, nullptr, coll);
  if (matched < 0) return failedAs(operation);
  return {matched > 0 ? LeaseOutcome::kDone : LeaseOutcome::kNotCurrent, Status()};
}

}  // namespace

namespace {

// Deletes the task of each lease while that lease is current, with one delete of all of
// them. Where fewer went than were asked, the others are told apart by what is left: a
// task still in "tasks" (under a later lease) or in "dead_tasks" is not current; one gone
// from both was deleted, now or before.
//
// Every find carries the scope as the delete does: a task outside it, in either collection,
// is answered as gone, as one that never existed.
void deleteLeasedAll(const DatabaseHandle& db, const std::vector<FencedId>& leases,
                     const QueueScope& scope, std::vector<LeaseResult>& results) {
  auto fail_all = [&] {
    for (LeaseResult& r : results) r = failedAs("delete");
  };
  CollectionHandle coll = db.Collection(kTasks);
  if (coll.get() == nullptr) return fail_all();
  BsonPtr filter;
  if (leases.size() == 1) {
    filter = leaseFilter(leases[0].id, leases[0].attempt);
  } else {
    filter = NewBson();
    bson_t any;
    BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
    for (size_t i = 0; i < leases.size(); ++i) {
      BsonPtr one = leaseFilter(leases[i].id, leases[i].attempt);
      const std::string key = std::to_string(i);
      BSON_APPEND_DOCUMENT(&any, key.c_str(), one.get());
    }
    bson_append_array_end(filter.get(), &any);
  }
  stored::AppendScope(filter.get(), scope);
  // Tasks that keep their key reserved are finished one by one below.
  BsonPtr plain = BsonCopy(filter.get());
  stored::AppendAbsent(plain.get(), kKeyTtlSeconds);
  int64_t deleted = stored::DeleteMany(coll.get(), *plain, coll);
  if (deleted < 0) return fail_all();
  if (static_cast<size_t>(deleted) < leases.size()) {
    std::vector<BsonPtr> keeping;
    if (!stored::FindAll(coll.get(), *filter, nullptr, coll, &keeping)) return fail_all();
    for (const BsonPtr& doc : keeping) {
      // Under the lease as read.
      BsonPtr lease = stored::IdOf(*doc);
      if (!lease) continue;
      stored::AppendAsRead(lease.get(), *doc, "attempts");
      const int64_t n = FinishTask(coll, *doc, *lease);
      if (n < 0) return fail_all();
      deleted += n;
    }
  }
  if (deleted > 0) metrics::TasksFinished().Add(static_cast<uint64_t>(deleted));
  if (static_cast<size_t>(deleted) == leases.size()) return;
  std::vector<bson_oid_t> ids;
  ids.reserve(leases.size());
  for (const FencedId& l : leases) ids.push_back(l.id);
  BsonPtr by_ids = NewBson();
  stored::AppendIdIn(by_ids.get(), ids);
  stored::AppendScope(by_ids.get(), scope);
  static const BsonPtr kIdOnly = stored::Constant(R"({"_id": 1})");
  // A key's reservation is a task finished.
  BsonPtr tasks_by_ids = BsonCopy(by_ids.get());
  stored::AppendAbsent(tasks_by_ids.get(), kReservedUntil);
  for (const char* name : {kTasks, kDeadTasks}) {
    CollectionPtr c = coll.Sibling(name);
    std::vector<BsonPtr> left;
    if (!stored::FindAll(c.get(), name == kTasks ? *tasks_by_ids : *by_ids, kIdOnly.get(), coll,
                         &left)) {
      return fail_all();
    }
    for (const BsonPtr& doc : left) {
      const std::optional<bson_oid_t> id = stored::OidOf(*doc);
      if (!id) continue;
      for (size_t i = 0; i < leases.size(); ++i) {
        if (bson_oid_equal(&ids[i], &*id)) {
          results[i] = {LeaseOutcome::kNotCurrent, Status()};
        }
      }
    }
  }
}

}  // namespace

LeaseResult Store::DeleteLeased(std::string_view id, int64_t attempt, const QueueScope& scope) {
  std::optional<bson_oid_t> oid = stored::ParseId(id);
  if (!oid) return {LeaseOutcome::kDone, ErrIncorrectFormat};
  if (attempt < 0) return {LeaseOutcome::kNotCurrent, Status()};
  try {
    return batching_->fenced_finishes.Submit(
        scope.Key(), FencedId{*oid, attempt}, [this, &scope](const auto& batch) {
          decltype(batching_->fenced_finishes)::RunAll(
              batch,
              [this, &scope](const auto& leases, auto& results) {
                deleteLeasedAll(*db_, leases, scope, results);
              },
              LeaseResult{LeaseOutcome::kDone, ErrInternalError});
        });
  } catch (const std::bad_alloc&) {
    return {LeaseOutcome::kDone, ErrInternalError};
  }
}

std::vector<LeaseResult> Store::DeleteLeasedMany(
    const std::vector<std::pair<std::string_view, int64_t>>& leases, const QueueScope& scope) {
  try {
    std::vector<LeaseResult> results(leases.size());
    std::vector<FencedId> asked;
    std::vector<size_t> at;
    for (size_t i = 0; i < leases.size(); ++i) {
      std::optional<bson_oid_t> oid = stored::ParseId(leases[i].first);
      if (!oid) {
        results[i] = {LeaseOutcome::kDone, ErrIncorrectFormat};
      } else if (leases[i].second < 0) {
        results[i] = {LeaseOutcome::kNotCurrent, Status()};
      } else {
        asked.push_back({*oid, leases[i].second});
        at.push_back(i);
      }
    }
    std::vector<LeaseResult> outcomes(asked.size());
    if (!asked.empty()) deleteLeasedAll(*db_, asked, scope, outcomes);
    for (size_t k = 0; k < at.size(); ++k) results[at[k]] = outcomes[k];
    return results;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

LeaseResult Store::ExtendLease(std::string_view id, int64_t attempt, int64_t seconds,
                               const QueueScope& scope) {
  // A lease that ends at E is free from E + 1 ms, and the backoff after it.
  Move move{freeInSeconds(seconds < 0 ? 0 : seconds, 1), true};
  LeaseResult r = moveEnd(*db_, id, attempt, move, scope, "extend");
  if (r.error.ok() && r.outcome == LeaseOutcome::kDone) metrics::TasksExtended().Add();
  return r;
}

LeaseResult Store::ReleaseLease(std::string_view id, int64_t attempt,
                                std::optional<int64_t> delay_seconds, const QueueScope& scope) {
  // A delay asked for replaces the backoff.
  Move move{freeInSeconds(delay_seconds && *delay_seconds > 0 ? *delay_seconds : 0, 0),
            !delay_seconds};
  LeaseResult r = moveEnd(*db_, id, attempt, move, scope, "release");
  if (r.error.ok() && r.outcome == LeaseOutcome::kDone) metrics::TasksReleased().Add();
  return r;
}

LeaseResult Store::FailLease(std::string_view id, int64_t attempt, std::optional<std::string> error,
                             const QueueScope& scope) {
  Move move{freeInSeconds(0, 0), true, true, std::move(error)};
  LeaseResult r = moveEnd(*db_, id, attempt, move, scope, "fail");
  if (r.error.ok() && r.outcome == LeaseOutcome::kDone) metrics::TasksFailed().Add();
  return r;
}

}  // namespace leaseq
