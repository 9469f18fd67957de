// The claim of a take: one findAndModify on servers from 4.2, a find and a guarded update
// on older ones, and what a take does with what it claimed.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "app/storage/batching.h"
#include "app/storage/mongo/collections/dead_tasks.h"
#include "app/storage/mongo/collections/fields.h"
#include "app/storage/mongo/collections/indexes.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/store.h"
#include "app/utils/diag.h"
#include "app/utils/metrics.h"

namespace leaseq {
namespace {

using std::chrono::milliseconds;
using stored::AppendInstant;
using stored::AppendInteger;
using stored::Constant;
using stored::kPipelineUpdateWireVersion;
using stored::ReadInteger;
using stored::ToMillis;

// The standard error lines of a claim: a failed update, with the server's text; the id of a
// task claimed, then the count the claim modified ("1" on the server, where it is won).
std::string errorLine(const bson_error_t& error) {
  return std::string("Error update") + error.message;
}
void writeClientError(const bson_error_t& error) { WriteDiagnostic(errorLine(error)); }
void writeWon(const std::string& hex_id) { WriteDiagnostic(hex_id + "\n1"); }

// What a claim won: the task as it stood before the claim; with `doc` also that document,
// for a task that must not be handed out: exhausted (`unreadable` empty), or unreadable.
struct Claimed {
  std::optional<Task> task;
  BsonPtr doc;
  std::string unreadable;  // why the document could not be read as a task
  Status error;
  // The lease may have ended before the answer came: it started when the server applied
  // the claim, somewhere between the command going out and its answer coming back. `doc`
  // then holds the document as it was before, and `claimedAttempts` what the claim set.
  bool stale = false;
  int64_t claimed_attempts = 0;
};

Claimed failedClaim() { return {std::nullopt, nullptr, {}, ErrInternalError}; }

using SteadyClock = std::chrono::steady_clock;

// The order of every claim: the smallest priority first (a missing one, as 0, before every
// number), and among equals the task free the longest. The index {queue, priority, free_at}
// serves it with the free_at range sought within each priority.
constexpr char kClaimOrder[] = R"({"priority": 1, "free_at": 1})";
// While that index is missing (IndexKeeper::HasClaimOrder): free_at alone, as before.
constexpr char kPlainOrder[] = R"({"free_at": 1})";

// The options of a find in the claim's order.
const bson_t& findOrder(bool by_priority) {
  static const BsonPtr kPriority = Constant(std::string(R"({"sort": )") + kClaimOrder + "}");
  static const BsonPtr kPlain = Constant(std::string(R"({"sort": )") + kPlainOrder + "}");
  return by_priority ? *kPriority : *kPlain;
}

// Set by a claim of many on what it claimed, dropped by every other claim.
constexpr char kClaimNonce[] = "claim_nonce";

// Whether a lease of the claimed `task` taken between `sent` and now may be over already.
// Leases of zero or fewer seconds end at once by their nature.
bool mayHaveEnded(const Task& task, SteadyClock::time_point sent) {
  if (task.SecondsToExecute <= 0) return false;
  const auto elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - sent).count();
  return task.SecondsToExecute <= lease::kLongest && elapsed >= task.SecondsToExecute * 1000;
}

// Marks `c` stale when its lease may be over already, keeping what undoing it needs.
void checkStale(Claimed& c, const bson_t& before, int64_t claimed_attempts,
                SteadyClock::time_point sent) {
  if (!c.task || Exhausted(*c.task) || !mayHaveEnded(*c.task, sent)) return;
  c.stale = true;
  c.claimed_attempts = claimed_attempts;
  c.doc = BsonCopy(&before);
}

// Undoes the claim of a stale `c` while nothing else has claimed the task since (its
// attempts are still the ones the claim set; nobody holds that lease to extend or release
// it), so that the attempt that was never handed out is not counted. When this fails the
// task stays claimed until its lease ends, as it would have anyway.
void unclaim(const CollectionHandle& coll, const Claimed& c) {
  const bson_t& before = *c.doc;
  BsonPtr filter = stored::IdOf(before);
  if (!filter) return;
  AppendInteger(filter.get(), "attempts", c.claimed_attempts);
  BsonPtr update = NewBson();
  bson_t set, unset;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  for (const char* key : {"free_at", "taken_at", "attempts"}) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, &before, key)) bson_append_iter(&set, key, -1, &it);
  }
  bson_append_document_end(update.get(), &set);
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$unset", &unset);
  BSON_APPEND_INT32(&unset, kClaimNonce, 1);
  for (const char* key : {"free_at", "taken_at", "attempts"}) {
    if (!bson_has_field(&before, key)) BSON_APPEND_INT32(&unset, key, 1);
  }
  bson_append_document_end(update.get(), &unset);
  stored::UpdateOne(coll.get(), *filter, *update, nullptr, coll);
}

