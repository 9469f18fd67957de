#include "app/storage/mongo/collections/tasks.h"

#include <mongoc/mongoc.h>

#include <string>

#include "app/storage/mongo/collections/dead_tasks.h"
#include "app/storage/mongo/collections/fields.h"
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

}  // namespace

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
  return lease::LeaseOver(task.TakenAt->time_since_epoch().count(), task.SecondsToExecute,
                          now.time_since_epoch().count());
}

namespace {

// Inserts the task, dropping its payload (through `payload`, when given) once the document
// holds it. Through a bulk write: unlike insert_one, it copies the document into the
// command when it is added, so that ours can go before the command is sent and the large
// put holds one copy while it waits for the database.
Error add(const DatabaseHandle& db, const InsertedTask& task, BsonPtr* payload) {
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  BsonPtr doc = EncodeTask(task, id);
  if (payload != nullptr) payload->reset();
  if (!doc) return ErrInternalError;
  CollectionHandle coll = db.Collection(kTasks);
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

Error Store::Add(const InsertedTask& task) { return add(*db_, task, nullptr); }

Error Store::Add(InsertedTask&& task) { return add(*db_, task, &task.Payload); }

Error Store::Delete(std::string_view id) {
  std::optional<bson_oid_t> oid = stored::ParseId(id);
  if (!oid) return ErrIncorrectFormat;
  CollectionHandle coll = db_->Collection(kTasks);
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
