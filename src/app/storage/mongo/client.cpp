#include "app/storage/mongo/client.h"

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bson/owned.h"

namespace leaseq {

// Making a collection handle copies the client's read and write settings and the names:
// about a dozen allocations an operation. A pool destroys its clients only with itself, or
// on a push while minPoolSize is set: then a handle is made for each operation instead.
struct DatabaseHandle::Handles {
  struct Named {
    std::string name;
    CollectionPtr collection;
  };
  std::shared_mutex mu;  // guards the map; a client's entry belongs to the client's holder
  std::unordered_map<mongoc_client_t*, std::vector<Named>> by_client;
  std::once_flag checked;
  bool keep = false;  // the pool keeps every client: decided with the first one
};

DatabaseHandle::DatabaseHandle(PoolPtr pool, std::string name, int32_t limit_ms, Clock clock)
    : pool_(std::move(pool)),
      name_(std::move(name)),
      limit_ms_(limit_ms),
      clock_(clock),
      handles_(std::make_unique<Handles>()) {}

DatabaseHandle::DatabaseHandle(DatabaseHandle&& o) noexcept
    : pool_(std::move(o.pool_)),
      name_(std::move(o.name_)),
      limit_ms_(o.limit_ms_),
      clock_(o.clock_),
      wire_version_(o.wire_version_.load()),
      handles_(std::move(o.handles_)) {}

DatabaseHandle::~DatabaseHandle() = default;

mongoc_collection_t* DatabaseHandle::CollectionOn(mongoc_client_t* client, const char* name,
                                                  CollectionPtr& owned) const {
  Handles& h = *handles_;
  std::call_once(h.checked, [&] {
    h.keep = mongoc_uri_get_option_as_int32(mongoc_client_get_uri(client), MONGOC_URI_MINPOOLSIZE,
                                            0) == 0;
  });
  if (!h.keep) {
    owned.reset(mongoc_client_get_collection(client, name_.c_str(), name));
    return owned.get();
  }
  std::vector<Handles::Named>* named = nullptr;
  {
    std::shared_lock lock(h.mu);
    if (auto it = h.by_client.find(client); it != h.by_client.end()) named = &it->second;
  }
  if (named == nullptr) {
    std::unique_lock lock(h.mu);
    named = &h.by_client[client];  // a node stays where it is as the map grows
  }
  for (Handles::Named& n : *named) {
    if (n.name == name) return n.collection.get();
  }
  CollectionPtr made(mongoc_client_get_collection(client, name_.c_str(), name));
  mongoc_collection_t* got = made.get();
  named->push_back({name, std::move(made)});
  return got;
}

CollectionHandle::CollectionHandle(const DatabaseHandle& db, mongoc_client_pool_t* pool,
                                   const std::string& db_name, const char* name, int32_t limit_ms)
    : start_(std::chrono::steady_clock::now()),
      limit_ms_(limit_ms),
      database_(db),
      db_(db_name),
      client_(pool) {
  if (client_.get() != nullptr) collection_ = db.CollectionOn(client_.get(), name, owned_);
}

bool LostConnection(const bson_error_t& error) { return error.domain == MONGOC_ERROR_STREAM; }

bool NeverSent(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_STREAM && (error.code == MONGOC_ERROR_STREAM_CONNECT ||
                                                 error.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION);
}

bool ServerAnswered(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_WRITE_CONCERN;
}

bool CollectionHandle::MayRetry(const bson_error_t& error,
                                std::chrono::steady_clock::time_point command_start) const {
  if (retried_ || !LostConnection(error) || client_.get() == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - command_start).count();
  // An error that took a timeout's length is that timeout: a second try would wait as long.
  const mongoc_uri_t* uri = mongoc_client_get_uri(client_.get());
  const int32_t timeout =
      std::min(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 300000),
               mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000));
  if (took >= timeout) return false;
  if (limit_ms_ > 0 &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count() >= limit_ms_) {
    return false;
  }
  retried_ = true;
  return true;
}

UriPtr DatabaseHandle::Uri() const {
  PooledClient client(pool_.get());
  return UriPtr(mongoc_uri_copy(mongoc_client_get_uri(client.get())));
}

int DatabaseHandle::MaxWireVersion(mongoc_client_t* client, bson_error_t* error) const {
  int known = wire_version_.load(std::memory_order_relaxed);
  if (known >= 0) return known;
  ServerDescriptionPtr server(mongoc_client_select_server(client, true, nullptr, error));
  if (!server) return -1;
  // A server that announces none speaks the oldest protocol.
  int version = 0;
  bson_iter_t it;
  if (bson_iter_init_find(&it, mongoc_server_description_hello_response(server.get()),
                          "maxWireVersion") &&
      BSON_ITER_HOLDS_INT(&it)) {
    version = static_cast<int>(bson_iter_as_int64(&it));
  }
  wire_version_.store(version, std::memory_order_relaxed);
  return version;
}

int64_t DatabaseHandle::ServerNowMs(mongoc_client_t* client) const {
  using std::chrono::milliseconds;
  auto local = [this] {
    return std::chrono::floor<milliseconds>(clock_()).time_since_epoch().count();
  };
  const int64_t steady =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int64_t at = offset_at_.load(std::memory_order_relaxed);
  if (steady - at < kServerClockRefreshMs || client == nullptr ||
      !offset_at_.compare_exchange_strong(at, steady)) {
    return local() + offset_ms_.load(std::memory_order_relaxed);
  }
  // A hello of its own, timed: its localTime stood about halfway through the round trip.
  // (The topology's last hello would cost no round trip, but when it came with a login
  // its age is off by the login's own time.)
  static const BsonPtr kHello = [] {
    BsonPtr cmd = NewBson();
    BSON_APPEND_INT32(cmd.get(), "hello", 1);
    return cmd;
  }();
  const int64_t sent = local();
  Reply reply;
  bson_error_t error;
  bson_iter_t it;
  if (mongoc_client_command_simple(client, "admin", kHello.get(), nullptr, &reply.doc, &error) &&
      bson_iter_init_find(&it, &reply.doc, "localTime") && BSON_ITER_HOLDS_DATE_TIME(&it)) {
    const int64_t received = local();
    const int64_t offset = bson_iter_date_time(&it) - (sent + received) / 2;
    // Within the round trip (and the millisecond the clocks are read in) an offset cannot
    // be told from none: a server on this host would otherwise seem a millisecond off.
    const int64_t precision = (received - sent) / 2 + 1;
    offset_ms_.store(offset > precision || offset < -precision ? offset : 0,
                     std::memory_order_relaxed);
  } else {
    offset_at_.store(at, std::memory_order_relaxed);  // look again next time
  }
  return local() + offset_ms_.load(std::memory_order_relaxed);
}

}  // namespace leaseq
