#include "app/storage/mongo/collections/tasks.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/utils/diag.h"
#include "app/utils/metrics.h"

namespace leaseq {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t toMillis(Instant t) {
  return std::chrono::floor<milliseconds>(t).time_since_epoch().count();
}

// Saturating: other programs may store datetimes far beyond the range of Instant.
Instant fromMillis(int64_t ms) {
  return Instant(nanoseconds(std::clamp(ms, kMinFreeAt, kMaxFreeAt) * kNanosPerMilli));
}

bool appendInteger(bson_t* doc, const char* key, int64_t v) {
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    return bson_append_int32(doc, key, -1, static_cast<int32_t>(v));
  }
  return bson_append_int64(doc, key, -1, v);
}

bool appendInstant(bson_t* doc, const char* key, const std::optional<Instant>& t) {
  if (!t) return bson_append_null(doc, key, -1);
  return bson_append_date_time(doc, key, -1, toMillis(*t));
}

bool readInteger(const bson_iter_t& it, int64_t* out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      *out = bson_iter_int32(&it);
      return true;
    case BSON_TYPE_INT64:
      *out = bson_iter_int64(&it);
      return true;
    default:
      return false;
  }
}

bool readInstant(const bson_iter_t& it, Instant* out) {
  if (bson_iter_type(&it) != BSON_TYPE_DATE_TIME) return false;
  *out = fromMillis(bson_iter_date_time(&it));
  return true;
}

bool isHexId(std::string_view id) {
  return id.size() == 24 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

constexpr int64_t kLongestLease = kMaxFreeAt / 1000;  // seconds, in nanoseconds within int64
constexpr int kPipelineUpdateWireVersion = 8;         // MongoDB 4.2
constexpr const char* kIndexName = "queue_1_free_at_1";
// For the counts of a queue: available_from never changes, so claims never touch it.
constexpr const char* kStatsIndexName = "queue_1_available_from_1";

void writeClientError(const bson_error_t& error) {
  WriteDiagnostic(std::string("Error update") + error.message);
}

// free_at for a lease of `seconds` that starts at `startMs`.
int64_t freeAfterLease(int64_t startMs, int64_t seconds) {
  if (seconds > kLongestLease) return kMaxFreeAt;
  if (seconds < -kLongestLease) return kMinFreeAt;
  return startMs + seconds * 1000 + 1;
}

// ---- The claim on the server (4.2+): one findAndModify.

// The parts of the claim that never change, built once. The lease predicate repeats the
// decision of IsFree at storage precision, so that a lease set by an earlier version (which
// leaves free_at behind) is respected, and saturates where IsFree does: no expression
// here can overflow or fail on any stored number.
struct ServerClaim {
  BsonPtr parts;  // neverTaken, leaseBranches, leaseEnd
  bson_iter_t neverTaken, leaseBranches, leaseEnd;
  BsonPtr sort, update;
  FindAndModifyOptsPtr opts;  // sort and update; read-only, shared by every take
};

// The claim's options: the shared ones, or with a time limit its own.
FindAndModifyOptsPtr limitedClaimOpts(const ServerClaim& c, const CollectionHandle& coll) {
  BsonPtr limit = NewBson();
  coll.LimitServerTime(limit.get());
  bson_iter_t it;
  if (!bson_iter_init_find(&it, limit.get(), "maxTimeMS")) return nullptr;
  FindAndModifyOptsPtr opts(mongoc_find_and_modify_opts_new());
  mongoc_find_and_modify_opts_set_sort(opts.get(), c.sort.get());
  mongoc_find_and_modify_opts_set_update(opts.get(), c.update.get());
  mongoc_find_and_modify_opts_set_max_time_ms(opts.get(),
                                              static_cast<uint32_t>(bson_iter_as_int64(&it)));
  return opts;
}

// The constant parts as extended JSON: S and A stand for the stored lease length and
// attempt count, missing read as 0; LONGEST for kLongestLease; MAX_FREE and MIN_FREE for
// the saturated dates.
BsonPtr claimConstant(std::string json) {
  const std::pair<std::string, std::string> names[] = {
      {"S", R"({"$ifNull": ["$seconds_to_execute", 0]})"},
      {"A", R"({"$ifNull": ["$attempts", 0]})"},
      {"-LONGEST", R"({"$numberLong": ")" + std::to_string(-kLongestLease) + R"("})"},
      {"LONGEST", R"({"$numberLong": ")" + std::to_string(kLongestLease) + R"("})"},
      {"MAX_FREE", R"({"$date": {"$numberLong": ")" + std::to_string(kMaxFreeAt) + R"("}})"},
      {"MIN_FREE", R"({"$date": {"$numberLong": ")" + std::to_string(kMinFreeAt) + R"("}})"},
  };
  for (const auto& [name, value] : names) {
    for (size_t at; (at = json.find("<" + name + ">")) != std::string::npos;) {
      json.replace(at, name.size() + 2, value);
    }
  }
  bson_error_t error;
  BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &error));
  if (!doc) std::abort();  // a fault in the constants below, met at the first take
  return doc;
}

