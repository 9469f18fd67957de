/*
 * Connects to MongoDB directly through libmongoc to fill queues.tasks with a backlog, look up an
 * index and read server counters. Open initialises the driver once per process and builds a client
 * from the environment; the other operations then use that client. Each of them reports failure by
 * returning false with the reason in *err. Driver objects are held by owning handles, so early
 * returns release them. Cleanup ends the driver for the whole process and has to come last.
 */
#include "mongo_admin.h"

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bson/owned.h"

namespace leaseq::bench {

namespace {

// mongoc_init must run once, before any other driver call, however many times Open is called.
std::once_flag init_once;
// Tells Cleanup whether there is anything to release. It is a plain bool, so Cleanup must not run
// at the same time as the first Open.
bool initialised = false;

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const noexcept { mongoc_client_destroy(c); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const noexcept { mongoc_cursor_destroy(c); }
};
struct UriDeleter {
  void operator()(mongoc_uri_t* u) const noexcept { mongoc_uri_destroy(u); }
};

// libmongoc writes command replies into a caller's uninitialised bson_t, which
// does not fit the heap handle leaseq::BsonPtr; this owns such a reply.
struct Reply {
  // Starts as a valid empty document, so the destructor has something it may destroy whether or
  // not a reply was written.
  Reply() { bson_init(&b); }
  ~Reply() { bson_destroy(&b); }
  // A copy would share the buffer of `b` and free it twice.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bson_t b;
};

// A variable that is set but empty counts as unset.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The password goes into the user-info part of a URI, where ":", "/", "@" and "%"
// would change its meaning.
std::string PercentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up stay within isalnum's domain and c >> 4 stays within 0 to
  // 15. "@" is 0x40 and becomes %40.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Keeps libmongoc's types out of the header.
struct MongoAdmin::Impl {
  std::unique_ptr<mongoc_client_t, ClientDeleter> client;
};

MongoAdmin::MongoAdmin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
MongoAdmin::~MongoAdmin() = default;

std::unique_ptr<MongoAdmin> MongoAdmin::Open(std::string* err) {
  std::call_once(init_once, [] {
    mongoc_init();
    initialised = true;
  });
  std::string host = Env("MONGO_HOST", "127.0.0.1");
  // Only the password is encoded; the host goes in as given. The timeout makes an operation fail
  // after 10 s if no server can be reached.
  std::string uri_text = "mongodb://mongo:" + PercentEncode(Env("MONGO_PASSWORD", "")) + "@" +
                         host + ":27017/?serverSelectionTimeoutMS=10000";
  bson_error_t error;
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri(
      mongoc_uri_new_with_error(uri_text.c_str(), &error));
  if (!uri) {
    *err = error.message;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->client.reset(mongoc_client_new_from_uri_with_error(uri.get(), &error));
  if (!impl->client) {
    *err = error.message;
    return nullptr;
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<MongoAdmin>(new MongoAdmin(std::move(impl)));
}

// mongoc_cleanup also removes the driver's shared-memory counters file, which a
// process that skips it leaves behind in /dev/shm.
void MongoAdmin::Cleanup() {
  if (initialised) mongoc_cleanup();
}

// Fills *out field by field as the values are found, so after a failure it may hold a mix of new
// and old values.
bool MongoAdmin::ReadCounters(Counters* out, std::string* err) {
  leaseq::BsonPtr cmd = leaseq::NewBson();
  BSON_APPEND_INT32(cmd.get(), "serverStatus", 1);
  Reply owned;  // the call re-initialises it as the reply, on failure too
  bson_error_t error;
  bool ok = mongoc_client_command_simple(impl_->client.get(), "admin", cmd.get(), nullptr, &owned.b,
                                         &error);
  if (!ok) {
    *err = error.message;
    return false;
  }
  const std::pair<const char*, int64_t*> wanted[] = {
      {"metrics.document.returned", &out->returned},
      {"metrics.queryExecutor.scanned", &out->keys_examined},
      {"metrics.queryExecutor.scannedObjects", &out->docs_examined},
  };
  for (const auto& [path, target] : wanted) {
    bson_iter_t iter, found;
    if (!bson_iter_init(&iter, &owned.b) || !bson_iter_find_descendant(&iter, path, &found) ||
        !BSON_ITER_HOLDS_NUMBER(&found)) {
      *err = std::string("serverStatus reply has no ") + path;
      return false;
    }
    *target = bson_iter_as_int64(&found);
  }
  bson_iter_t iter, commands;
  if (!bson_iter_init(&iter, &owned.b) ||
      !bson_iter_find_descendant(&iter, "metrics.commands", &commands) ||
      !BSON_ITER_HOLDS_DOCUMENT(&commands) || !bson_iter_recurse(&commands, &iter)) {
    *err = "serverStatus reply has no metrics.commands";
    return false;
  }
  // Set to zero first because the loop adds to it, and the caller may pass in a struct that was
  // used before.
  out->commands = 0;
  while (bson_iter_next(&iter)) {
    std::string name = bson_iter_key(&iter);
    // Skipping serverStatus also keeps this method's own call out of the count.
    if (name == "hello" || name == "isMaster" || name == "serverStatus") continue;
    bson_iter_t total;
    // A command's entry is normally a document with a total. With find at 5, insert at 3 and hello
    // at 9 the result is 8.
    if (BSON_ITER_HOLDS_DOCUMENT(&iter) && bson_iter_recurse(&iter, &total) &&
        bson_iter_find(&total, "total") && BSON_ITER_HOLDS_NUMBER(&total)) {
      out->commands += bson_iter_as_int64(&total);
    } else if (BSON_ITER_HOLDS_NUMBER(&iter)) {
      out->commands += bson_iter_as_int64(&iter);  // "<UNKNOWN>"
    }
  }
  return true;
}

bool MongoAdmin::HasIndex(const std::string& name, bool* has, std::string* err) {
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
      mongoc_client_get_collection(impl_->client.get(), "queues", "tasks"));
  std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(
      mongoc_collection_find_indexes_with_opts(coll.get(), nullptr));
  *has = false;
  const bson_t* doc = nullptr;
  // The document belongs to the cursor and is valid only until the next step. The loop also ends
  // on an error, so the cursor is checked afterwards, and *has means nothing if that check fails.
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it) &&
        name == bson_iter_utf8(&it, nullptr)) {
      *has = true;
    }
  }
  bson_error_t error;
  // A collection that does not exist yet has no indexes; the driver reports no error then.
  if (mongoc_cursor_error(cursor.get(), &error)) {
    *err = error.message;
    return false;
  }
  return true;
}

