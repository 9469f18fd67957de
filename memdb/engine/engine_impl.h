// The engine's state and the commands' shared pieces; one command runs at a time
// under `mu`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collection.h"
#include "command_args.h"
#include "durability.h"
#include "engine.h"
#include "matcher.h"
#include "planner.h"
#include "projection.h"
#include "sort.h"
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
// A find command, checked.
struct FindArgs {
  std::string ns;
  View filter, projection_doc, sort;
  Matcher matcher;
  Projection projection;
  SortOrder order;
  int64_t skip = 0, limit = 0, batch_size = kDefaultFirstBatch;
  bool single_batch = false, no_timeout = false;
};
Status ParseFind(std::string_view db, const bson_t& cmd, FindArgs* out);

// A count command, checked.
struct CountArgs {
  std::string ns;
  View query;
  Matcher matcher;
  int64_t skip = 0, limit = 0;
};
Status ParseCountCommand(std::string_view db, const bson_t& cmd, CountArgs* out);

// explain's pieces: the stage tree of a plan, with execution figures or without.
using ExplainStages = std::function<leaseq::BsonPtr(bool with_stats)>;
leaseq::BsonPtr ExplainReply(const std::string& ns, const ExplainStages& stages, bool with_stats,
                             uint64_t returned, const ScanCounts& counts, double millis,
                             const bson_t& command);
leaseq::BsonPtr EofStage(bool with_stats);

struct Engine::Impl {
  struct Cursor {
    std::string ns;
    Matcher matcher;
    Projection projection;
    enum Mode {
      kScan,   // an unsorted collection scan, going on where the last batch ended
      kIds,    // an unsorted index scan: the documents it found, fetched batch by batch
      kFixed,  // a sorted find: the results, fixed when the cursor was made
    };
    Mode mode = kScan;
    uint64_t next_seq = 0;      // kScan
    std::vector<uint64_t> ids;  // kIds
    std::vector<Doc> results;   // kFixed
    size_t pos = 0;             // kIds, kFixed
    // kIds while the first batch is made: the index scan itself, and the document
    // it found that the batch has not taken yet.
    PlanRunner* live = nullptr;
    uint64_t live_seq = 0;
    const Doc* live_doc = nullptr;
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

  // With a data directory: the journal, and the thread compacting it.
  std::unique_ptr<Durability> durability;
  std::thread compactor;

  // Adds what a plan examined to the counters serverStatus reports.
  void Count(const Plan& plan, const ScanCounts& counts) {
    stats.scanned += counts.keys;
    stats.scanned_objects += counts.docs;
    if (plan.kind == Plan::kCollScan) ++stats.collection_scans;
  }

  Collection* Find(const std::string& ns) {
    auto it = collections.find(ns);
    return it == collections.end() ? nullptr : &it->second;
  }

  // The collection `ns`, made (and journaled) when it is missing. Collections are made
  // here (or logged as here): the changes of one made otherwise would not be journaled.
  Collection& Make(const std::string& ns) {
    auto [it, made] = collections.try_emplace(ns);
    if (made && durability) {
      durability->Create(ns, it->second.next_seq());
      it->second.Log(durability.get(), ns);
    }
    return it->second;
  }

  // After a command has let go of the data: waits for its journal records, then starts a
  // compaction when one is due.
  void Commit();
  // Writes a snapshot of every collection, each read in chunks under `mu`.
  void Compact();

  leaseq::BsonPtr Dispatch(std::string_view name, std::string_view db, const bson_t& cmd);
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
  leaseq::BsonPtr RunCreateIndexes(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunListIndexes(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunDropIndexes(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunExplain(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr ExplainFind(std::string_view db, const bson_t& cmd, bool with_stats);
  leaseq::BsonPtr ExplainCount(std::string_view db, const bson_t& cmd, bool with_stats);
  leaseq::BsonPtr ExplainUpdate(std::string_view db, const bson_t& cmd, bool with_stats);
  leaseq::BsonPtr ExplainDelete(std::string_view db, const bson_t& cmd, bool with_stats);
  leaseq::BsonPtr ExplainFindAndModify(std::string_view db, const bson_t& cmd, bool with_stats);
  // When an $expr of `m` fails, the count is of no use and m.status() says why.
  int64_t CountMatching(const std::string& ns, const Matcher& m, int64_t skip, int64_t limit);
  // The documents of `plan` that match, less `skip`, at most `limit` (0: all).
  int64_t CountWith(const Collection& coll, const Plan& plan, const Matcher& m, int64_t skip,
                    int64_t limit, ScanCounts* counts);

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
