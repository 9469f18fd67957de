#include "app/storage/mongo/client.h"

#include <string_view>

#include "bson/owned.h"

namespace leaseq {

bool LostConnection(const bson_error_t& error) { return error.domain == MONGOC_ERROR_STREAM; }

bool NeverSent(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_STREAM && (error.code == MONGOC_ERROR_STREAM_CONNECT ||
                                                 error.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION);
}

bool ServerAnswered(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_WRITE_CONCERN;
}

bool CollectionHandle::mayRetry(const bson_error_t& error,
                                std::chrono::steady_clock::time_point commandStart) const {
  if (retried_ || !LostConnection(error) || client_.get() == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - commandStart).count();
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
  int known = wireVersion_.load(std::memory_order_relaxed);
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
  wireVersion_.store(version, std::memory_order_relaxed);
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
  int64_t at = offsetAt_.load(std::memory_order_relaxed);
  if (steady - at < kServerClockRefreshMs || client == nullptr ||
      !offsetAt_.compare_exchange_strong(at, steady)) {
    return local() + offsetMs_.load(std::memory_order_relaxed);
  }
  // A hello of its own, timed: its localTime stood about halfway through the round trip.
  // (The topology's last hello would cost no round trip, but when it came with a login
  // its age is off by the login's own time.)
  static const BsonPtr hello = [] {
    BsonPtr cmd = NewBson();
    BSON_APPEND_INT32(cmd.get(), "hello", 1);
    return cmd;
  }();
  const int64_t sent = local();
  Reply reply;
  bson_error_t error;
  bson_iter_t it;
  if (mongoc_client_command_simple(client, "admin", hello.get(), nullptr, &reply.doc, &error) &&
      bson_iter_init_find(&it, &reply.doc, "localTime") && BSON_ITER_HOLDS_DATE_TIME(&it)) {
    const int64_t received = local();
    const int64_t offset = bson_iter_date_time(&it) - (sent + received) / 2;
    // Within the round trip (and the millisecond the clocks are read in) an offset cannot
    // be told from none: a server on this host would otherwise seem a millisecond off.
    const int64_t precision = (received - sent) / 2 + 1;
    offsetMs_.store(offset > precision || offset < -precision ? offset : 0,
                    std::memory_order_relaxed);
  } else {
    offsetAt_.store(at, std::memory_order_relaxed);  // look again next time
  }
  return local() + offsetMs_.load(std::memory_order_relaxed);
}

}  // namespace leaseq