// The claimed document `doc` as the take goes on with it: handed out, kept aside as
// exhausted, or kept aside as unreadable.
Claimed judge(const bson_t& doc) {
  Claimed c;
  c.task = DecodeTask(doc, &c.unreadable);
  if (!c.task || Exhausted(*c.task) || bson_has_field(&doc, kRedrivePending)) {
    c.doc = BsonCopy(&doc);
  }
  return c;
}

// ---- The claim on the server (4.2+): one findAndModify.

// The parts of the claim that never change, built once. A lease is judged by the server's
// clock alone ($$NOW, as the command runs), so that no host's clock can make two holders,
// and a task that became free while the claim waited its turn is found. Availability (a
// put's available_from, written by its host's clock) counts from whichever clock is later,
// the server's or this host's, so that no skew makes a task just put wait. The lease
// predicate repeats the decision of IsFree at storage precision, so that a lease set by an
// earlier version (which leaves free_at behind) is respected, and saturates where IsFree
// does: no expression here can overflow or fail on any stored value. A document whose lease
// cannot be judged (a string where a number belongs, say) counts as free, and so does one
// whose available_from is not a datetime: the take that claims it finds it unreadable and
// sets it aside, instead of leaving it to fail or block its queue.
struct ServerClaim {
  BsonPtr parts;  // leaseOver, and the branches that judge free_at and available_from
  bson_iter_t lease_over, free_branches, available_branches;
  BsonPtr sort, update;
  FindAndModifyOptsPtr opts;  // sort and update; read-only, shared by every take
  BsonPtr plain_sort;         // the same without priorities
  FindAndModifyOptsPtr plain_opts;
};

// The claim's options: the shared ones, or with a time limit this thread's copy of them,
// built once and given the call's limit, valid until the thread's next claim.
const mongoc_find_and_modify_opts_t* claimOpts(const ServerClaim& c, const CollectionHandle& coll,
                                               bool by_priority) {
  const int64_t left = coll.ServerTimeLeftMs();
  if (left == 0) return by_priority ? c.opts.get() : c.plain_opts.get();
  thread_local FindAndModifyOptsPtr limited[2];
  FindAndModifyOptsPtr& opts = limited[by_priority ? 1 : 0];
  if (!opts) {
    opts.reset(mongoc_find_and_modify_opts_new());
    mongoc_find_and_modify_opts_set_sort(opts.get(),
                                         by_priority ? c.sort.get() : c.plain_sort.get());
    mongoc_find_and_modify_opts_set_update(opts.get(), c.update.get());
  }
  mongoc_find_and_modify_opts_set_max_time_ms(opts.get(), static_cast<uint32_t>(left));
  return opts.get();
}

// An unreadable document is claimed for this long: the take that claimed it moves it to
// "dead_tasks" at once, and should that fail, the next try comes after the pause rather
// than on every take.
constexpr int64_t kSetAsideMs = 60'000;

// How far past the later of this host's clock and its estimate of the server's the index is
// read: the claim judges by the server's own clock, and the estimate may be off by a round
// trip or lag behind while the claim waits its turn. What lies in between costs a key each.
constexpr int64_t kEstimateSlackMs = 2'000;

