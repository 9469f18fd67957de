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

#include "app/storage/mongo/collections/dead_tasks.h"
#include "app/storage/mongo/collections/fields.h"
#include "app/utils/diag.h"
#include "app/utils/metrics.h"

namespace leaseq {
namespace {

using std::chrono::milliseconds;
using stored::AppendInstant;
using stored::AppendInteger;
using stored::Constant;
using stored::FreeAfterLease;
using stored::kLongestLease;
using stored::kPipelineUpdateWireVersion;
using stored::ReadInteger;
using stored::ToMillis;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

bool readInstant(const bson_iter_t& it, Instant* out) {
  if (bson_iter_type(&it) != BSON_TYPE_DATE_TIME) return false;
  *out = stored::FromMillis(bson_iter_date_time(&it));
  return true;
}

// The element types as MongoDB's $type names them, with an article.
const char* typeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "a double";
    case BSON_TYPE_UTF8:
      return "a string";
    case BSON_TYPE_DOCUMENT:
      return "an object";
    case BSON_TYPE_ARRAY:
      return "an array";
    case BSON_TYPE_BINARY:
      return "binData";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "an objectId";
    case BSON_TYPE_BOOL:
      return "a bool";
    case BSON_TYPE_DATE_TIME:
      return "a date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "a regex";
    case BSON_TYPE_DBPOINTER:
      return "a dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "a symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascriptWithScope";
    case BSON_TYPE_INT32:
      return "an int";
    case BSON_TYPE_TIMESTAMP:
      return "a timestamp";
    case BSON_TYPE_INT64:
      return "a long";
    case BSON_TYPE_DECIMAL128:
      return "a decimal";
    case BSON_TYPE_MINKEY:
      return "minKey";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    default:
      return "an unknown type";
  }
}

void writeClientError(const bson_error_t& error) {
  WriteDiagnostic(std::string("Error update") + error.message);
}

// What a claim won: the task as it stood before the claim; with `doc` also that document,
// for a task that must not be handed out: exhausted (`unreadable` empty), or unreadable.
struct Claimed {
  std::optional<Task> task;
  BsonPtr doc;
  std::string unreadable;  // why the document could not be read as a task
  Error error;
};

Claimed failedClaim() { return {std::nullopt, nullptr, {}, ErrInternalError}; }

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

// The parts of the claim that never change, built once. The lease predicate repeats the
// decision of IsFree at storage precision, so that a lease set by an earlier version (which
// leaves free_at behind) is respected, and saturates where IsFree does: no expression
// here can overflow or fail on any stored value. A document whose lease cannot be judged
// (a string where a number belongs, say) counts as free, and so does one whose
// available_from is not a datetime: the take that claims it finds it unreadable and sets
// it aside, instead of leaving it to fail or block its queue.
struct ServerClaim {
  BsonPtr parts;  // leaseBranches, leaseEnd, availableBranches
  bson_iter_t leaseBranches, leaseEnd, availableBranches;
  BsonPtr sort, update;
  FindAndModifyOptsPtr opts;  // sort and update; read-only, shared by every take
};

// The claim's options: the shared ones, or with a time limit its own.
FindAndModifyOptsPtr limitedClaimOpts(const ServerClaim& c, const CollectionHandle& coll) {
  const int64_t left = coll.ServerTimeLeftMs();
  if (left == 0) return nullptr;
  FindAndModifyOptsPtr opts(mongoc_find_and_modify_opts_new());
  mongoc_find_and_modify_opts_set_sort(opts.get(), c.sort.get());
  mongoc_find_and_modify_opts_set_update(opts.get(), c.update.get());
  mongoc_find_and_modify_opts_set_max_time_ms(opts.get(), static_cast<uint32_t>(left));
  return opts;
}

// An unreadable document is claimed for this long: the take that claimed it moves it to
// "dead_tasks" at once, and should that fail, the next try comes after the pause rather
// than on every take.
constexpr int64_t kSetAsideMs = 60'000;

