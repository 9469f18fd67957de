// The database client alone, holding a password as leaseq hands it over: reads the
// connection string from LEASEQ_PROBE_URI (wiping it there), opens a client pool from it,
// makes the index with a client of its own on a thread of its own and pings with another
// (keeping its connection string), the way leaseq starts, and then dumps core. What the core holds
// of the password is what the client keeps or leaves behind by itself; the secrets test compares
// leaseq's core with it.
#include <mongoc/mongoc.h>
#include <signal.h>
#include <string.h>

#include <cstdlib>
#include <thread>

namespace {

void MakeIndex(mongoc_uri_t* uri) {
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 2000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 2000);
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_SERVERSELECTIONTRYONCE, true);
  bson_error_t error;
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  if (client == nullptr) return;
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "queues", "tasks");
  bson_t* cmd =
      BCON_NEW("createIndexes", "tasks", "indexes", "[", "{", "key", "{", "queue", BCON_INT32(1),
               "free_at", BCON_INT32(1), "}", "name", "queue_1_free_at_1", "}", "]");
  bson_t reply;
  mongoc_collection_write_command_with_opts(coll, cmd, nullptr, &reply, &error);
  bson_destroy(&reply);
  bson_destroy(cmd);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
}

// The readiness ping as leaseq makes it: a client of its own, kept for later pings, made
// from a copy of the pool's connection string that is then dropped.
void Ping(mongoc_uri_t* uri) {
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 1500);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 1500);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 1500);
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_SERVERSELECTIONTRYONCE, true);
  bson_error_t error;
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (client == nullptr) return;
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  bson_t reply;
  mongoc_client_command_simple(client, "admin", cmd, nullptr, &reply, &error);
  bson_destroy(&reply);
  bson_destroy(cmd);
  // The client stays, as leaseq's does.
}

}  // namespace

int main() {
  char* uri_text = std::getenv("LEASEQ_PROBE_URI");
  if (uri_text == nullptr) return 2;
  mongoc_log_set_handler(nullptr, nullptr);
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text, &error);
  explicit_bzero(uri_text, strlen(uri_text));
  if (uri == nullptr) return 3;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
  if (pool == nullptr) return 4;
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_uri_destroy(uri);

  mongoc_client_t* pooled = mongoc_client_pool_pop(pool);
  mongoc_uri_t* copy = mongoc_uri_copy(mongoc_client_get_uri(pooled));
  mongoc_client_pool_push(pool, pooled);
  pooled = mongoc_client_pool_pop(pool);
  mongoc_uri_t* kept = mongoc_uri_copy(mongoc_client_get_uri(pooled));
  mongoc_client_pool_push(pool, pooled);
  std::thread(MakeIndex, copy).join();
  std::thread(Ping, kept).join();
  mongoc_uri_destroy(copy);
  raise(SIGSEGV);
  return 5;
}
