#include "app/storage/mongo/collections/tasks.h"

#include <mongoc/mongoc.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/batching.h"
#include "app/storage/mongo/collections/dead_tasks.h"
#include "app/storage/mongo/collections/fields.h"
#include "app/storage/mongo/collections/indexes.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "app/storage/store.h"
#include "app/utils/metrics.h"

namespace leaseq {
namespace {

using stored::AppendInstant;
using stored::AppendInteger;
using stored::ReadInteger;
using stored::ToMillis;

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

bool appendRetry(bson_t* d, const Retry& retry) {
  bson_t doc;
  return BSON_APPEND_DOCUMENT_BEGIN(d, "retry", &doc) &&
         AppendInteger(&doc, "backoff_seconds", retry.BackoffSeconds) &&
         AppendInteger(&doc, "max_backoff_seconds", retry.MaxBackoffSeconds) &&
         BSON_APPEND_DOUBLE(&doc, "factor", retry.Factor) && bson_append_document_end(d, &doc);
}

}  // namespace

BsonPtr EncodeTask(const InsertedTask& task, const bson_oid_t& id) {
  // Sized for the whole document at once: a large payload is copied in once, not again
  // at each doubling of the buffer.
  constexpr size_t kFields = 256;
  BsonPtr doc(bson_sized_new(task.Queue.size() + (task.Key ? task.Key->size() : 0) +
                             (task.Payload ? task.Payload->len : 0) + kFields));
  bson_t* d = doc.get();
  bool ok = BSON_APPEND_OID(d, "_id", &id) && stored::AppendQueue(d, task.Queue);
  if (ok) {
    ok = task.Payload ? BSON_APPEND_DOCUMENT(d, "payload", task.Payload.get())
                      : BSON_APPEND_NULL(d, "payload");
  }
  ok = ok && AppendInstant(d, "put_at", task.PutAt) &&
       AppendInstant(d, "available_from", task.AvailableFrom) &&
       AppendInteger(d, "seconds_to_execute", task.SecondsToExecute) &&
       (!task.MaxAttempts || AppendInteger(d, "max_attempts", *task.MaxAttempts)) &&
       (!task.Key ||
        bson_append_utf8(d, "key", 3, task.Key->data(), static_cast<int>(task.Key->size()))) &&
       (!task.Key || task.KeyTtlSeconds <= 0 ||
        AppendInteger(d, "key_ttl_seconds", task.KeyTtlSeconds)) &&
       (task.Priority == 0 || AppendInteger(d, "priority", task.Priority)) &&
       (task.Traceparent.empty() || bson_append_utf8(d, "traceparent", -1, task.Traceparent.data(),
                                                     static_cast<int>(task.Traceparent.size()))) &&
       (!task.RetryPolicy || appendRetry(d, *task.RetryPolicy)) &&
       BSON_APPEND_DATE_TIME(
           d, "free_at", lease::FreeAtPut(ToMillis(task.AvailableFrom), ToMillis(task.PutAt))) &&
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
        task.Queue = stored::Utf8Of(it);
      } else {
        wanted = "a string";
      }
    } else if (key == "payload") {
      if (!stored::ReadPayload(it, &task.Payload)) {
        wanted = type == BSON_TYPE_DOCUMENT ? "a sound document" : "a document or null";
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
    } else if (key == "priority") {
      if (type != BSON_TYPE_NULL && !ReadInteger(it, &task.Priority)) wanted = "an integer or null";
    } else if (key == "traceparent") {
      // Only carried along: another type is no reason to keep the task from its worker.
      if (type == BSON_TYPE_UTF8) task.Traceparent = stored::Utf8Of(it);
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
  return lease::LeaseOver(task.TakenAt->time_since_epoch().count(), task.SecondsToExecute,
                          now.time_since_epoch().count());
}

namespace {

Status failedInsert() {
  metrics::DatabaseErrors("insert").Add();
  return ErrInternalError;
}

// Inserts `doc`, dropping it once the command holds its copy: a large put holds one copy
// while it waits for the database. Through a bulk write: unlike insert_one, it copies the
// document into the command when it is added.
Status insertAlone(const DatabaseHandle& db, BsonPtr doc) {
  CollectionHandle coll = db.Collection(kTasks);
  if (coll.get() == nullptr) return failedInsert();
  // No write concern of its own. No maxTimeMS: libmongoc refuses it on bulk writes; the
  // socket timeout bounds the insert.
  BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(coll.get(), nullptr));
  bson_error_t error;
  if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), doc.get(), &stored::Unvalidated(),
                                              &error)) {
    return failedInsert();
  }
  doc.reset();
  Reply reply;
  if (mongoc_bulk_operation_execute(bulk.get(), &reply.doc, &error) == 0) return failedInsert();
  metrics::TasksPut().Add();
  return Status();
}