const ServerClaim& serverClaim() {
  static const ServerClaim* claim = [] {
    auto* c = new ServerClaim();
    c->parts = claimConstant(R"({
        "neverTaken": {"$eq": [{"$ifNull": ["$taken_at", null]}, null]},
        "leaseBranches": [{"case": {"$gt": [<S>, <LONGEST>]}, "then": false},
                          {"case": {"$lt": [<S>, <-LONGEST>]}, "then": true}],
        "leaseEnd": {"$add": [{"$toLong": "$taken_at"}, {"$multiply": [<S>, 1000]}]}})");
    bson_iter_init_find(&c->neverTaken, c->parts.get(), "neverTaken");
    bson_iter_init_find(&c->leaseBranches, c->parts.get(), "leaseBranches");
    bson_iter_init_find(&c->leaseEnd, c->parts.get(), "leaseEnd");

    // A pipeline ("0": its one stage): the lease starts at the server's $$NOW.
    c->update = claimConstant(R"({"0": {"$set": {
        "free_at": {"$switch": {
            "branches": [{"case": {"$gt": [<S>, <LONGEST>]}, "then": <MAX_FREE>},
                         {"case": {"$lt": [<S>, <-LONGEST>]}, "then": <MIN_FREE>}],
            "default": {"$add": ["$$NOW", {"$multiply": [<S>, 1000]}, 1]}}},
        "taken_at": "$$NOW",
        "attempts": {"$cond": [{"$gte": [<A>, {"$numberLong": "9223372036854775807"}]},
                               <A>, {"$add": [<A>, 1]}]}}}})");
    c->sort = claimConstant(R"({"free_at": 1})");
    c->opts.reset(mongoc_find_and_modify_opts_new());
    mongoc_find_and_modify_opts_set_sort(c->opts.get(), c->sort.get());
    mongoc_find_and_modify_opts_set_update(c->opts.get(), c->update.get());
    return c;
  }();
  return *claim;
}

// The free tasks of `queue` at `nowMs`: free_at passed (or missing: an earlier version's
// document), available, and no lease running.
BsonPtr claimQuery(std::string_view queue, int64_t nowMs) {
  const ServerClaim& c = serverClaim();
  BsonPtr q = NewBson();
  bson_t* d = q.get();
  // A plain string value: never read as an operator, whatever the name holds.
  bson_append_utf8(d, "queue", -1, queue.data(), static_cast<int>(queue.size()));
  bson_t freeAt, notLater, available, expr, any, leaseOver, sw, cmp, cmpArgs;
  BSON_APPEND_DOCUMENT_BEGIN(d, "free_at", &freeAt);
  BSON_APPEND_DOCUMENT_BEGIN(&freeAt, "$not", &notLater);
  BSON_APPEND_DATE_TIME(&notLater, "$gt", nowMs);
  bson_append_document_end(&freeAt, &notLater);
  bson_append_document_end(d, &freeAt);
  BSON_APPEND_DOCUMENT_BEGIN(d, "available_from", &available);
  BSON_APPEND_DATE_TIME(&available, "$lte", nowMs);
  bson_append_document_end(d, &available);

  BSON_APPEND_DOCUMENT_BEGIN(d, "$expr", &expr);
  BSON_APPEND_ARRAY_BEGIN(&expr, "$or", &any);
  bson_append_iter(&any, "0", 1, &c.neverTaken);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &leaseOver);
  BSON_APPEND_DOCUMENT_BEGIN(&leaseOver, "$switch", &sw);
  bson_append_iter(&sw, "branches", -1, &c.leaseBranches);
  BSON_APPEND_DOCUMENT_BEGIN(&sw, "default", &cmp);
  BSON_APPEND_ARRAY_BEGIN(&cmp, "$lt", &cmpArgs);
  bson_append_iter(&cmpArgs, "0", 1, &c.leaseEnd);
  BSON_APPEND_INT64(&cmpArgs, "1", nowMs);
  bson_append_array_end(&cmp, &cmpArgs);
  bson_append_document_end(&sw, &cmp);
  bson_append_document_end(&leaseOver, &sw);
  bson_append_document_end(&any, &leaseOver);
  bson_append_array_end(&expr, &any);
  bson_append_document_end(d, &expr);
  return q;
}