const ServerClaim& serverClaim() {
  static const ServerClaim* claim = [] {
    auto* c = new ServerClaim();
    c->parts = Constant(R"({
        "leaseBranches": [{"case": <UNJUDGED>, "then": true},
                          {"case": {"$eq": [{"$ifNull": ["$taken_at", null]}, null]}, "then": true},
                          {"case": {"$gt": [<S>, <LONGEST>]}, "then": false},
                          {"case": {"$lt": [<S>, <-LONGEST>]}, "then": true}],
        "leaseEnd": {"$add": [{"$toLong": "$taken_at"}, {"$multiply": [<S>, 1000]}]},
        "availableBranches": [{"case": {"$eq": [{"$type": "$available_from"}, "missing"]},
                               "then": false},
                              {"case": {"$ne": [{"$type": "$available_from"}, "date"]},
                               "then": true}]})");
    bson_iter_init_find(&c->leaseBranches, c->parts.get(), "leaseBranches");
    bson_iter_init_find(&c->leaseEnd, c->parts.get(), "leaseEnd");
    bson_iter_init_find(&c->availableBranches, c->parts.get(), "availableBranches");

    // A pipeline ("0": its one stage): the lease starts at the server's $$NOW, and the task
    // is free again when it ends, but never before the claim. An unjudged document keeps
    // its taken_at and attempts, as it is to be kept.
    c->update = Constant(R"({"0": {"$set": {
        "free_at": {"$switch": {
            "branches": [{"case": <UNJUDGED>, "then": {"$add": ["$$NOW", )" +
                         std::to_string(kSetAsideMs) + R"(]}},
                         {"case": {"$gt": [<S>, <LONGEST>]}, "then": <MAX_FREE>},
                         {"case": {"$lt": [<S>, 0]}, "then": "$$NOW"}],
            "default": {"$add": ["$$NOW", {"$multiply": [<S>, 1000]}, 1]}}},
        "taken_at": {"$cond": [<UNJUDGED>, "$taken_at", "$$NOW"]},
        "attempts": {"$switch": {
            "branches": [{"case": <UNJUDGED>, "then": "$attempts"},
                         {"case": {"$gte": [<A>, {"$numberLong": "9223372036854775807"}]},
                          "then": <A>}],
            "default": {"$add": [<A>, 1]}}}}}})");
    c->sort = Constant(R"({"free_at": 1})");
    c->opts.reset(mongoc_find_and_modify_opts_new());
    mongoc_find_and_modify_opts_set_sort(c->opts.get(), c->sort.get());
    mongoc_find_and_modify_opts_set_update(c->opts.get(), c->update.get());
    return c;
  }();
  return *claim;
}

// {"$switch": {"branches": `branches`, "default": `fallback`}} as `key` of `parent`.
void appendSwitch(bson_t* parent, const char* key, const bson_iter_t& branches,
                  const bson_t& fallback) {
  bson_t sw;
  BSON_APPEND_DOCUMENT_BEGIN(parent, key, &sw);
  bson_t inner;
  BSON_APPEND_DOCUMENT_BEGIN(&sw, "$switch", &inner);
  bson_append_iter(&inner, "branches", -1, &branches);
  bson_iter_t def;
  bson_iter_init(&def, &fallback);
  if (bson_iter_next(&def)) bson_append_iter(&inner, "default", -1, &def);
  bson_append_document_end(&sw, &inner);
  bson_append_document_end(parent, &sw);
}