// A document the server refused alone, and whether for a key that a task holds.
struct Refusal {
  size_t index;
  bool key_held;
};

// The documents that the server refused one by one, when that is the whole failure of an
// unordered insert of `n`: every other document was stored. None otherwise.
std::optional<std::vector<Refusal>> refusedAlone(const bson_t& reply, size_t n) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, "writeConcernErrors")) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    if (BSON_ITER_HOLDS_ARRAY(&it)) bson_iter_array(&it, &len, &data);
    if (len > 5) return std::nullopt;  // a non-empty array: nothing is known to be durable
  }
  int64_t inserted = -1;
  if (bson_iter_init_find(&it, &reply, "nInserted")) stored::ReadInteger(it, &inserted);
  bson_iter_t errors, e;
  if (!bson_iter_init_find(&errors, &reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&errors) ||
      !bson_iter_recurse(&errors, &e)) {
    return std::nullopt;
  }
  std::vector<Refusal> refused;
  while (bson_iter_next(&e)) {
    bson_iter_t field;
    int64_t i = -1, code = 0;
    std::string_view message;
    if (!BSON_ITER_HOLDS_DOCUMENT(&e) || !bson_iter_recurse(&e, &field)) return std::nullopt;
    while (bson_iter_next(&field)) {
      std::string_view key = bson_iter_key(&field);
      if (key == "index") {
        stored::ReadInteger(field, &i);
      } else if (key == "code") {
        stored::ReadInteger(field, &code);
      } else if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&field)) {
        message = stored::Utf8Of(field);
      }
    }
    if (i < 0 || static_cast<size_t>(i) >= n) return std::nullopt;
    refused.push_back(
        {static_cast<size_t>(i), code == stored::kDuplicateKey && stored::NamesKeyIndex(message)});
  }
  if (refused.empty() || inserted < 0 || static_cast<size_t>(inserted) + refused.size() != n) {
    return std::nullopt;
  }
  return refused;
}

// The queue and key a task document carries (views it); none without a key.
struct QueueKey {
  std::string_view queue, key;
};
std::optional<QueueKey> keyOf(const bson_t& doc) {
  std::optional<std::string_view> queue, key;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return std::nullopt;
  while (bson_iter_next(&it) && !(queue && key)) {
    std::string_view name = bson_iter_key(&it);
    if ((name == "queue" || name == "key") && BSON_ITER_HOLDS_UTF8(&it)) {
      (name == "queue" ? queue : key) = stored::Utf8Of(it);
    }
  }
  if (!queue || !key) return std::nullopt;
  return QueueKey{*queue, *key};
}

// {queue: ..., key: ...}: the _id of a reservation, and the filter of the key's holder.
void appendQueueKey(bson_t* doc, const QueueKey& k) {
  stored::AppendQueue(doc, k.queue);
  bson_append_utf8(doc, "key", 3, k.key.data(), static_cast<int>(k.key.size()));
}

constexpr int kKeyRounds = 8;