TakeResult claimOnServer(const CollectionHandle& coll, std::string_view queue) {
  const int64_t nowMs = toMillis(std::chrono::system_clock::now());
  BsonPtr query = claimQuery(queue, nowMs);
  FindAndModifyOptsPtr limited = limitedClaimOpts(serverClaim(), coll);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_find_and_modify_with_opts(
          coll.get(), query.get(), limited ? limited.get() : serverClaim().opts.get(), &reply.doc,
          &error)) {
    writeClientError(error);
    metrics::Claims(metrics::ClaimOutcome::kFailed).Add();
    metrics::DatabaseErrors("claim").Add();
    return {std::nullopt, ErrInternalError};
  }
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply.doc, "value")) return {std::nullopt, ErrInternalError};
  if (BSON_ITER_HOLDS_NULL(&it)) return {};  // nothing free
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return {std::nullopt, ErrInternalError};
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t before;
  if (!bson_init_static(&before, data, len)) return {std::nullopt, ErrInternalError};

  // The claim stands even when the document cannot be read: the take fails, and the task
  // comes back when that lease ends instead of blocking its queue.
  bson_iter_t id;
  if (bson_iter_init_find(&id, &before, "_id") && BSON_ITER_HOLDS_OID(&id)) {
    WriteDiagnostic(HexId(*bson_iter_oid(&id)) + "\n1");
  }
  std::optional<Task> task = DecodeTask(before);
  if (!task) {
    metrics::Claims(metrics::ClaimOutcome::kFailed).Add();
    return {std::nullopt, ErrInternalError};
  }
  metrics::Claims(metrics::ClaimOutcome::kWon).Add();
  return {std::move(task), Error()};
}

// ---- The earlier claim, for servers before 4.2: a find, then a guarded update.

struct Found {
  std::optional<Task> task;
  const bson_t* doc = nullptr;  // as read; valid until the cursor moves on
  Error error;
};

// The next task of the stream that is free at `now`. Reading stops at the first free
// one, so a take never holds more than the cursor's current batch.
Found findTask(mongoc_cursor_t* cursor, Instant now) {
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    std::optional<Task> task = DecodeTask(*doc);
    if (!task) return {std::nullopt, nullptr, ErrInternalError};
    if (IsFree(*task, now)) return {std::move(task), doc, Error()};
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) {
    metrics::DatabaseErrors("find").Add();
    return {std::nullopt, nullptr, ErrInternalError};
  }
  return {};
}

// `key` as `doc` holds it, or its absence.
void appendAsRead(bson_t* filter, const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, key)) {
    bson_append_iter(filter, key, -1, &it);
    return;
  }
  bson_t absent;
  BSON_APPEND_DOCUMENT_BEGIN(filter, key, &absent);
  BSON_APPEND_BOOL(&absent, "$exists", false);
  bson_append_document_end(filter, &absent);
}

enum class Claim { kWon, kLost, kFailed };

// Sets taken_at, attempts and free_at, but only while the document still holds the
// taken_at and attempts it was read with: of two takes that read the same lease, one
// claim matches.
Claim claim(mongoc_collection_t* coll, const bson_t& doc, const Task& task, Instant now) {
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
  appendAsRead(filter.get(), doc, "taken_at");
  appendAsRead(filter.get(), doc, "attempts");

  // Saturates instead of wrapping for a document written with the largest count.
  int64_t attempts =
      task.Attempts == std::numeric_limits<int64_t>::max() ? task.Attempts : task.Attempts + 1;
  BsonPtr update = NewBson();
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  BSON_APPEND_DATE_TIME(&set, "free_at", freeAfterLease(toMillis(now), task.SecondsToExecute));
  appendInstant(&set, "taken_at", now);
  appendInteger(&set, "attempts", attempts);
  bson_append_document_end(update.get(), &set);

  Reply reply;
  bson_error_t error;
  // No maxTimeMS: libmongoc 1.23 puts unknown options of update_one into the update
  // statement, where the server refuses it. The socket timeout bounds the claim.
  if (!mongoc_collection_update_one(coll, filter.get(), update.get(), nullptr, &reply.doc,
                                    &error)) {
    outcome(std::string("Error update") + error.message);
    metrics::Claims(metrics::ClaimOutcome::kFailed).Add();
    metrics::DatabaseErrors("update").Add();
    return Claim::kFailed;
  }
  int64_t modified = 0;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply.doc, "modifiedCount")) readInteger(it, &modified);
  outcome(std::to_string(modified));
  metrics::Claims(modified > 0 ? metrics::ClaimOutcome::kWon : metrics::ClaimOutcome::kLost).Add();
  return modified > 0 ? Claim::kWon : Claim::kLost;
}