// The free tasks of `queue` at `nowMs`: free_at passed (or missing: an earlier version's
// document), available, and no lease running.
BsonPtr claimQuery(std::string_view queue, int64_t nowMs) {
  const ServerClaim& c = serverClaim();
  BsonPtr q = NewBson();
  bson_t* d = q.get();
  // A plain string value: never read as an operator, whatever the name holds.
  bson_append_utf8(d, "queue", -1, queue.data(), static_cast<int>(queue.size()));
  bson_t freeAt, notLater;
  BSON_APPEND_DOCUMENT_BEGIN(d, "free_at", &freeAt);
  BSON_APPEND_DOCUMENT_BEGIN(&freeAt, "$not", &notLater);
  BSON_APPEND_DATE_TIME(&notLater, "$gt", nowMs);
  bson_append_document_end(&freeAt, &notLater);
  bson_append_document_end(d, &freeAt);

  // available: a datetime not after now; missing: never; any other type: unreadable.
  bson_t availableDefault = BSON_INITIALIZER, cmp, cmpArgs;
  BSON_APPEND_DOCUMENT_BEGIN(&availableDefault, "0", &cmp);
  BSON_APPEND_ARRAY_BEGIN(&cmp, "$lte", &cmpArgs);
  BSON_APPEND_UTF8(&cmpArgs, "0", "$available_from");
  BSON_APPEND_DATE_TIME(&cmpArgs, "1", nowMs);
  bson_append_array_end(&cmp, &cmpArgs);
  bson_append_document_end(&availableDefault, &cmp);

  // lease over: the branches, else the lease's end strictly before now.
  bson_t leaseDefault = BSON_INITIALIZER, lt, ltArgs;
  BSON_APPEND_DOCUMENT_BEGIN(&leaseDefault, "0", &lt);
  BSON_APPEND_ARRAY_BEGIN(&lt, "$lt", &ltArgs);
  bson_append_iter(&ltArgs, "0", 1, &c.leaseEnd);
  BSON_APPEND_INT64(&ltArgs, "1", nowMs);
  bson_append_array_end(&lt, &ltArgs);
  bson_append_document_end(&leaseDefault, &lt);

  bson_t expr, both;
  BSON_APPEND_DOCUMENT_BEGIN(d, "$expr", &expr);
  BSON_APPEND_ARRAY_BEGIN(&expr, "$and", &both);
  appendSwitch(&both, "0", c.availableBranches, availableDefault);
  appendSwitch(&both, "1", c.leaseBranches, leaseDefault);
  bson_append_array_end(&expr, &both);
  bson_append_document_end(d, &expr);
  bson_destroy(&availableDefault);
  bson_destroy(&leaseDefault);
  return q;
}