// Inserts `docs` with one unordered bulk write and sets results[i] for each: a document the
// server refuses fails alone; any other failure fails them all (and, as for a single put,
// does not prove that none was stored). A key the unique index refuses answers with its
// holder's id: a task, or an unexpired reservation; an expired one is deleted and the put
// goes round again, as does one whose holder was finished meanwhile.
void insertAll(const DatabaseHandle& db, const std::vector<DocumentRef>& docs,
               std::vector<AddResult>& results) {
  auto fail = [&](size_t i) { results[i].error = failedInsert(); };
  auto fail_all = [&] {
    for (size_t i = 0; i < results.size(); ++i) fail(i);
  };
  CollectionHandle coll = db.Collection(kTasks);
  if (coll.get() == nullptr) return fail_all();
  for (size_t i = 0; i < docs.size(); ++i) {
    if (std::optional<bson_oid_t> id = stored::OidOf(*docs[i].doc)) results[i].id = *id;
  }
  std::vector<size_t> send(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) send[i] = i;
  for (int round = 0; round < kKeyRounds && !send.empty(); ++round) {
    static const BsonPtr kUnordered = stored::Constant(R"({"ordered": false})");
    BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(coll.get(), kUnordered.get()));
    bson_error_t error;
    for (size_t i : send) {
      if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), docs[i].doc, &stored::Unvalidated(),
                                                  &error)) {
        for (size_t j : send) fail(j);
        return;
      }
    }
    std::vector<bool> refused(docs.size(), false);
    std::vector<size_t> held;
    Reply reply;
    if (mongoc_bulk_operation_execute(bulk.get(), &reply.doc, &error) == 0) {
      const std::optional<std::vector<Refusal>> alone = refusedAlone(reply.doc, send.size());
      if (!alone) {
        for (size_t j : send) fail(j);
        return;
      }
      for (const Refusal& r : *alone) {
        refused[send[r.index]] = true;
        if (r.key_held) {
          held.push_back(send[r.index]);
        } else {
          fail(send[r.index]);
        }
      }
    }
    for (size_t i : send) {
      if (!refused[i]) metrics::TasksPut().Add();
    }
    // The holders of the keys refused: a task of another put or of this batch, or a
    // finished task's reservation.
    send.clear();
    const int64_t now = stored::ToMillis(coll.database().Now());
    for (size_t i : held) {
      BsonPtr filter = NewBson();
      appendQueueKey(filter.get(), *keyOf(*docs[i].doc));
      const stored::FoundDocument holder = stored::FindOne(coll.get(), *filter, coll);
      std::optional<bson_oid_t> id;
      if (holder.doc) id = stored::OidOf(*holder.doc);
      if (holder.failed) {
        fail(i);
        continue;
      }
      if (id && holder.doc && IsReservation(*holder.doc)) {
        const std::optional<int64_t> until = stored::DateOf(*holder.doc, kReservedUntil);
        if (until && *until > now) {
          results[i] = {Status(), *id, false};
          continue;
        }
        // Expired, whether or not the TTL monitor has come by: free. Only the reservation
        // as read goes; another put may have taken its place already.
        BsonPtr expired = stored::IdOf(*holder.doc);
        stored::AppendAsRead(expired.get(), *holder.doc, kReservedUntil);
        if (stored::DeleteOne(coll.get(), *expired, coll) < 0) {
          fail(i);
          continue;
        }
        send.push_back(i);
      } else if (id) {
        results[i] = {Status(), *id, false};
      } else {
        send.push_back(i);  // finished meanwhile: round again
      }
    }
  }
  for (size_t i : send) fail(i);
}

}  // namespace

namespace {

BsonPtr encodeNew(const InsertedTask& task) {
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  return EncodeTask(task, id);
}

AddResult failedResult() { return {ErrInternalError, {}, true}; }

// A put by itself, outside the batching: a large document, held only for its own insert
// (a keyed one still goes through the checks), or one that could not join a batch.
AddResult addAlone(const DatabaseHandle& db, BsonPtr doc) {
  try {
    if (!keyOf(*doc)) {
      AddResult r;
      if (std::optional<bson_oid_t> id = stored::OidOf(*doc)) r.id = *id;
      r.error = insertAlone(db, std::move(doc));
      return r;
    }
    std::vector<AddResult> one(1);
    insertAll(db, {DocumentRef{doc.get()}}, one);
    return one[0];
  } catch (const std::bad_alloc&) {
    return failedResult();
  }
}

AddResult addDocument(const DatabaseHandle& db, Batching& batching, BsonPtr doc) {
  if (!doc) return failedResult();
  if (doc->len > Batching::kMaxBatchedDocument) return addAlone(db, std::move(doc));
  try {
    return batching.puts.Submit("", DocumentRef{doc.get()}, [&](const auto& batch) {
      decltype(batching.puts)::RunAll(
          batch, [&](const auto& docs, auto& results) { insertAll(db, docs, results); },
          failedResult());
    });
  } catch (const std::bad_alloc&) {
    return addAlone(db, std::move(doc));
  }
}

}  // namespace