// Whether the lease just claimed at `claimedAt` ran out before the claim came back: the
// instant is leaseq's own here, so a slow database could otherwise hand out a dead lease.
// Leases of zero or fewer seconds end at once by their nature.
bool endedOnTheWay(const Task& task, Instant claimedAt) {
  if (task.SecondsToExecute <= 0) return false;
  Task claimed;
  claimed.SecondsToExecute = task.SecondsToExecute;
  claimed.TakenAt = std::chrono::floor<milliseconds>(claimedAt);
  return IsFree(claimed, std::chrono::system_clock::now());
}

TakeResult claimByCompareAndSet(const CollectionHandle& coll, std::string_view queue) {
  // A database that stays slower than the lease gets no endless loop: then nothing is free.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const Instant now = std::chrono::system_clock::now();
    BsonPtr filter = NewBson();
    bson_append_utf8(filter.get(), "queue", -1, queue.data(), static_cast<int>(queue.size()));
    bson_t range;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "available_from", &range);
    BSON_APPEND_DATE_TIME(&range, "$lte", toMillis(now));
    bson_append_document_end(filter.get(), &range);

    BsonPtr opts = NewBson();
    coll.LimitServerTime(opts.get());
    CursorPtr cursor(
        mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
    for (bool stale = false; !stale;) {
      Found found = findTask(cursor.get(), now);
      if (found.error) return {std::nullopt, found.error};
      if (!found.task) return {};
      switch (claim(coll.get(), *found.doc, *found.task, now)) {
        case Claim::kWon:
          if (!endedOnTheWay(*found.task, now)) return {std::move(found.task), Error()};
          stale = true;  // free again already: look afresh
          break;
        case Claim::kFailed:
          return {std::nullopt, ErrInternalError};
        case Claim::kLost:
          break;
      }
    }
  }
  return {};
}

// ---- The index.

std::atomic<int64_t> indexRetryAt{std::numeric_limits<int64_t>::max()};  // steady ms; max: none
std::atomic<int64_t> indexRetryPeriod{0};                                // ms

int64_t steadyMillis() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// {queue: 1, `field`: 1} named `name`.
bool createIndex(mongoc_collection_t* coll, const char* name, const char* field,
                 bson_error_t* error) {
  BsonPtr cmd = NewBson();
  bson_t indexes, index, key;
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", mongoc_collection_get_name(coll));
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
  BSON_APPEND_INT32(&key, "queue", 1);
  BSON_APPEND_INT32(&key, field, 1);
  bson_append_document_end(&index, &key);
  BSON_APPEND_UTF8(&index, "name", name);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);
  Reply reply;
  return mongoc_collection_write_command_with_opts(coll, cmd.get(), nullptr, &reply.doc, error);
}

// The claim's index, then the counts' one; nullptr, or the name of the one that failed
// (the second is not tried when the first fails).
const char* createIndexes(mongoc_collection_t* coll, bson_error_t* error) {
  if (!createIndex(coll, kIndexName, "free_at", error)) return kIndexName;
  if (!createIndex(coll, kStatsIndexName, "available_from", error)) return kStatsIndexName;
  return nullptr;
}

// Through a client of its own that gives up soon: refused connections fail at once, a
// silent host after two seconds.
const char* createIndexesOnce(mongoc_uri_t* uri, const std::string& database, bson_error_t* error) {
  if (uri == nullptr) {
    bson_set_error(error, MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_NOT_READY, "no client");
    return kIndexName;
  }
  constexpr int32_t kConnectMs = 2000;
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectMs);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kConnectMs);
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_SERVERSELECTIONTRYONCE, true);
  ClientPtr client(mongoc_client_new_from_uri_with_error(uri, error));
  if (!client) return kIndexName;
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  CollectionPtr coll(mongoc_client_get_collection(client.get(), database.c_str(), "tasks"));
  return createIndexes(coll.get(), error);
}