Claimed claimOnServer(const CollectionHandle& coll, std::string_view queue) {
  const int64_t nowMs = ToMillis(std::chrono::system_clock::now());
  BsonPtr query = claimQuery(queue, nowMs);
  FindAndModifyOptsPtr limited = limitedClaimOpts(serverClaim(), coll);
  Reply reply;
  bson_error_t error;
  // Repeating a claim whose answer was lost costs at most that task's lease.
  const bool ok = coll.Retrying(&error, [&](bson_error_t* e) {
    return mongoc_collection_find_and_modify_with_opts(
        coll.get(), query.get(), limited ? limited.get() : serverClaim().opts.get(), reply.Again(),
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
  if (c.task) WriteDiagnostic(HexId(c.task->Id) + "\n1");
  return c;
}

// ---- The earlier claim, for servers before 4.2: a find, then a guarded update.

struct Candidate {
  std::optional<Task> task;
  const bson_t* doc = nullptr;  // as read; valid until the cursor moves on
  std::string unreadable;       // set (and no task) for a document that cannot be read
  Error error;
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
  BSON_APPEND_DATE_TIME(&set, "free_at", FreeAfterLease(ToMillis(now), task.SecondsToExecute));
  AppendInstant(&set, "taken_at", now);
  AppendInteger(&set, "attempts", stored::NextAttempts(task.Attempts));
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
    outcome(std::string("Error update") + error.message);
    metrics::DatabaseErrors("update").Add();
    return Claim::kFailed;
  }
  int64_t modified = 0;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply.doc, "modifiedCount")) ReadInteger(it, &modified);
  outcome(std::to_string(modified));
  if (modified == 0) metrics::Claims(metrics::ClaimOutcome::kLost).Add();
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

Claimed claimByCompareAndSet(const CollectionHandle& coll, std::string_view queue) {
  // A database that stays slower than the lease gets no endless loop: then nothing is free.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const Instant now = std::chrono::system_clock::now();
    BsonPtr filter = NewBson();
    bson_append_utf8(filter.get(), "queue", -1, queue.data(), static_cast<int>(queue.size()));
    bson_t range;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "available_from", &range);
    BSON_APPEND_DATE_TIME(&range, "$lte", ToMillis(now));
    bson_append_document_end(filter.get(), &range);

    BsonPtr opts = NewBson();
    coll.LimitServerTime(opts.get());
    CursorPtr cursor(
        mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
    for (bool stale = false; !stale;) {
      Candidate found = findTask(cursor.get(), now);
      if (found.error) return failedClaim();
      if (!found.doc) return {};
      if (!found.task) {
        // Set aside unclaimed: no claim of it can be computed here.
        return {std::nullopt, BsonCopy(found.doc), std::move(found.unreadable), Error()};
      }
      switch (claim(coll, *found.doc, *found.task, now)) {
        case Claim::kWon:
          if (!endedOnTheWay(*found.task, now)) return judge(*found.doc);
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

// ---- The indexes.

struct IndexDef {
  const char* collection;
  const char* name;
  const char* first;
  const char* second;
};
constexpr IndexDef kIndexes[] = {
    {"tasks", "queue_1_free_at_1", "queue", "free_at"},
    {"dead_tasks", "queue_1__id_1", "queue", "_id"},
    // For the counts of a queue: available_from never changes, so claims never touch it.
    {"tasks", "queue_1_available_from_1", "queue", "available_from"},
};
constexpr uint32_t kAllIndexes = (1u << std::size(kIndexes)) - 1;

std::atomic<uint32_t> indexesMissing{0};                                 // one bit each
std::atomic<int64_t> indexRetryAt{std::numeric_limits<int64_t>::max()};  // steady ms; max: none
std::atomic<int64_t> indexRetryPeriod{0};                                // ms

int64_t steadyMillis() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool createIndex(mongoc_client_t* client, const std::string& database, const IndexDef& def,
                 bson_error_t* error) {
  CollectionPtr coll(mongoc_client_get_collection(client, database.c_str(), def.collection));
  BsonPtr cmd = NewBson();
  bson_t indexes, index, key;
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", def.collection);
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
  BSON_APPEND_INT32(&key, def.first, 1);
  BSON_APPEND_INT32(&key, def.second, 1);
  bson_append_document_end(&index, &key);
  BSON_APPEND_UTF8(&index, "name", def.name);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);
  Reply reply;
  return mongoc_collection_write_command_with_opts(coll.get(), cmd.get(), nullptr, &reply.doc,
                                                   error);
}

void reportIndexFailure(const IndexDef& def, const bson_error_t& error) {
  std::string reason = error.message;
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  WriteDiagnostic(std::string("index ") + def.name + " not created, serving without it: " + reason +
                  "\n");
}

struct Made {
  uint32_t missing = 0;  // bits of kIndexes
  size_t failed = 0;     // the index that failed first, when any is missing
  bson_error_t error{};
};

// The indexes of `wanted` (bits of kIndexes). The first failure ends the attempt: what
// refused one index refuses the next alike, and one line says it.
Made createIndexes(mongoc_client_t* client, const std::string& database, uint32_t wanted) {
  Made made;
  for (size_t i = 0; i < std::size(kIndexes); ++i) {
    if ((wanted & (1u << i)) == 0) continue;
    if (createIndex(client, database, kIndexes[i], &made.error)) {
      wanted &= ~(1u << i);
      continue;
    }
    made.missing = wanted;
    made.failed = i;
    break;
  }
  return made;
}

// Through a client of its own that gives up soon: refused connections fail at once, a
// silent host after two seconds.
void createIndexesOnce(mongoc_uri_t* uri, const std::string& database) {
  Made made{kAllIndexes, 0, {}};
  if (uri == nullptr) {
    bson_set_error(&made.error, MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_NOT_READY, "no client");
  } else {
    constexpr int32_t kConnectMs = 2000;
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectMs);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kConnectMs);
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_SERVERSELECTIONTRYONCE, true);
    ClientPtr client(mongoc_client_new_from_uri_with_error(uri, &made.error));
    if (client) {
      mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
      made = createIndexes(client.get(), database, kAllIndexes);
    }
  }
  // Reported once the client is gone, so that the line's strings take the memory where its
  // copy of the connection string was, rather than leave that copy in a freed block.
  if (made.missing != 0) reportIndexFailure(kIndexes[made.failed], made.error);
  indexesMissing.store(made.missing);
  if (made.missing != 0) indexRetryAt.store(steadyMillis() + indexRetryPeriod.load());
}

