// Owning wrappers for the libmongoc handles, and `Database`, the process-wide handle
// of the database "queues".
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>

namespace leaseq {

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const noexcept { mongoc_uri_destroy(u); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const noexcept { mongoc_cursor_destroy(c); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A client popped from the pool for the length of one operation and pushed back after.
// Blocks while every client of the pool is in use.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool)
      : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~PooledClient() {
    if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  }
  PooledClient(PooledClient&& o) noexcept : pool_(o.pool_), client_(o.client_) {
    o.client_ = nullptr;
  }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  PooledClient& operator=(PooledClient&&) = delete;

  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// A collection handle together with the pooled client it runs on. The collection is
// destroyed before the client goes back to the pool.
class CollectionHandle {
 public:
  CollectionHandle(mongoc_client_pool_t* pool, const std::string& db, const char* name)
      : client_(pool), collection_(mongoc_client_get_collection(client_.get(), db.c_str(), name)) {}

  mongoc_collection_t* get() const { return collection_.get(); }

 private:
  PooledClient client_;  // declared first: outlives collection_
  CollectionPtr collection_;
};

// The database "queues" on the client pool. Set once by Connect and only read after,
// from every request thread at once; libmongoc's pool does the locking.
class DatabaseHandle {
 public:
  DatabaseHandle() = default;
  DatabaseHandle(mongoc_client_pool_t* pool, std::string name)
      : pool_(pool), name_(std::move(name)) {}

  // Contacts nothing; the pooled client connects when an operation needs it.
  CollectionHandle Collection(const char* name) const {
    return CollectionHandle(pool_, name_, name);
  }

 private:
  mongoc_client_pool_t* pool_ =
      nullptr;  // never destroyed: the client lives as long as the process
  std::string name_;
};

extern DatabaseHandle Database;

}  // namespace leaseq