const ServerClaim& serverClaim() {
  static const ServerClaim* claim = [] {
    auto* c = new ServerClaim();
    c->parts = Constant(R"({
        "freeBranches": [{"case": {"$ne": [{"$type": "$free_at"}, "date"]}, "then": true}],
        "availableBranches": [{"case": {"$eq": [{"$type": "$available_from"}, "missing"]},
                               "then": false},
                              {"case": {"$ne": [{"$type": "$available_from"}, "date"]},
                               "then": true}],
        "leaseOver": {"$switch": {
            "branches": [{"case": <UNJUDGED>, "then": true},
                         {"case": {"$eq": [{"$ifNull": ["$taken_at", null]}, null]},
                          "then": true},
                         {"case": {"$gt": [<S>, <LONGEST>]}, "then": false},
                         {"case": {"$lt": [<S>, <-LONGEST>]}, "then": true}],
            "default": {"$lt": [)" +
                        lease::LeaseEndExpr() + R"(, {"$toLong": "$$NOW"}]}}}})");
    bson_iter_init_find(&c->lease_over, c->parts.get(), "leaseOver");
    bson_iter_init_find(&c->free_branches, c->parts.get(), "freeBranches");
    bson_iter_init_find(&c->available_branches, c->parts.get(), "availableBranches");

    // A pipeline ("0": its one stage): the lease starts at the server's $$NOW. An unjudged
    // document keeps its taken_at and attempts, as it is to be kept. A claim of one task
    // drops the nonce of any claim of many before it (claimManyOnServer).
    c->update = Constant(R"({"0": {"$set": {
        "free_at": {"$switch": {
            "branches": [{"case": <UNJUDGED>, "then": {"$add": ["$$NOW", )" +
                         std::to_string(kSetAsideMs) + R"(]}}],
            "default": )" +
                         lease::WithBackoffExpr(lease::FreeAfterLeaseExpr("\"$$NOW\""), "<A>") +
                         R"(}},
        "taken_at": {"$cond": [<UNJUDGED>, "$taken_at", "$$NOW"]},
        "attempts": {"$cond": [<UNJUDGED>, "$attempts", )" +
                         lease::NextAttemptsExpr() + R"(]},
        "claim_nonce": "$$REMOVE"}}})");
    c->sort = Constant(kClaimOrder);
    c->opts.reset(mongoc_find_and_modify_opts_new());
    mongoc_find_and_modify_opts_set_sort(c->opts.get(), c->sort.get());
    mongoc_find_and_modify_opts_set_update(c->opts.get(), c->update.get());
    c->plain_sort = Constant(kPlainOrder);
    c->plain_opts.reset(mongoc_find_and_modify_opts_new());
    mongoc_find_and_modify_opts_set_sort(c->plain_opts.get(), c->plain_sort.get());
    mongoc_find_and_modify_opts_set_update(c->plain_opts.get(), c->update.get());
    return c;
  }();
  return *claim;
}

// {"$switch": {"branches": `branches`, "default": {"$lte": [`field`, {"$max": ["$$NOW",
// `localMs`]}]}}} as element `key` of `parent`.
void appendNotAfterEither(bson_t* parent, const char* key, const bson_iter_t& branches,
                          const char* field, int64_t local_ms) {
  bson_t outer, sw, lte, args, later, of;
  BSON_APPEND_DOCUMENT_BEGIN(parent, key, &outer);
  BSON_APPEND_DOCUMENT_BEGIN(&outer, "$switch", &sw);
  bson_append_iter(&sw, "branches", -1, &branches);
  BSON_APPEND_DOCUMENT_BEGIN(&sw, "default", &lte);
  BSON_APPEND_ARRAY_BEGIN(&lte, "$lte", &args);
  BSON_APPEND_UTF8(&args, "0", field);
  BSON_APPEND_DOCUMENT_BEGIN(&args, "1", &later);
  BSON_APPEND_ARRAY_BEGIN(&later, "$max", &of);
  BSON_APPEND_UTF8(&of, "0", "$$NOW");
  BSON_APPEND_DATE_TIME(&of, "1", local_ms);
  bson_append_array_end(&later, &of);
  bson_append_document_end(&args, &later);
  bson_append_array_end(&lte, &args);
  bson_append_document_end(&sw, &lte);
  bson_append_document_end(&outer, &sw);
  bson_append_document_end(parent, &outer);
}

// {free_at: {$not: {$gt: `boundMs`}}}: not after the bound, or missing (an earlier version's
// document). It gives the index its range within each priority.
void appendFreeBy(bson_t* filter, int64_t bound_ms) {
  bson_t free_at, not_later;
  BSON_APPEND_DOCUMENT_BEGIN(filter, "free_at", &free_at);
  BSON_APPEND_DOCUMENT_BEGIN(&free_at, "$not", &not_later);
  BSON_APPEND_DATE_TIME(&not_later, "$gt", bound_ms);
  bson_append_document_end(&free_at, &not_later);
  bson_append_document_end(filter, &free_at);
}

// The free tasks of a queue: free_at by a bound (slot 0), the range the index reads, and
// free as ServerClaim says, with this host's clock (slot 1). Built once; each claim binds
// its queue and instants.
const stored::Shape& claimShape() {
  static const stored::Shape kShape([] {
    const ServerClaim& c = serverClaim();
    BsonPtr q = NewBson();
    bson_t* d = q.get();
    appendFreeBy(d, stored::Shape::Slot(0));
    bson_t expr, all;
    BSON_APPEND_DOCUMENT_BEGIN(d, "$expr", &expr);
    BSON_APPEND_ARRAY_BEGIN(&expr, "$and", &all);
    appendNotAfterEither(&all, "0", c.free_branches, "$free_at", stored::Shape::Slot(1));
    appendNotAfterEither(&all, "1", c.available_branches, "$available_from",
                         stored::Shape::Slot(1));
    bson_append_iter(&all, "2", 1, &c.lease_over);
    bson_append_array_end(&expr, &all);
    bson_append_document_end(d, &expr);
    return q;
  }());
  return kShape;
}

// The query of claimShape for `queue`, with `boundMs` and `localMs` this host's clock.
BsonPtr claimQuery(std::string_view queue, int64_t bound_ms, int64_t local_ms) {
  return claimShape().BindInQueue(queue, {bound_ms, local_ms});
}

Claimed claimOnServer(const CollectionHandle& coll, std::string_view queue, bool by_priority) {
  const int64_t local = ToMillis(coll.database().Now());
  const int64_t server = coll.database().ServerNowMs(coll.client());
  BsonPtr query = claimQuery(queue, std::max(local, server) + kEstimateSlackMs, local);
  if (!query) return failedClaim();
  const mongoc_find_and_modify_opts_t* opts = claimOpts(serverClaim(), coll, by_priority);
  Reply reply;
  bson_error_t error;
  const SteadyClock::time_point sent = SteadyClock::now();
  // Repeating a claim whose answer was lost costs at most that task's lease.
  const bool ok = coll.Retrying(&error, [&](bson_error_t* e) {
    return mongoc_collection_find_and_modify_with_opts(coll.get(), query.get(), opts, reply.Again(),
                                                       e);
  });
  if (!ok) {
    // Only the server's own refusal is the claim's outcome; a claim that never reached a
    // server has nothing to report.
    if (ServerAnswered(error)) writeClientError(error);
    metrics::DatabaseErrors("claim").Add();
    return failedClaim();
  }
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply.doc, "value")) return failedClaim();
  if (BSON_ITER_HOLDS_NULL(&it)) return {};  // nothing free
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return failedClaim();
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t before;
  if (!bson_init_static(&before, data, len)) return failedClaim();
  Claimed c = judge(before);
  if (c.task) writeWon(HexId(c.task->Id));
  if (c.task) checkStale(c, before, lease::NextAttempts(c.task->Attempts), sent);
  return c;
}

// ---- Many at once (4.2+): the candidates, read on the index; one update of exactly those
// ids, guarded by the same query, so that it only claims what is still free when the
// server applies it, and marks what it claimed with a fresh nonce; then a read of what
// carries the nonce. Every claim writes or drops the nonce, so what carries ours was last
// claimed by us.

struct ManyClaimed {
  std::vector<Claimed> claimed;  // in the order of the read
  size_t found = 0;              // candidates read
  Status error;
};

// The claim's update, marking with `nonce` instead of dropping the mark.
BsonPtr updateMarking(const bson_oid_t& nonce) {
  bson_iter_t stage, set, field;
  bson_iter_init_find(&stage, serverClaim().update.get(), "0");
  bson_iter_recurse(&stage, &set);
  bson_iter_find(&set, "$set");
  bson_iter_recurse(&set, &field);
  BsonPtr update = NewBson();
  bson_t out_stage, out_set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "0", &out_stage);
  BSON_APPEND_DOCUMENT_BEGIN(&out_stage, "$set", &out_set);
  while (bson_iter_next(&field)) {
    if (strcmp(bson_iter_key(&field), kClaimNonce) == 0) continue;
    bson_append_iter(&out_set, nullptr, 0, &field);
  }
  BSON_APPEND_OID(&out_set, kClaimNonce, &nonce);
  bson_append_document_end(&out_stage, &out_set);
  bson_append_document_end(update.get(), &out_stage);
  return update;
}

// `doc` with attempts set to `attempts`.
BsonPtr withAttempts(const bson_t& doc, int64_t attempts) {
  BsonPtr out = NewBson();
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return BsonCopy(&doc);
  while (bson_iter_next(&it)) {
    if (strcmp(bson_iter_key(&it), "attempts") == 0) {
      AppendInteger(out.get(), "attempts", attempts);
    } else {
      bson_append_iter(out.get(), nullptr, 0, &it);
    }
  }
  return out;
}

// The attempts that each of `ids` carrying `nonce` holds now, by the hex of its id.
bool readMarked(const CollectionHandle& coll, const std::vector<bson_oid_t>& ids,
                const bson_oid_t& nonce, std::map<std::string, int64_t>* attempts) {
  BsonPtr filter = NewBson();
  stored::AppendIdIn(filter.get(), ids);
  BSON_APPEND_OID(filter.get(), kClaimNonce, &nonce);
  static const BsonPtr kProjection = Constant(R"({"attempts": 1})");
  std::vector<BsonPtr> docs;
  if (!stored::FindAll(coll.get(), *filter, kProjection.get(), coll, &docs)) return false;
  for (const BsonPtr& doc : docs) {
    const std::optional<bson_oid_t> id = stored::OidOf(*doc);
    if (!id) continue;
    bson_iter_t it;
    int64_t n = 0;
    if (bson_iter_init_find(&it, doc.get(), "attempts")) ReadInteger(it, &n);
    (*attempts)[HexId(*id)] = n;
  }
  return true;
}

ManyClaimed claimManyOnServer(const CollectionHandle& coll, std::string_view queue, size_t n,
                              bool by_priority) {
  const int64_t local = ToMillis(coll.database().Now());
  const int64_t server = coll.database().ServerNowMs(coll.client());
  BsonPtr query = claimQuery(queue, std::max(local, server) + kEstimateSlackMs, local);
  ManyClaimed out;
  auto failed = [&out] {
    metrics::DatabaseErrors("claim").Add();
    out.claimed.clear();
    out.error = ErrInternalError;
    return std::move(out);
  };
  if (!query) return failed();

  std::vector<BsonPtr> read;
  std::vector<bson_oid_t> ids;  // of `read`, one for one
  {
    BsonPtr opts = stored::TimedOptions(findOrder(by_priority), coll, static_cast<int64_t>(n));
    CursorPtr cursor(
        mongoc_collection_find_with_opts(coll.get(), query.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      // Only ours have ObjectIds; another program's document is left to a take of one (and
      // counts as found, so that the takes of this batch look again).
      ++out.found;
      const std::optional<bson_oid_t> id = stored::OidOf(*doc);
      if (!id) continue;
      ids.push_back(*id);
      read.push_back(BsonCopy(doc));
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) return failed();
  }
  if (read.empty()) return out;

  bson_oid_t nonce;
  bson_oid_init(&nonce, nullptr);
  const SteadyClock::time_point sent = SteadyClock::now();
  stored::AppendIdIn(query.get(), ids);
  BsonPtr update = updateMarking(nonce);
  Reply reply;
  bson_error_t error;
  // Repeated after a lost answer, the update matches only what is still free: what the
  // first one claimed keeps its lease and the nonce that finds it.
  const bool ok = coll.Retrying(&error, [&](bson_error_t* e) {
    return mongoc_collection_update_many(coll.get(), query.get(), update.get(), nullptr,
                                         reply.Again(), e);
  });
  if (!ok) {
    if (ServerAnswered(error)) writeClientError(error);
    return failed();
  }
  if (stored::CountOf(true, reply.doc, "matchedCount") == 0) return out;

  std::map<std::string, int64_t> marked;
  if (!readMarked(coll, ids, nonce, &marked)) return failed();
  for (size_t k = 0; k < read.size(); ++k) {
    const BsonPtr& doc = read[k];
    const std::string id = HexId(ids[k]);
    const auto at = marked.find(id);
    if (at == marked.end()) continue;
    Claimed c = judge(*doc);
    if (c.task && at->second != lease::NextAttempts(c.task->Attempts) && at->second > 0) {
      // Claimed by another take and free again between our read and our update: the
      // lease we hold is the one our update counted.
      c.task->Attempts = at->second - 1;
      if (c.doc) c.doc = withAttempts(*doc, c.task->Attempts);
    }
    if (c.task) {
      writeWon(id);
      checkStale(c, *doc, at->second, sent);
    }
    out.claimed.push_back(std::move(c));
  }
  return out;
}

// ---- The earlier claim, for servers before 4.2: a find, then a guarded update.

struct Candidate {
  std::optional<Task> task;
  const bson_t* doc = nullptr;  // as read; valid until the cursor moves on
  std::string unreadable;       // set (and no task) for a document that cannot be read
  Status error;
};

// The next task of the stream that is free at `now`, or the first document that cannot be
// read. Reading stops there, so a take never holds more than the cursor's current batch.
Candidate findTask(mongoc_cursor_t* cursor, Instant now) {
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    Candidate found;
    found.doc = doc;
    found.task = DecodeTask(*doc, &found.unreadable);
    if (!found.task || IsFree(*found.task, now)) return found;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) {
    metrics::DatabaseErrors("find").Add();
    return {std::nullopt, nullptr, {}, ErrInternalError};
  }
  return {};
}

enum class Claim { kWon, kLost, kFailed };

// Sets taken_at, attempts and free_at, but only while the document still holds the
// taken_at and attempts it was read with: of two takes that read the same lease, one
// claim matches.
Claim claim(const CollectionHandle& bound, const bson_t& doc, const Task& task, Instant now) {
  mongoc_collection_t* coll = bound.get();
  // The outcome follows only an id that went out: alone it would read as part of the line
  // before it.
  const bool shown = WriteDiagnostic(HexId(task.Id) + "\n");
  auto outcome = [shown](std::string_view line) {
    if (shown) {
      WriteDiagnostic(line);
    } else {
      Diagnostics().Drop(line);
    }
  };

  BsonPtr filter = NewBson();
  BSON_APPEND_OID(filter.get(), "_id", &task.Id);
  stored::AppendAsRead(filter.get(), doc, "taken_at");
  stored::AppendAsRead(filter.get(), doc, "attempts");

  BsonPtr update = NewBson();
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  // The backoff after this attempt, should its lease run out, counts from the lease's end.
  BSON_APPEND_DATE_TIME(
      &set, "free_at",
      lease::WithBackoff(lease::FreeAfterLease(ToMillis(now), task.SecondsToExecute),
                         stored::BackoffMsOf(doc, task.Attempts)));
  AppendInstant(&set, "taken_at", now);
  AppendInteger(&set, "attempts", lease::NextAttempts(task.Attempts));
  bson_append_document_end(update.get(), &set);

  Reply reply;
  bson_error_t error;
  // No maxTimeMS: libmongoc 1.23 puts unknown options of update_one into the update
  // statement, where the server refuses it. The socket timeout bounds the claim. Guarded
  // by what was read, a repeat of an update that went through matches nothing.
  if (!bound.Retrying(&error, [&](bson_error_t* e) {
        return mongoc_collection_update_one(coll, filter.get(), update.get(), nullptr,
                                            reply.Again(), e);
      })) {
    outcome(errorLine(error));
    metrics::DatabaseErrors("update").Add();
    return Claim::kFailed;
  }
  const int64_t modified = stored::CountOf(true, reply.doc, "modifiedCount");
  outcome(std::to_string(modified));
  if (modified == 0) metrics::Claims(metrics::ClaimOutcome::kLost).Add();
  return modified > 0 ? Claim::kWon : Claim::kLost;
}

// The server's clock as this process estimates it (DatabaseHandle::ServerNowMs): the
// earlier claim cannot ask the server for its own.
Instant serverNow(const CollectionHandle& coll) {
  return Instant(milliseconds(coll.database().ServerNowMs(coll.client())));
}

// Whether the lease just claimed at `claimedAt` ran out before the claim came back: the
// instant is not the server's own here, so a slow database could otherwise hand out a
// dead lease. Leases of zero or fewer seconds end at once by their nature.
bool endedOnTheWay(const CollectionHandle& coll, const Task& task, Instant claimed_at) {
  if (task.SecondsToExecute <= 0) return false;
  Task claimed;
  claimed.SecondsToExecute = task.SecondsToExecute;
  claimed.TakenAt = std::chrono::floor<milliseconds>(claimed_at);
  return IsFree(claimed, serverNow(coll));
}

Claimed claimByCompareAndSet(const CollectionHandle& coll, std::string_view queue,
                             bool by_priority) {
  // A database that stays slower than the lease gets no endless loop: then nothing is free.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    // Leases by the estimate of the server's clock, good to about a round trip however far
    // this host's clock is off; availability from the later of the two, as on the server.
    const Instant now = serverNow(coll);
    const int64_t later = ToMillis(std::max(now, coll.database().Now()));
    // Available, and as on the server free_at not after either clock (slot 0).
    static const stored::Shape kShape([] {
      BsonPtr s = NewBson();
      stored::AppendDateCondition(s.get(), "available_from", "$lte", stored::Shape::Slot(0));
      appendFreeBy(s.get(), stored::Shape::Slot(0));
      return s;
    }());
    BsonPtr filter = kShape.BindInQueue(queue, {later});
    if (!filter) return failedClaim();

    BsonPtr opts = BsonCopy(&findOrder(by_priority));
    coll.LimitServerTime(opts.get());
    CursorPtr cursor(
        mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
    for (bool stale = false; !stale;) {
      Candidate found = findTask(cursor.get(), now);
      if (!found.error.ok()) return failedClaim();
      if (!found.doc) return {};
      if (!found.task) {
        // Set aside unclaimed: no claim of it can be computed here.
        return {std::nullopt, BsonCopy(found.doc), std::move(found.unreadable), Status()};
      }
      switch (claim(coll, *found.doc, *found.task, now)) {
        case Claim::kWon:
          if (!endedOnTheWay(coll, *found.task, now)) return judge(*found.doc);
          stale = true;  // free again already: look afresh
          break;
        case Claim::kFailed:
          return failedClaim();
        case Claim::kLost:
          break;
      }
    }
  }
  return {};
}

}  // namespace

std::vector<TakeResult> Store::ClaimUpTo(std::string_view queue, size_t n) {
  std::vector<TakeResult> out;
  out.reserve(n);
  auto fail_rest = [&](const Status& e) {
    while (out.size() < n) {
      metrics::Claims(metrics::ClaimOutcome::kFailed).Add();
      out.push_back({std::nullopt, e});
    }
    return std::move(out);
  };
  CollectionHandle coll = db_->Collection(kTasks);
  bson_error_t error;
  const int wire_version = coll.get() == nullptr ? -1 : db_->MaxWireVersion(coll.client(), &error);
  if (wire_version < 0) {
    metrics::DatabaseErrors("claim").Add();
    return fail_rest(ErrInternalError);
  }
  const bool on_server = wire_version >= kPipelineUpdateWireVersion;
  const bool by_priority = indexes_->HasClaimOrder();
  bool won = false;
  // Rounds in which other processes took some of what was read; rounds that set exhausted
  // tasks aside each take one out of the queue, and need no bound.
  int raced = 0;
  while (out.size() < n) {
    // A read of more than a batch's worth would only hold more documents at once.
    const size_t want = std::min(n - out.size(), Batching::kMaxBatch);
    ManyClaimed round;
    // Whether free tasks may be left: the read found as many as it asked for.
    bool again;
    if (want == 1 || !on_server) {
      Claimed c = on_server ? claimOnServer(coll, queue, by_priority)
                            : claimByCompareAndSet(coll, queue, by_priority);
      round.error = c.error;
      again = c.task || c.doc;
      if (again) {
        round.found = 1;
        round.claimed.push_back(std::move(c));
      }
    } else {
      round = claimManyOnServer(coll, queue, want, by_priority);
      again = round.found == want;
    }
    if (!round.error.ok()) return fail_rest(round.error);
    if (const size_t lost = round.found - round.claimed.size(); lost > 0) {
      metrics::Claims(metrics::ClaimOutcome::kLost).Add(lost);
      again = ++raced < 3;  // what they took may have been the last free tasks
    }
    for (Claimed& c : round.claimed) {
      if (c.stale) {
        // Free again, or about to be: handing it out could make two holders.
        unclaim(coll, c);
        metrics::Claims(metrics::ClaimOutcome::kLost).Add();
        again = ++raced < 3;
        continue;
      }
      if (!c.task && c.doc) {
        // Unreadable: kept aside as it was stored, so that it neither blocks its queue nor
        // comes back; the take it fell to fails, as it found nothing it could hand out (a
        // take of many that got others besides hands those out).
        const MoveResult moved = MoveToDead(coll, *c.doc, Death{Death::kUnreadable, c.unreadable});
        if (moved.moved) metrics::TasksDeadLettered().Add();
        metrics::Claims(metrics::ClaimOutcome::kFailed).Add();
        out.push_back({std::nullopt, ErrInternalError});
        continue;
      }
      if (c.doc && !Exhausted(*c.task)) {
        // Redriven, and the redrive may not have removed the dead copy: it goes before the
        // task is handed out, so that a finished task can never be redriven again.
        if (Status e = RemoveDeadCopy(coll, *c.doc); !e.ok()) {
          metrics::DatabaseErrors("claim").Add();
          metrics::Claims(metrics::ClaimOutcome::kFailed).Add();
          out.push_back({std::nullopt, e});
          continue;
        }
        c.doc.reset();
      }
      if (!c.doc) {
        metrics::Claims(metrics::ClaimOutcome::kWon).Add();
        won = true;
        out.push_back({std::move(c.task), Status()});
        continue;
      }
      // Exhausted: kept aside instead, and another free task is claimed in its place.
      const MoveResult moved = MoveToDead(coll, *c.doc, Death{Death::kMaxAttempts, {}});
      if (!moved.error.ok()) {
        metrics::Claims(metrics::ClaimOutcome::kFailed).Add();
        out.push_back({std::nullopt, moved.error});
        continue;
      }
      if (moved.moved) metrics::TasksDeadLettered().Add();
    }
    if (!again) break;
  }
  if (won) indexes_->RetryWhenDue(coll.client(), db_->Name());
  return out;
}

TakeShare Store::ClaimTogether(std::string_view queue, size_t want) {
  // Takes of one queue that overlap share a claim: whatever they want together, handed
  // out in the order they came, each caller's share in a row.
  return batching_->takes.Submit(queue, want, [&](const auto& batch) {
    size_t total = 0;
    for (const auto& entry : batch) total += *entry.item;
    std::vector<TakeResult> got;
    try {
      got = ClaimUpTo(queue, total);
      auto next = got.begin();
      for (const auto& entry : batch) {
        for (size_t i = 0; i < *entry.item && next != got.end(); ++i) {
          entry.result->got.push_back(std::move(*next++));
        }
      }
    } catch (const std::bad_alloc&) {
      // Marked without allocating; what a caller got already is still its own.
      for (const auto& entry : batch) entry.result->error = ErrInternalError;
    }
  });
}

TakeResult Store::Claim(std::string_view queue) {
  try {
    TakeShare share = ClaimTogether(queue, 1);
    if (!share.got.empty()) return std::move(share.got.front());
    return {std::nullopt, share.error};
  } catch (const std::bad_alloc&) {
    return {std::nullopt, ErrInternalError};
  }
}

ManyTaken Store::ClaimMany(std::string_view queue, size_t max) {
  ManyTaken taken;
  try {
    TakeShare share = ClaimTogether(queue, max);
    taken.error = share.error;
    for (TakeResult& r : share.got) {
      if (r.task) {
        taken.tasks.push_back(std::move(*r.task));
      } else if (!r.error.ok() && taken.tasks.empty()) {
        taken.error = r.error;
      }
    }
  } catch (const std::bad_alloc&) {
    taken.error = ErrInternalError;
  }
  if (!taken.tasks.empty()) taken.error = Status();
  return taken;
}

}  // namespace leaseq