void reportIndexFailure(const char* index, const bson_error_t& error) {
  std::string reason = error.message;
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  WriteDiagnostic(std::string("index ") + index + " not created, " +
                  (std::string_view(index) == kIndexName ? "serving" : "counting queues") +
                  " without it: " + reason + "\n");
  indexRetryAt.store(steadyMillis() + indexRetryPeriod.load());
}

// After a take that reached the server: one quiet attempt when one is due.
void retryIndexWhenDue(mongoc_collection_t* coll) {
  int64_t due = indexRetryAt.load(std::memory_order_relaxed);
  if (due == std::numeric_limits<int64_t>::max()) return;
  int64_t now = steadyMillis();
  if (now < due || !indexRetryAt.compare_exchange_strong(due, now + indexRetryPeriod.load())) {
    return;  // not yet, or another take has it
  }
  bson_error_t error;
  if (createIndexes(coll, &error) == nullptr) {
    indexRetryAt.store(std::numeric_limits<int64_t>::max());
  }
}

}  // namespace

CollectionHandle collection() { return Database.Collection("tasks"); }

BsonPtr EncodeTask(const InsertedTask& task, const bson_oid_t& id) {
  // Sized for the whole document at once: a large payload is copied in once, not again
  // at each doubling of the buffer.
  constexpr size_t kFields = 256;
  BsonPtr doc(bson_sized_new(task.Queue.size() + (task.Payload ? task.Payload->len : 0) + kFields));
  bson_t* d = doc.get();
  bool ok = BSON_APPEND_OID(d, "_id", &id) && bson_append_utf8(d, "queue", -1, task.Queue.data(),
                                                               static_cast<int>(task.Queue.size()));
  if (ok) {
    ok = task.Payload ? BSON_APPEND_DOCUMENT(d, "payload", task.Payload.get())
                      : BSON_APPEND_NULL(d, "payload");
  }
  ok = ok && appendInstant(d, "put_at", task.PutAt) &&
       appendInstant(d, "available_from", task.AvailableFrom) &&
       appendInteger(d, "seconds_to_execute", task.SecondsToExecute) &&
       appendInstant(d, "free_at", task.AvailableFrom) &&
       appendInstant(d, "taken_at", task.TakenAt) && appendInteger(d, "attempts", task.Attempts);
  if (!ok) return nullptr;
  return doc;
}

std::optional<Task> DecodeTask(const bson_t& doc) {
  Task task;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return std::nullopt;
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    bson_type_t type = bson_iter_type(&it);
    bool ok = true;
    if (key == "_id") {
      ok = type == BSON_TYPE_OID;
      if (ok) bson_oid_copy(bson_iter_oid(&it), &task.Id);
    } else if (key == "queue") {
      ok = type == BSON_TYPE_UTF8;
      if (ok) {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        task.Queue.assign(s, len);
      }
    } else if (key == "payload") {
      if (type == BSON_TYPE_DOCUMENT) {
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&it, &len, &data);
        task.Payload = BsonFromData(data, len);
        ok = task.Payload != nullptr;
      } else {
        task.Payload.reset();
        ok = type == BSON_TYPE_NULL;
      }
    } else if (key == "put_at") {
      ok = readInstant(it, &task.PutAt);
    } else if (key == "available_from") {
      ok = readInstant(it, &task.AvailableFrom);
    } else if (key == "seconds_to_execute") {
      ok = readInteger(it, &task.SecondsToExecute);
    } else if (key == "taken_at") {
      if (type == BSON_TYPE_NULL) {
        task.TakenAt.reset();
      } else {
        Instant t;
        ok = readInstant(it, &t);
        task.TakenAt = t;
      }
    } else if (key == "attempts") {
      ok = readInteger(it, &task.Attempts);
    }
    if (!ok) return std::nullopt;
  }
  return task;
}

bool IsFree(const Task& task, Instant now) {
  if (!task.TakenAt) return true;
  // Saturating: a lease past the largest count of nanoseconds never runs out, one
  // below the smallest has always run out.
  int64_t lease = 0, end = 0;
  if (__builtin_mul_overflow(task.SecondsToExecute, kNanosPerSecond, &lease)) {
    return task.SecondsToExecute < 0;
  }
  if (__builtin_add_overflow(task.TakenAt->time_since_epoch().count(), lease, &end)) {
    return lease < 0;
  }
  return end < now.time_since_epoch().count();
}

