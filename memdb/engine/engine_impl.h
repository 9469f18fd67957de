// The engine's state and the commands' shared pieces; one command runs at a time
// under `mu`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "collection.h"
#include "command_args.h"
#include "engine.h"
#include "matcher.h"
#include "projection.h"
#include "status.h"

namespace memdb {

inline constexpr uint32_t kMaxDocumentSize = 16 * 1024 * 1024;
inline constexpr uint32_t kMaxBatchBytes = kMaxDocumentSize;
inline constexpr int kMaxStoredDepth = 100;
inline constexpr int kMaxCommandDepth = 200;
inline constexpr int64_t kDefaultFirstBatch = 101;
inline constexpr int64_t kMaxWriteBatch = 100000;
inline constexpr auto kCursorIdleTimeout = std::chrono::minutes(10);

using Clock = std::chrono::steady_clock;

struct WriteError {
  int index = -1;
  Status status;
  leaseq::BsonPtr key_value;  // {_id: ...} of a DuplicateKey
};

struct UpdateStatement {
  View q;
  View u;  // an update document, or the stages of a pipeline
  bool pipeline = false;
  bool upsert = false;
  bool multi = false;
};

class Update;

// The checks every stored document passes: size, nesting, the "_id" type.
Status ValidateStored(const bson_t& doc, bool updated);
// The document as it is stored: "_id" first, generated when absent.
leaseq::BsonPtr WithIdFirst(const bson_t& doc);
// {_id: id}
leaseq::BsonPtr IdDocument(const bson_value_t& id);
// The document an upsert inserts: the query's equality fields, then the update.
Status UpsertDocument(const Matcher& query, const Update& update, leaseq::BsonPtr* out);

// The wall clock in milliseconds: $$NOW, read once a command.
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Engine::Impl {
  struct Cursor {
    std::string ns;
    Matcher matcher;
    Projection projection;
    bool sorted = false;
    uint64_t next_seq = 0;     // unsorted: where the scan goes on
    std::vector<Doc> results;  // sorted: the results, fixed when the cursor was made
    size_t pos = 0;
    int64_t remaining = -1;  // documents the limit still allows; -1 without a limit
    bool no_timeout = false;
    Clock::time_point last_used;
  };

  mutable std::mutex mu;
  std::map<std::string, Collection> collections;  // by namespace
  std::unordered_map<int64_t, Cursor> cursors;
  std::mt19937_64 rng{std::random_device{}()};
  Clock::time_point last_sweep = Clock::now();
  Stats stats;

  Collection* Find(const std::string& ns) {
    auto it = collections.find(ns);
    return it == collections.end() ? nullptr : &it->second;
  }

  leaseq::BsonPtr RunInsert(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunUpdate(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunDelete(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunFind(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunGetMore(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunKillCursors(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunDrop(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunCount(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunAggregate(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunFindAndModify(std::string_view db, const bson_t& cmd);
  // Fails as the filter's $expr fails, if it does.
  Status CountMatching(const std::string& ns, const Matcher& m, int64_t skip, int64_t limit,
                       int64_t* n);

  // The next document the cursor returns, left in place; `coll` is its collection.
  const Doc* Peek(Cursor& c, const Collection* coll);
  void Advance(Cursor& c);
  bool FillBatch(Cursor& c, int64_t max_docs, bson_t* array);
  int64_t NewCursorId();
  void SweepIdleCursors();
  void UpdateOne(const std::string& ns, const UpdateStatement& st, int64_t now_ms, int index,
                 int64_t* n, int64_t* modified, bson_t* upserted, int* upserted_count,
                 WriteError* err);
};

}  // namespace memdb