// After a take that reached the server: one quiet attempt when one is due.
void retryIndexWhenDue(mongoc_client_t* client) {
  int64_t due = indexRetryAt.load(std::memory_order_relaxed);
  if (due == std::numeric_limits<int64_t>::max()) return;
  int64_t now = steadyMillis();
  if (now < due || !indexRetryAt.compare_exchange_strong(due, now + indexRetryPeriod.load())) {
    return;  // not yet, or another take has it
  }
  const uint32_t missing = createIndexes(client, Database.Name(), indexesMissing.load()).missing;
  indexesMissing.store(missing);
  if (missing == 0) indexRetryAt.store(std::numeric_limits<int64_t>::max());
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
  ok = ok && AppendInstant(d, "put_at", task.PutAt) &&
       AppendInstant(d, "available_from", task.AvailableFrom) &&
       AppendInteger(d, "seconds_to_execute", task.SecondsToExecute) &&
       (!task.MaxAttempts || AppendInteger(d, "max_attempts", *task.MaxAttempts)) &&
       BSON_APPEND_DATE_TIME(
           d, "free_at", stored::FreeAtPut(ToMillis(task.AvailableFrom), ToMillis(task.PutAt))) &&
       AppendInstant(d, "taken_at", task.TakenAt) && AppendInteger(d, "attempts", task.Attempts);
  if (!ok) return nullptr;
  return doc;
}

std::optional<Task> DecodeTask(const bson_t& doc, std::string* why) {
  Task task;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) {
    if (why != nullptr) *why = "the document is corrupt";
    return std::nullopt;
  }
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    bson_type_t type = bson_iter_type(&it);
    const char* wanted = nullptr;  // set when the element cannot be read
    if (key == "_id") {
      if (type == BSON_TYPE_OID) {
        bson_oid_copy(bson_iter_oid(&it), &task.Id);
      } else {
        wanted = "an ObjectId";
      }
    } else if (key == "queue") {
      if (type == BSON_TYPE_UTF8) {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        task.Queue.assign(s, len);
      } else {
        wanted = "a string";
      }
    } else if (key == "payload") {
      task.Payload.reset();
      if (type == BSON_TYPE_DOCUMENT) {
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&it, &len, &data);
        task.Payload = BsonFromData(data, len);
        if (!task.Payload) wanted = "a sound document";
      } else if (type != BSON_TYPE_NULL) {
        wanted = "a document or null";
      }
    } else if (key == "put_at") {
      if (!readInstant(it, &task.PutAt)) wanted = "a datetime";
    } else if (key == "available_from") {
      if (!readInstant(it, &task.AvailableFrom)) wanted = "a datetime";
    } else if (key == "seconds_to_execute") {
      if (!ReadInteger(it, &task.SecondsToExecute)) wanted = "an integer";
    } else if (key == "max_attempts") {
      int64_t n = 0;
      if (type == BSON_TYPE_NULL) {
        task.MaxAttempts.reset();
      } else if (ReadInteger(it, &n)) {
        task.MaxAttempts = n;
      } else {
        wanted = "an integer or null";
      }
    } else if (key == "taken_at") {
      Instant t;
      if (type == BSON_TYPE_NULL) {
        task.TakenAt.reset();
      } else if (readInstant(it, &t)) {
        task.TakenAt = t;
      } else {
        wanted = "a datetime or null";
      }
    } else if (key == "attempts") {
      if (!ReadInteger(it, &task.Attempts)) wanted = "an integer";
    }
    if (wanted != nullptr) {
      if (why != nullptr) {
        *why = std::string(key) + " holds " + typeName(type) + " where " + wanted + " belongs";
      }
      return std::nullopt;
    }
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
    metrics::DatabaseErrors("claim").Add();
    return {std::nullopt, ErrInternalError};
  }
  for (;;) {
    Claimed c = wireVersion >= kPipelineUpdateWireVersion ? claimOnServer(coll, queue)
                                                          : claimByCompareAndSet(coll, queue);
    if (c.error) {
      metrics::Claims(metrics::ClaimOutcome::kFailed).Add();
      return {std::nullopt, c.error};
    }
    if (!c.task && c.doc) {
      // Unreadable: kept aside as it was stored, so that it neither blocks its queue nor
      // comes back; this take still fails, as it found nothing it could hand out.
      metrics::Claims(metrics::ClaimOutcome::kFailed).Add();
      const Death death{Death::kUnreadable, c.unreadable};
      const MoveResult moved = MoveToDead(coll, *c.doc, death);
      if (moved.moved) metrics::TasksDeadLettered().Add();
      return {std::nullopt, ErrInternalError};
    }
    if (c.task && c.doc && !Exhausted(*c.task)) {
      // Redriven, and the redrive may not have removed the dead copy: it goes before the
      // task is handed out, so that a finished task can never be redriven again.
      if (Error e = RemoveDeadCopy(coll, *c.doc); e) {
        metrics::DatabaseErrors("claim").Add();
        metrics::Claims(metrics::ClaimOutcome::kFailed).Add();
        return {std::nullopt, e};
      }
      c.doc.reset();
    }
    if (!c.doc) {
      if (c.task) metrics::Claims(metrics::ClaimOutcome::kWon).Add();
      retryIndexWhenDue(coll.client());
      return {std::move(c.task), Error()};
    }
    // Exhausted: kept aside instead, and the take goes on to the next free task. Every
    // round takes an exhausted task out of the queue (or finds another take did).
    const MoveResult moved = MoveToDead(coll, *c.doc, Death{Death::kMaxAttempts, {}});
    if (moved.error) return {std::nullopt, moved.error};
    if (moved.moved) metrics::TasksDeadLettered().Add();
  }
}