namespace {

// Inserts the task, dropping its payload (through `payload`, when given) once the document
// holds it. Through a bulk write: unlike insert_one, it copies the document into the
// command when it is added, so that ours can go before the command is sent and the large
// put holds one copy while it waits for the database.
Error add(const InsertedTask& task, BsonPtr* payload) {
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  BsonPtr doc = EncodeTask(task, id);
  if (payload != nullptr) payload->reset();
  if (!doc) return ErrInternalError;
  CollectionHandle coll = collection();
  if (coll.get() == nullptr) {
    metrics::DatabaseErrors("insert").Add();
    return ErrInternalError;
  }
  // Ordered, and no write concern of its own. No maxTimeMS: libmongoc refuses it on bulk
  // writes; the socket timeout bounds the insert.
  BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(coll.get(), nullptr));
  // libmongoc refuses "." and "$" in member names by default; the server is the judge of
  // what a payload may hold. No client-side check at all: the decoder already made the
  // document valid UTF-8, and libbson's validation recurses once per level of nesting, which
  // overflows a connection thread's small stack on a payload a few hundred levels deep.
  BsonPtr opts = NewBson();
  BSON_APPEND_BOOL(opts.get(), "validate", false);
  bson_error_t error;
  if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), doc.get(), opts.get(), &error)) {
    metrics::DatabaseErrors("insert").Add();
    return ErrInternalError;
  }
  doc.reset();
  Reply reply;
  if (mongoc_bulk_operation_execute(bulk.get(), &reply.doc, &error) == 0) {
    metrics::DatabaseErrors("insert").Add();
    return ErrInternalError;
  }
  metrics::TasksPut().Add();
  return Error();
}

}  // namespace

Error Add(const InsertedTask& task) { return add(task, nullptr); }

Error Add(InsertedTask&& task) { return add(task, &task.Payload); }

TakeResult Take(std::string_view queue) {
  CollectionHandle coll = collection();
  if (coll.get() == nullptr) {
    metrics::DatabaseErrors("claim").Add();
    return {std::nullopt, ErrInternalError};
  }
  bson_error_t error;
  int wireVersion = Database.MaxWireVersion(coll.client(), &error);
  if (wireVersion < 0) {
    writeClientError(error);
    metrics::DatabaseErrors("claim").Add();
    return {std::nullopt, ErrInternalError};
  }
  TakeResult result = wireVersion >= kPipelineUpdateWireVersion ? claimOnServer(coll, queue)
                                                                : claimByCompareAndSet(coll, queue);
  if (!result.error) retryIndexWhenDue(coll.get());
  return result;
}

void CreateIndexes(std::chrono::seconds retryPeriod) {
  indexRetryPeriod.store(std::chrono::duration_cast<milliseconds>(retryPeriod).count());
  indexRetryAt.store(std::numeric_limits<int64_t>::max());
  // Name resolution has no bound of the client's own: the attempt runs on a thread of its
  // own, and the service starts after two seconds at the most. An attempt still running
  // then reports when it ends.
  struct Attempt {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
  };
  auto attempt = std::make_shared<Attempt>();
  std::thread([attempt, uri = Database.Uri(), database = Database.Name()] {
    bson_error_t error;
    const char* failed = createIndexesOnce(uri.get(), database, &error);
    std::lock_guard<std::mutex> lock(attempt->mu);
    if (failed != nullptr) reportIndexFailure(failed, error);
    attempt->finished = true;
    attempt->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(attempt->mu);
  attempt->done.wait_for(lock, std::chrono::seconds(2), [&] { return attempt->finished; });
}

Error Finish(std::string_view id) {
  if (!isHexId(id)) return ErrIncorrectFormat;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, std::string(id).c_str());
  BsonPtr filter = NewBson();
  BSON_APPEND_OID(filter.get(), "_id", &oid);
  CollectionHandle coll = collection();
  if (coll.get() == nullptr) {
    metrics::DatabaseErrors("delete").Add();
    return ErrInternalError;
  }
  // No maxTimeMS, as for the earlier claim's update: libmongoc would put it into the statement.
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_delete_one(coll.get(), filter.get(), nullptr, &reply, &error);
  int64_t deleted = 0;
  bson_iter_t it;
  if (ok && bson_iter_init_find(&it, &reply, "deletedCount")) readInteger(it, &deleted);
  bson_destroy(&reply);
  if (!ok) {
    metrics::DatabaseErrors("delete").Add();
    return ErrInternalError;
  }
  if (deleted > 0) metrics::TasksFinished().Add();
  return Error();
}

}  // namespace leaseq