Status Store::Insert(const InsertedTask& task) {
  return addDocument(*db_, *batching_, encodeNew(task)).error;
}

Status Store::Insert(InsertedTask&& task) { return InsertOrFind(std::move(task)).error; }

AddResult Store::InsertOrFind(InsertedTask&& task) {
  if (task.Key && !indexes_->KeysIndexed()) {
    metrics::DatabaseErrors("insert").Add();
    return failedResult();
  }
  BsonPtr doc = encodeNew(task);
  task.Payload.reset();  // the document holds it now
  return addDocument(*db_, *batching_, std::move(doc));
}

std::vector<Status> Store::InsertMany(std::vector<InsertedTask>&& tasks) {
  std::vector<AddResult> results = InsertOrFindMany(std::move(tasks));
  std::vector<Status> errors;
  try {
    errors.reserve(results.size());
    for (const AddResult& r : results) errors.push_back(r.error);
  } catch (const std::bad_alloc&) {
    return {};
  }
  return errors;
}

std::vector<AddResult> Store::InsertOrFindMany(std::vector<InsertedTask>&& tasks) {
  try {
    std::vector<AddResult> results(tasks.size());
    std::vector<BsonPtr> docs;
    std::vector<DocumentRef> sent;
    std::vector<size_t> at;  // the task of each document sent
    docs.reserve(tasks.size());
    const bool keys_indexed = indexes_->KeysIndexed();
    for (size_t i = 0; i < tasks.size(); ++i) {
      docs.push_back(tasks[i].Key && !keys_indexed ? nullptr : encodeNew(tasks[i]));
      tasks[i].Payload.reset();
      if (!docs.back()) {
        results[i] = failedResult();
        continue;
      }
      sent.push_back({docs.back().get()});
      at.push_back(i);
    }
    std::vector<AddResult> outcomes(sent.size());
    if (!sent.empty()) insertAll(*db_, sent, outcomes);
    for (size_t k = 0; k < at.size(); ++k) results[at[k]] = outcomes[k];
    return results;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

namespace {

Status failedDelete() {
  metrics::DatabaseErrors("delete").Add();
  return ErrInternalError;
}

// Finishes the task `doc` (as read) that the delete of many left because a redrive marked
// it or its key stays reserved: the dead copy goes first, or a later redrive would bring the
// finished task back. `guard` is its life as read. The count finished, -1 on failure.
int64_t finishLeft(const CollectionHandle& coll, const bson_t& doc, BsonPtr guard) {
  if (IsReservation(doc)) return 0;  // finished before
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, kRedrivePending) && !RemoveDeadCopy(coll, doc).ok()) {
    return -1;
  }
  if (!guard) return -1;
  return FinishTask(coll, doc, *guard);
}

// Deletes the tasks `ids` with one delete of all that carry no redrive mark, then finishes
// the marked ones one by one; errors[i] for each that failed.
void deleteAll(const DatabaseHandle& db, const std::vector<bson_oid_t>& ids,
               const QueueScope& scope, std::vector<Status>& errors) {
  auto fail_all = [&] {
    for (Status& e : errors) e = failedDelete();
  };
  CollectionHandle coll = db.Collection(kTasks);
  if (coll.get() == nullptr) return fail_all();
  BsonPtr filter = NewBson();
  stored::AppendIdIn(filter.get(), ids);
  // The marked ones found below too: a task outside the scope is left as if it were not.
  stored::AppendScope(filter.get(), scope);
  BsonPtr unmarked = BsonCopy(filter.get());
  for (const char* field : {kRedrivePending, kKeyTtlSeconds})
    stored::AppendAbsent(unmarked.get(), field);
  // No maxTimeMS, as for the earlier claim's update: libmongoc would put it into the
  // statement.
  const int64_t deleted = stored::DeleteMany(coll.get(), *unmarked, coll);
  if (deleted < 0) return fail_all();
  if (deleted > 0) metrics::TasksFinished().Add(static_cast<uint64_t>(deleted));
  if (static_cast<size_t>(deleted) == ids.size()) return;
  // Gone already, marked (the mark may have gone since: a claim drops it), or keeping its key.
  std::vector<BsonPtr> left;
  if (!stored::FindAll(coll.get(), *filter, nullptr, coll, &left)) return fail_all();
  for (const BsonPtr& doc : left) {
    const int64_t n = finishLeft(coll, *doc, stored::LifeOf(*doc));
    if (n > 0) metrics::TasksFinished().Add();
    if (n >= 0) continue;
    const std::optional<bson_oid_t> id = stored::OidOf(*doc);
    if (!id) continue;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (bson_oid_equal(&ids[i], &*id)) errors[i] = failedDelete();
    }
  }
}

}  // namespace

