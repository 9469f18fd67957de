/*
 * Defines the process-wide database handle and reads two things through a pooled client: the
 * connection string, copied on each call, and the server's wire version, cached after the first
 * success.
 */
#include "app/storage/mongo/client.h"

namespace leaseq {

DatabaseHandle Database;

UriPtr DatabaseHandle::Uri() const {
  PooledClient client(pool_);
  return UriPtr(mongoc_uri_copy(mongoc_client_get_uri(client.get())));
}

int DatabaseHandle::MaxWireVersion(mongoc_client_t* client, bson_error_t* error) const {
  // Relaxed order is enough: the number guards no other data, and threads racing here merely ask
  // more than once.
  int known = wireVersion_->load(std::memory_order_relaxed);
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
  wireVersion_->store(version, std::memory_order_relaxed);
  return version;
}

}  // namespace leaseq
