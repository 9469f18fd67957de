// The engine's state and the commands' shared pieces.
//
// Locking: the catalog (namespace -> collection) has a reader-writer lock of its
// own, taken shared to find a collection and exclusive to add or drop one. Each
// collection has a reader-writer lock: shared for finds and counts, exclusive for a
// write statement, which is so atomic. The cursor table has a mutex. Commands are
// parsed and checked before any lock and their replies built after; under a lock
// they only plan, scan, change documents and copy document pointers out. Locks are
// taken in that order (catalog, collection, cursors) and never the other way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "memdb/engine/collection.h"
#include "memdb/engine/command_args.h"
#include "memdb/engine/durability.h"
#include "memdb/engine/engine.h"
#include "memdb/engine/matcher.h"
#include "memdb/engine/planner.h"
#include "memdb/engine/projection.h"
#include "memdb/engine/rwlock.h"
#include "memdb/engine/sort.h"
#include "memdb/engine/status.h"
#include "memdb/engine/update.h"

namespace memdb {

inline constexpr uint32_t kMaxDocumentSize = 16 * 1024 * 1024;
inline constexpr uint32_t kMaxBatchBytes = kMaxDocumentSize;
inline constexpr int kMaxStoredDepth = 100;
inline constexpr int kMaxCommandDepth = 200;
inline constexpr int64_t kDefaultFirstBatch = 101;
inline constexpr int64_t kMaxWriteBatch = 100000;
inline constexpr auto kCursorIdleTimeout = std::chrono::minutes(10);
// The logicalSessionTimeoutMinutes memdb announces.
inline constexpr auto kSessionTimeout = std::chrono::minutes(30);
// Freed document bytes after which memory goes back to the system.
inline constexpr uint64_t kTrimAfterFreed = 16u << 20;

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

// The id of the session a command runs in ("lsid.id"); empty when it names none.
std::string SessionOf(const bson_t& cmd);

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

// explain's reply around the stage tree of a plan, and that tree with execution
// figures (null for "queryPlanner").
leaseq::BsonPtr ExplainReply(const std::string& ns, const bson_t& winning, const bson_t* executed,
                             uint64_t returned, const ScanCounts& counts, double millis,
                             const bson_t& command);
leaseq::BsonPtr EofStage(bool with_stats);

// A collection and the lock that guards it.
struct Slot {
  RwLock lock;
  Collection coll;
  bool dropped = false;  // set by drop under the lock; a writer then looks it up again
};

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
    std::string session;      // the id of the command's "lsid"; empty outside a session
    uint64_t connection = 0;  // where it was opened
    // Under `cursors_mu`: a getMore is using the cursor; another one is refused.
    bool in_use = false;
    Clock::time_point last_used;
  };

  std::shared_mutex catalog_mu;
  std::map<std::string, std::shared_ptr<Slot>> collections;  // by namespace

  std::mutex cursors_mu;
  std::unordered_map<int64_t, std::shared_ptr<Cursor>> cursors;
  std::mt19937_64 rng{std::random_device{}()};
  // When idle cursors were last looked for; read without the mutex to see whether it is time.
  std::atomic<Clock::rep> last_sweep{Clock::now().time_since_epoch().count()};
  // Under `cursors_mu`: when each session that holds cursors was last used.
  std::unordered_map<std::string, Clock::time_point> sessions;
  std::atomic<bool> any_sessions{false};  // !sessions.empty(), read without the mutex
  // Document bytes deleted since memory last went back to the system.
  std::atomic<uint64_t> freed{0};

  struct Counters {
    std::atomic<uint64_t> returned{0}, inserted{0}, updated{0}, deleted{0}, scanned{0},
        scanned_objects{0}, collection_scans{0};
  };
  Counters stats;

  static void Add(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }

  // With a data directory: the journal, and the thread compacting it.
  std::unique_ptr<Durability> durability;
  std::thread compactor;

  // Adds what a plan examined to the counters serverStatus reports.
  void Count(const Plan& plan, const ScanCounts& counts) {
    Add(stats.scanned, counts.keys);
    Add(stats.scanned_objects, counts.docs);
    if (plan.kind == Plan::kCollScan) Add(stats.collection_scans, 1);
  }

  std::shared_ptr<Slot> Lookup(const std::string& ns) {
    std::shared_lock lock(catalog_mu);
    auto it = collections.find(ns);
    return it == collections.end() ? nullptr : it->second;
  }
  // Collections are made here (or journaled as here): the changes of one made
  // otherwise would not be journaled.
  std::shared_ptr<Slot> LookupOrCreate(const std::string& ns) {
    if (std::shared_ptr<Slot> slot = Lookup(ns)) return slot;
    std::unique_lock lock(catalog_mu);
    std::shared_ptr<Slot>& slot = collections[ns];
    if (!slot) {
      slot = std::make_shared<Slot>();
      Journal(ns, slot->coll);
    }
    return slot;
  }
  // Under the catalog's exclusive lock, for a collection just made: its creation is
  // journaled, and from now on its changes.
  void Journal(const std::string& ns, Collection& coll) {
    if (!durability) return;
    durability->Create(ns, coll.next_seq());
    coll.Log(durability.get(), ns);
  }
  // Runs fn(const Collection*) under the collection's shared lock; null when there
  // is no such collection.
  template <typename Fn>
  auto Read(const std::string& ns, Fn&& fn) {
    while (true) {
      std::shared_ptr<Slot> slot = Lookup(ns);
      if (!slot) return fn(static_cast<const Collection*>(nullptr));
      std::shared_lock lock(slot->lock);
      if (slot->dropped) continue;
      return fn(static_cast<const Collection*>(&slot->coll));
    }
  }
  // explain's reply for a command on `ns`: run(const Collection&) plans and runs it
  // under the collection's shared lock and returns how many documents it returned, and
  // stages(with_stats) describes it there too, since a plan points into the
  // collection's indexes. A missing collection explains as EOF.
  template <typename Run, typename Stages>
  leaseq::BsonPtr Explained(const std::string& ns, const bson_t& cmd, bool with_stats,
                            Clock::time_point started, const ScanCounts& counts, Run&& run,
                            Stages&& stages) {
    leaseq::BsonPtr winning, executed;
    uint64_t returned = 0;
    const bool exists = Read(ns, [&](const Collection* coll) {
      if (!coll) return false;
      returned = run(*coll);
      winning = stages(false);
      if (with_stats) executed = stages(true);
      return true;
    });
    if (!exists) {
      winning = EofStage(false);
      executed = EofStage(true);
    }
    double millis = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return ExplainReply(ns, *winning, with_stats ? executed.get() : nullptr, returned, counts,
                        millis, cmd);
  }
  // Runs fn(Collection*) under the collection's exclusive lock; when there is no such
  // collection, `create` makes it, or else fn gets null.
  template <typename Fn>
  auto Write(const std::string& ns, bool create, Fn&& fn) {
    while (true) {
      std::shared_ptr<Slot> slot = create ? LookupOrCreate(ns) : Lookup(ns);
      if (!slot) return fn(static_cast<Collection*>(nullptr));
      std::unique_lock lock(slot->lock);
      if (slot->dropped) continue;
      return fn(&slot->coll);
    }
  }

  // After a command has let go of the data: waits for its journal records, then starts a
  // compaction when one is due.
  void Commit();
  // Writes a snapshot of every collection, each read in chunks under its shared lock.
  void Compact();

  leaseq::BsonPtr Dispatch(std::string_view name, std::string_view db, const bson_t& cmd,
                           uint64_t connection);
  leaseq::BsonPtr RunInsert(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunUpdate(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunDelete(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr RunFind(std::string_view db, const bson_t& cmd, uint64_t connection);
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

  // Under the collection's lock (`coll` may be null; a kFixed cursor needs none).
  // The next document the cursor returns, left in place.
  const Doc* Peek(Cursor& c, const Collection* coll);
  void Advance(Cursor& c);
  // Takes the next documents for a batch: at most `max_docs` (-1: no count limit)
  // and no more than 16 MiB unless a single document is larger (measured before any
  // projection, which only makes them smaller). Returns true when the cursor has
  // nothing more to give.
  bool CollectBatch(Cursor& c, const Collection* coll, int64_t max_docs, std::vector<Doc>* out);
  // After the lock: the batch as an array of (projected) documents.
  void AppendBatch(const Cursor& c, const std::vector<Doc>& docs, bson_t* array);
  // Files a cursor that has more to give, opened by `cmd` on `connection`; returns its id.
  int64_t KeepCursor(Cursor&& c, const bson_t& cmd, uint64_t connection);
  // Under `cursors_mu`.
  int64_t NewCursorId();
  // Under `cursors_mu`: kills the cursors that have timed out, once a minute.
  void SweepIdleCursors();
  // SweepIdleCursors() when it is time, from any command: a client that vanished without
  // ending its sessions may have left cursors no command will touch again.
  void SweepWhenDue();
  // After a command has let go of the data: memory freed by deletes goes back to the
  // system once enough has been.
  void ReturnFreedMemory();
  void UpdateOne(Collection* coll, const std::string& ns, const UpdateStatement& st,
                 const Matcher& m, const Update& update, int index, int64_t* n, int64_t* modified,
                 bson_t* upserted, int* upserted_count, WriteError* err);
};

}  // namespace memdb