// Inserts in batches of up to 10000, so 25000 tasks take three calls. If one fails, the batches
// before it stay in the collection. A count of 0 or less inserts nothing.
bool MongoAdmin::SeedTasks(const std::string& queue, int64_t count, bool leased,
                           int64_t seconds_to_execute, std::string* err, int64_t levels,
                           int64_t priority) {
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
      mongoc_client_get_collection(impl_->client.get(), "queues", "tasks"));
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Put a second ago; a leased task was claimed now, for an hour.
  const int64_t put_ms = now_ms - 1000;
  constexpr int64_t kBatch = 10000;
  std::vector<leaseq::BsonPtr> docs;
  // bson_t's alignment attribute is lost in a template argument; only pointers are held.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
  std::vector<const bson_t*> ptrs;
#pragma GCC diagnostic pop
  // The inner loop advances `done`, so it runs on across batches.
  for (int64_t done = 0; done < count;) {
    docs.clear();
    ptrs.clear();
    for (; done < count && static_cast<int64_t>(docs.size()) < kBatch; ++done) {
      leaseq::BsonPtr doc = leaseq::NewBson();
      bson_t* d = doc.get();
      bson_oid_t id;
      bson_oid_init(&id, nullptr);
      bson_t payload;
      BSON_APPEND_OID(d, "_id", &id);
      bson_append_utf8(d, "queue", -1, queue.data(), static_cast<int>(queue.size()));
      BSON_APPEND_DOCUMENT_BEGIN(d, "payload", &payload);
      BSON_APPEND_UTF8(&payload, "kind", "backlog");
      bson_append_document_end(d, &payload);
      BSON_APPEND_DATE_TIME(d, "put_at", put_ms);
      BSON_APPEND_DATE_TIME(d, "available_from", put_ms);
      // With levels 3 and priority 0 the tasks get 0, 1, 2, 0 and so on, and those with 0 have no
      // priority field. The test for levels above 1 also keeps a 0 out of the modulo.
      const int64_t p = priority + (levels > 1 ? done % levels : 0);
      if (p > 0) BSON_APPEND_INT64(d, "priority", p);
      // A leased task ignores the seconds_to_execute argument: its lease is fixed at 3600 s, and
      // free_at below has to match that.
      if (leased) {
        BSON_APPEND_INT32(d, "seconds_to_execute", 3600);
        BSON_APPEND_DATE_TIME(d, "free_at", now_ms + 3600 * 1000 + 1);
        BSON_APPEND_DATE_TIME(d, "taken_at", now_ms);
        BSON_APPEND_INT32(d, "attempts", 1);
      } else {
        // Stored as int32 if the value survives the cast, as 30 does, and as int64 otherwise, as
        // for 3000000000.
        if (seconds_to_execute == static_cast<int32_t>(seconds_to_execute)) {
          BSON_APPEND_INT32(d, "seconds_to_execute", static_cast<int32_t>(seconds_to_execute));
        } else {
          BSON_APPEND_INT64(d, "seconds_to_execute", seconds_to_execute);
        }
        BSON_APPEND_DATE_TIME(d, "free_at", put_ms);
        BSON_APPEND_NULL(d, "taken_at");
        BSON_APPEND_INT32(d, "attempts", 0);
      }
      // The pointer stays valid after the move below, because moving the handle does not move the
      // bson_t it owns. docs must therefore live until the insert is done.
      ptrs.push_back(d);
      docs.push_back(std::move(doc));
    }
    bson_error_t error;
    if (!mongoc_collection_insert_many(coll.get(), ptrs.data(), ptrs.size(), nullptr, nullptr,
                                       &error)) {
      *err = error.message;
      return false;
    }
  }
  return true;
}

}  // namespace leaseq::bench