void CreateIndexes(std::chrono::seconds retryPeriod) {
  indexRetryPeriod.store(std::chrono::duration_cast<milliseconds>(retryPeriod).count());
  indexRetryAt.store(std::numeric_limits<int64_t>::max());
  indexesMissing.store(0);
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
    createIndexesOnce(uri.get(), database);
    std::lock_guard<std::mutex> lock(attempt->mu);
    attempt->finished = true;
    attempt->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(attempt->mu);
  attempt->done.wait_for(lock, std::chrono::seconds(2), [&] { return attempt->finished; });
}

Error Finish(std::string_view id) {
  std::optional<bson_oid_t> oid = stored::ParseId(id);
  if (!oid) return ErrIncorrectFormat;
  CollectionHandle coll = collection();
  auto failed = [] {
    metrics::DatabaseErrors("delete").Add();
    return ErrInternalError;
  };
  if (coll.get() == nullptr) return failed();
  // A redriven task that was never taken may still have its dead copy: that goes first
  // (below), or a later redrive would bring the finished task back.
  BsonPtr filter = NewBson();
  BSON_APPEND_OID(filter.get(), "_id", &*oid);
  int64_t deleted = 0;
  {
    bson_t absent;
    BsonPtr f = BsonCopy(filter.get());
    BSON_APPEND_DOCUMENT_BEGIN(f.get(), kRedrivePending, &absent);
    BSON_APPEND_BOOL(&absent, "$exists", false);
    bson_append_document_end(f.get(), &absent);
    // No maxTimeMS, as for the earlier claim's update: libmongoc would put it into the
    // statement.
    deleted = stored::DeleteOne(coll.get(), *f, coll);
  }
  if (deleted < 0) return failed();
  if (deleted == 0) {
    stored::Found marked = stored::FindOne(coll.get(), *filter, coll);
    if (marked.failed) return failed();
    if (marked.doc) {
      if (RemoveDeadCopy(coll, *marked.doc)) return failed();
      BsonPtr life = BsonCopy(filter.get());
      stored::AppendAsRead(life.get(), *marked.doc, "available_from");
      deleted = stored::DeleteOne(coll.get(), *life, coll);
      if (deleted < 0) return failed();
    }
  }
  if (deleted > 0) metrics::TasksFinished().Add();
  return Error();
}

}  // namespace leaseq
