#include "mongo_admin.h"

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "bson/owned.h"

namespace leaseq::bench {

namespace {

std::once_flag init_once;
bool initialised = false;

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const noexcept { mongoc_client_destroy(c); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
struct UriDeleter {
  void operator()(mongoc_uri_t* u) const noexcept { mongoc_uri_destroy(u); }
};

// libmongoc writes command replies into a caller's uninitialised bson_t, which
// does not fit the heap handle leaseq::BsonPtr; this owns such a reply.
struct Reply {
  Reply() { bson_init(&b); }
  ~Reply() { bson_destroy(&b); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bson_t b;
};

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The password goes into the user-info part of a URI, where ":", "/", "@" and "%"
// would change its meaning.
std::string PercentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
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

struct MongoAdmin::Impl {
  std::unique_ptr<mongoc_client_t, ClientDeleter> client;
};

MongoAdmin::MongoAdmin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MongoAdmin::~MongoAdmin() = default;

std::unique_ptr<MongoAdmin> MongoAdmin::Open(std::string* err) {
  std::call_once(init_once, [] {
    mongoc_init();
    initialised = true;
  });
  std::string host = Env("MONGO_HOST", "127.0.0.1");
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
  return std::unique_ptr<MongoAdmin>(new MongoAdmin(std::move(impl)));
}

// mongoc_cleanup also removes the driver's shared-memory counters file, which a
// process that skips it leaves behind in /dev/shm.
void MongoAdmin::Cleanup() {
  if (initialised) mongoc_cleanup();
}

bool MongoAdmin::ServerStatusNumbers(const std::vector<std::string>& paths,
                                     std::vector<int64_t>* out, std::string* err) {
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
  out->clear();
  for (const std::string& path : paths) {
    bson_iter_t iter, found;
    if (!bson_iter_init(&iter, &owned.b) ||
        !bson_iter_find_descendant(&iter, path.c_str(), &found) ||
        !BSON_ITER_HOLDS_NUMBER(&found)) {
      *err = "serverStatus reply has no " + path;
      return false;
    }
    out->push_back(bson_iter_as_int64(&found));
  }
  return true;
}

bool MongoAdmin::DocumentsReturned(int64_t* out, std::string* err) {
  std::vector<int64_t> values;
  if (!ServerStatusNumbers({"metrics.document.returned"}, &values, err)) return false;
  *out = values[0];
  return true;
}

bool MongoAdmin::Operations(int64_t* out, std::string* err) {
  std::vector<int64_t> values;
  if (!ServerStatusNumbers({"opcounters.insert", "opcounters.query", "opcounters.update",
                            "opcounters.delete", "opcounters.getmore", "opcounters.command"},
                           &values, err)) {
    return false;
  }
  *out = 0;
  for (int64_t v : values) *out += v;
  return true;
}

bool MongoAdmin::LeaseQueue(const std::string& queue, int64_t* modified, std::string* err) {
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
      mongoc_client_get_collection(impl_->client.get(), "queues", "tasks"));
  leaseq::BsonPtr filter = leaseq::NewBson();
  BSON_APPEND_UTF8(filter.get(), "queue", queue.c_str());
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  leaseq::BsonPtr update = leaseq::NewBson();
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  BSON_APPEND_DATE_TIME(&set, "taken_at", now_ms);
  BSON_APPEND_INT32(&set, "attempts", 1);
  bson_append_document_end(update.get(), &set);
  Reply owned;  // the call re-initialises it as the reply, on failure too
  bson_error_t error;
  bool ok = mongoc_collection_update_many(coll.get(), filter.get(), update.get(), nullptr, &owned.b,
                                          &error);
  if (!ok) {
    *err = error.message;
    return false;
  }
  bson_iter_t iter;
  *modified = 0;
  if (bson_iter_init_find(&iter, &owned.b, "modifiedCount") && BSON_ITER_HOLDS_NUMBER(&iter)) {
    *modified = bson_iter_as_int64(&iter);
  }
  return true;
}

}  // namespace leaseq::bench
