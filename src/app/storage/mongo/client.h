// Owning wrappers for the libmongoc handles, and DatabaseHandle, the database "queues" on
// the client pool that the store owns.
#pragma once

#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const noexcept { mongoc_client_destroy(c); }
};
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const noexcept { mongoc_client_pool_destroy(p); }
};
struct ServerDescriptionDeleter {
  void operator()(mongoc_server_description_t* s) const noexcept {
    mongoc_server_description_destroy(s);
  }
};
struct BulkDeleter {
  void operator()(mongoc_bulk_operation_t* b) const noexcept { mongoc_bulk_operation_destroy(b); }
};
struct FindAndModifyOptsDeleter {
  void operator()(mongoc_find_and_modify_opts_t* o) const noexcept {
    mongoc_find_and_modify_opts_destroy(o);
  }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;
using PoolPtr = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
using ServerDescriptionPtr = std::unique_ptr<mongoc_server_description_t, ServerDescriptionDeleter>;
using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t, BulkDeleter>;
using FindAndModifyOptsPtr =
    std::unique_ptr<mongoc_find_and_modify_opts_t, FindAndModifyOptsDeleter>;

// A reply that a libmongoc call initialises in place; destroyed with the scope.
struct Reply {
  bson_t doc = BSON_INITIALIZER;
  Reply() = default;
  ~Reply() { bson_destroy(&doc); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // For a call made again: libmongoc initialises the reply afresh without freeing it.
  bson_t* Again() {
    bson_destroy(&doc);
    return &doc;
  }
};

// What a failed operation's error tells of where it failed.
// The connection broke under the command (a server restarted, a connection went stale):
// the server may or may not have run it.
bool LostConnection(const bson_error_t& error);
// No connection could be made, so no server can have seen the command.
bool NeverSent(const bson_error_t& error);
// A server received the command and answered it with this error.
bool ServerAnswered(const bson_error_t& error);

// A client popped from the pool for the length of one operation and pushed back after.
// Waits while every client of the pool is in use: without limit, or, with the pool's
// waitQueueTimeoutMS set, until that has passed; it then holds no client.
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

class DatabaseHandle;

// A collection handle together with the pooled client it runs on. The collection is
// destroyed before the client goes back to the pool.
class CollectionHandle {
 public:
  // `limit_ms` (0: none) bounds the operation from now on, the wait for a client included.
  CollectionHandle(const DatabaseHandle& db, mongoc_client_pool_t* pool, const std::string& db_name,
                   const char* name, int32_t limit_ms);

  // The database it belongs to, which outlives every operation.
  const DatabaseHandle& database() const { return database_; }

  // Null when no client came free within the limit: the operation fails.
  mongoc_collection_t* get() const { return collection_; }
  mongoc_client_t* client() const { return client_.get(); }

  // The collection `name` of the same database, on the same client (and time limit).
  CollectionPtr Sibling(const char* name) const {
    return CollectionPtr(mongoc_client_get_collection(client_.get(), db_.c_str(), name));
  }

  // What is left of the limit in milliseconds (at least 1), for the server's maxTimeMS;
  // 0 without a limit.
  int64_t ServerTimeLeftMs() const {
    if (limit_ms_ <= 0) return 0;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    return std::max<int64_t>(1, limit_ms_ - spent.count());
  }

  // Adds "maxTimeMS" to an operation's options, so that the server gives up when the
  // caller does. Nothing without a limit.
  void LimitServerTime(bson_t* opts) const {
    if (const int64_t left = ServerTimeLeftMs()) BSON_APPEND_INT64(opts, "maxTimeMS", left);
  }

  // Runs `command` (bool(bson_error_t*)) and, when the connection broke under it, once more
  // on a fresh connection: the driver retries no write on a standalone server, so the first
  // command after the database restarted would fail. Only for commands whose repeat does
  // no harm. Not after a socket timeout, nor past the operation's limit, and at most once
  // for the whole operation.
  template <class Command>
  bool Retrying(bson_error_t* error, Command&& command) const {
    const auto start = std::chrono::steady_clock::now();
    if (command(error)) return true;
    if (!MayRetry(*error, start)) return false;
    return command(error);
  }

  // As Retrying, for a command that must not run twice: again only when the error shows
  // that no server saw it.
  template <class Command>
  bool RetryingUnsent(bson_error_t* error, Command&& command) const {
    if (command(error)) return true;
    if (!NeverSent(*error) || !MayRetry(*error, std::chrono::steady_clock::now())) return false;
    return command(error);
  }

 private:
  bool MayRetry(const bson_error_t& error,
                std::chrono::steady_clock::time_point command_start) const;

  std::chrono::steady_clock::time_point start_;
  int32_t limit_ms_;
  const DatabaseHandle& database_;
  const std::string& db_;  // its name
  mutable bool retried_ = false;
  PooledClient client_;  // declared before owned_: outlives it
  CollectionPtr owned_;  // when the database keeps no handles for the client
  mongoc_collection_t* collection_ = nullptr;
};

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
// This process's clock; tests give one of their own to play a host whose clock is off.
using Clock = Instant (*)();
inline Instant SystemNow() { return std::chrono::system_clock::now(); }

// The database "queues" on its client pool, which it owns; read from every request thread
// at once, libmongoc's pool doing the locking.
class DatabaseHandle {
 public:
  // `limit_ms`: LEASEQ_DB_TIMEOUT_MS, 0 when unset.
  DatabaseHandle(PoolPtr pool, std::string name, int32_t limit_ms = 0, Clock clock = SystemNow);
  DatabaseHandle(DatabaseHandle&& o) noexcept;
  ~DatabaseHandle();
  DatabaseHandle& operator=(DatabaseHandle&&) = delete;

  // Contacts nothing; the pooled client connects when an operation needs it.
  CollectionHandle Collection(const char* name) const {
    return CollectionHandle(*this, pool_.get(), name_, name, limit_ms_);
  }

  const std::string& Name() const { return name_; }

  // A copy of the pool's connection string, for a client of other settings.
  UriPtr Uri() const;

  // The maxWireVersion that the server for writes announced in its handshake, selecting
  // it through `client` (of this pool) the first time; remembered after that. -1 with
  // `error` set when no server could be selected.
  int MaxWireVersion(mongoc_client_t* client, bson_error_t* error) const;

  // The collection `name` on `client` (of this pool), for as long as the caller holds the
  // client: one kept with the client and used again by every operation on it, or a new one
  // left in `owned` when the pool may destroy clients before itself (minPoolSize set).
  mongoc_collection_t* CollectionOn(mongoc_client_t* client, const char* name,
                                    CollectionPtr& owned) const;

  // This process's clock.
  Instant Now() const { return clock_(); }

  // The server's clock now, in milliseconds, as estimated from a hello's localTime and the
  // round trip it took: off by at most half a round trip, however far this host's clock is
  // from the server's. This process's own clock until a server has answered. The hello
  // goes through `client` (of this pool) once every kServerClockRefreshMs.
  static constexpr int64_t kServerClockRefreshMs = 10'000;
  int64_t ServerNowMs(mongoc_client_t* client) const;

 private:
  PoolPtr pool_;
  std::string name_;
  int32_t limit_ms_ = 0;
  Clock clock_;
  mutable std::atomic<int> wire_version_{-1};
  // The server's clock minus this process's, and when (steady ms) it was estimated.
  mutable std::atomic<int64_t> offset_ms_{0};
  mutable std::atomic<int64_t> offset_at_{INT64_MIN / 2};  // long ago: look at once
  // The handles kept per client; declared after pool_, so that they go before the clients.
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace leaseq
