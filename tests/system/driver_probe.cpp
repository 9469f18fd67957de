// The database client alone, holding a password as leaseq hands it over: reads the
// connection string from LEASEQ_PROBE_URI (wiping it there), opens a client pool from it
// the way leaseq does, and then dumps core. What the core holds of the password is what
// the client keeps by itself; the secrets test compares leaseq's core with it.
#include <mongoc/mongoc.h>
#include <signal.h>
#include <string.h>

#include <cstdlib>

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
  raise(SIGSEGV);
  return 5;
}