bool IsReservation(const bson_t& doc) { return stored::DateOf(doc, "free_at") == kReservedFreeAt; }

int64_t FinishTask(const CollectionHandle& tasks, const bson_t& doc, const bson_t& guard) {
  if (IsReservation(doc)) return 0;
  const std::optional<QueueKey> k = keyOf(doc);
  int64_t ttl = 0;
  bson_iter_t it;
  const std::optional<bson_oid_t> id = stored::OidOf(doc);
  if (!k || !id || !bson_iter_init_find(&it, &doc, kKeyTtlSeconds) ||
      !stored::ReadInteger(it, &ttl) || ttl <= 0) {
    return stored::DeleteOne(tasks.get(), guard, tasks);
  }
  const int64_t now = stored::ToMillis(tasks.database().Now());
  // Saturating: a reservation past the range of a datetime never expires.
  const int64_t until = ttl > (INT64_MAX - now) / 1000 ? INT64_MAX : now + ttl * 1000;
  BsonPtr reservation = NewBson();
  bson_t* r = reservation.get();
  BSON_APPEND_OID(r, "_id", &*id);
  appendQueueKey(r, *k);
  AppendInteger(r, kKeyTtlSeconds, ttl);
  BSON_APPEND_DATE_TIME(r, "available_from", kReservedFreeAt);
  BSON_APPEND_DATE_TIME(r, "free_at", kReservedFreeAt);
  AppendInteger(r, "attempts", -1);
  BSON_APPEND_DATE_TIME(r, kReservedUntil, until);
  // In place, in one write: the key never leaves the unique index, so no put in between
  // finds it free. Guarded by the state read, a repeat matches nothing.
  return stored::ReplaceOne(tasks.get(), guard, *reservation, nullptr, tasks);
}

Status Store::DeleteById(std::string_view id, const QueueScope& scope) {
  std::optional<bson_oid_t> oid = stored::ParseId(id);
  if (!oid) return ErrIncorrectFormat;
  try {
    // Batched only with finishes of the same scope: the leader's is the batch's.
    return batching_->finishes.Submit(scope.Key(), *oid, [this, &scope](const auto& batch) {
      decltype(batching_->finishes)::RunAll(
          batch,
          [this, &scope](const auto& ids, auto& errors) { deleteAll(*db_, ids, scope, errors); },
          ErrInternalError);
    });
  } catch (const std::bad_alloc&) {
    return ErrInternalError;
  }
}

std::vector<Status> Store::DeleteByIds(const std::vector<std::string_view>& ids,
                                       const QueueScope& scope) {
  try {
    std::vector<Status> errors(ids.size());
    std::vector<bson_oid_t> oids;
    std::vector<size_t> at;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (std::optional<bson_oid_t> oid = stored::ParseId(ids[i])) {
        oids.push_back(*oid);
        at.push_back(i);
      } else {
        errors[i] = ErrIncorrectFormat;
      }
    }
    std::vector<Status> outcomes(oids.size());
    if (!oids.empty()) deleteAll(*db_, oids, scope, outcomes);
    for (size_t k = 0; k < at.size(); ++k) errors[at[k]] = outcomes[k];
    return errors;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace leaseq
