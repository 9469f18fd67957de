#include "app/storage/mongo/collections/tasks.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <limits>
#include <string>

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

std::optional<Instant> fromMillis(int64_t ms) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNanosPerMilli;
  if (ms > kLimit || ms < -kLimit) return std::nullopt;
  return Instant(nanoseconds(ms * kNanosPerMilli));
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
  std::optional<Instant> t = fromMillis(bson_iter_date_time(&it));
  if (!t) return false;
  *out = *t;
  return true;
}

bool isHexId(std::string_view id) {
  return id.size() == 24 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The next task of the stream that is free at `now`. Reading stops at the first free
// one, so a take never holds more than the cursor's current batch.
TakeResult findTask(mongoc_cursor_t* cursor, Instant now) {
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    std::optional<Task> task = DecodeTask(*doc);
    if (!task) return {std::nullopt, ErrInternalError};
    if (IsFree(*task, now)) return {std::move(task), Error()};
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) {
    metrics::DatabaseErrors("find").Add();
    return {std::nullopt, ErrInternalError};
  }
  return {};
}

enum class Claim { kWon, kLost, kFailed };

// Sets taken_at and attempts, but only while the document still holds the values
// `task` was read with: of two takes that read the same lease, one claim matches.
Claim claim(mongoc_collection_t* coll, const Task& task, Instant now) {
  WriteDiagnostic(HexId(task.Id) + "\n");

  BsonPtr filter = NewBson();
  BSON_APPEND_OID(filter.get(), "_id", &task.Id);
  appendInstant(filter.get(), "taken_at", task.TakenAt);
  appendInteger(filter.get(), "attempts", task.Attempts);

  // Saturates instead of wrapping for a document written with the largest count.
  int64_t attempts =
      task.Attempts == std::numeric_limits<int64_t>::max() ? task.Attempts : task.Attempts + 1;
  BsonPtr update = NewBson();
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  appendInstant(&set, "taken_at", now);
  appendInteger(&set, "attempts", attempts);
  bson_append_document_end(update.get(), &set);

  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_collection_update_one(coll, filter.get(), update.get(), nullptr, &reply, &error);
  int64_t modified = 0;
  bson_iter_t it;
  if (ok && bson_iter_init_find(&it, &reply, "modifiedCount")) readInteger(it, &modified);
  bson_destroy(&reply);
  if (!ok) {
    WriteDiagnostic(std::string("Error update") + error.message);
    metrics::Claims(metrics::ClaimOutcome::kFailed).Add();
    metrics::DatabaseErrors("update").Add();
    return Claim::kFailed;
  }
  WriteDiagnostic(std::to_string(modified));
  const Claim outcome = modified > 0 ? Claim::kWon : Claim::kLost;
  metrics::Claims(outcome == Claim::kWon ? metrics::ClaimOutcome::kWon
                                         : metrics::ClaimOutcome::kLost)
      .Add();
  return outcome;
}

}  // namespace

CollectionHandle collection() { return Database.Collection("tasks"); }

BsonPtr EncodeTask(const InsertedTask& task, const bson_oid_t& id) {
  BsonPtr doc = NewBson();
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
       appendInstant(d, "taken_at", task.TakenAt) && appendInteger(d, "attempts", task.Attempts);
  if (!ok) return nullptr;
  return doc;
}

std::optional<Task> DecodeTask(const bson_t& doc) {
  Task task;
  bool haveId = false, haveQueue = false, havePutAt = false, haveAvailable = false;
  bool haveSeconds = false, haveAttempts = false;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return std::nullopt;
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    bson_type_t type = bson_iter_type(&it);
    bool ok = true;
    if (key == "_id") {
      ok = haveId = type == BSON_TYPE_OID;
      if (ok) bson_oid_copy(bson_iter_oid(&it), &task.Id);
    } else if (key == "queue") {
      ok = haveQueue = type == BSON_TYPE_UTF8;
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
      ok = havePutAt = readInstant(it, &task.PutAt);
    } else if (key == "available_from") {
      ok = haveAvailable = readInstant(it, &task.AvailableFrom);
    } else if (key == "seconds_to_execute") {
      ok = haveSeconds = readInteger(it, &task.SecondsToExecute);
    } else if (key == "taken_at") {
      if (type == BSON_TYPE_NULL) {
        task.TakenAt.reset();
      } else {
        Instant t;
        ok = readInstant(it, &t);
        task.TakenAt = t;
      }
    } else if (key == "attempts") {
      ok = haveAttempts = readInteger(it, &task.Attempts);
    }
    if (!ok) return std::nullopt;
  }
  // A claim must be able to match what it read, so every counted element must be there.
  if (!(haveId && haveQueue && havePutAt && haveAvailable && haveSeconds && haveAttempts)) {
    return std::nullopt;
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

Error Add(const InsertedTask& task) {
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  BsonPtr doc = EncodeTask(task, id);
  if (!doc) return ErrInternalError;
  // libmongoc refuses "." and "$" in member names by default; the server is the judge of
  // what a payload may hold. No client-side check at all: the decoder already made the
  // document valid UTF-8, and libbson's validation recurses once per level of nesting, which
  // overflows a connection thread's small stack on a payload a few hundred levels deep.
  BsonPtr opts = NewBson();
  BSON_APPEND_BOOL(opts.get(), "validate", false);
  CollectionHandle coll = collection();
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll.get(), doc.get(), opts.get(), nullptr, &error)) {
    metrics::DatabaseErrors("insert").Add();
    return ErrInternalError;
  }
  metrics::TasksPut().Add();
  return Error();
}

TakeResult Take(std::string_view queue) {
  const Instant now = std::chrono::system_clock::now();

  BsonPtr filter = NewBson();
  // A plain string value: never read as an operator, whatever the name holds.
  bson_append_utf8(filter.get(), "queue", -1, queue.data(), static_cast<int>(queue.size()));
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "available_from", &range);
  BSON_APPEND_DATE_TIME(&range, "$lte", toMillis(now));
  bson_append_document_end(filter.get(), &range);

  CollectionHandle coll = collection();
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr));
  for (;;) {
    TakeResult found = findTask(cursor.get(), now);
    if (found.error || !found.task) return found;
    switch (claim(coll.get(), *found.task, now)) {
      case Claim::kWon:
        return found;
      case Claim::kFailed:
        return {std::nullopt, ErrInternalError};
      case Claim::kLost:
        break;
    }
  }
}

Error Finish(std::string_view id) {
  if (!isHexId(id)) return ErrIncorrectFormat;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, std::string(id).c_str());
  BsonPtr filter = NewBson();
  BSON_APPEND_OID(filter.get(), "_id", &oid);
  CollectionHandle coll = collection();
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
