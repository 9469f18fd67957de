// The engine's state, by concern, and the commands' shared pieces.
//
// Locking: the catalog's lock, then a collection's (catalog.h), then the cursor
// table's (cursor_table.h), never the other way. Commands are parsed and checked
// before any lock and their replies built after; under a lock they only plan, scan,
// change documents and copy document pointers out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "memdb/engine/catalog.h"
#include "memdb/engine/collection.h"
#include "memdb/engine/command_args.h"
#include "memdb/engine/cursor_table.h"
#include "memdb/engine/engine.h"
#include "memdb/engine/freed_memory.h"
#include "memdb/engine/matcher.h"
#include "memdb/engine/op_counters.h"
#include "memdb/engine/persistence.h"
#include "memdb/engine/planner.h"
#include "memdb/engine/projection.h"
#include "memdb/engine/sort.h"
#include "memdb/engine/status.h"
#include "memdb/engine/ttl_monitor.h"
#include "memdb/engine/update.h"

namespace memdb {

inline constexpr uint32_t kMaxDocumentSize = 16 * 1024 * 1024;
inline constexpr int kMaxStoredDepth = 100;
inline constexpr int kMaxCommandDepth = 200;
inline constexpr int64_t kDefaultFirstBatch = 101;
inline constexpr int64_t kMaxWriteBatch = 100000;

struct WriteError {
  int index = -1;
  Status status;  // a DuplicateKey's details give its keyPattern and keyValue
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

struct Engine::Impl {
  Catalog catalog;
  CursorTable cursors;
  OpCounters stats;
  FreedMemory freed;
  // After the catalog, so that a compaction under way, which reads it, ends first.
  Persistence persistence;
  // Last: stopped before anything it reaps through goes.
  TtlMonitor ttl;

  // The reply to a command the table names; the rest are "no such command".
  leaseq::BsonPtr Dispatch(std::string_view name, std::string_view db, const bson_t& cmd,
                           uint64_t connection);
  // The engine's commands, all of one shape so that Dispatch finds them by CommandId;
  // `connection` owns the cursors find opens outside a session.
  using Runner = leaseq::BsonPtr (Impl::*)(std::string_view db, const bson_t& cmd,
                                           uint64_t connection);
  leaseq::BsonPtr RunInsert(std::string_view db, const bson_t& cmd, uint64_t);
  leaseq::BsonPtr RunUpdate(std::string_view db, const bson_t& cmd, uint64_t);
  leaseq::BsonPtr RunDelete(std::string_view db, const bson_t& cmd, uint64_t);
  leaseq::BsonPtr RunFind(std::string_view db, const bson_t& cmd, uint64_t connection);
  leaseq::BsonPtr RunGetMore(std::string_view db, const bson_t& cmd, uint64_t);
  leaseq::BsonPtr RunKillCursors(std::string_view db, const bson_t& cmd, uint64_t);
  leaseq::BsonPtr RunDrop(std::string_view db, const bson_t& cmd, uint64_t);
  leaseq::BsonPtr RunCount(std::string_view db, const bson_t& cmd, uint64_t);
  leaseq::BsonPtr RunAggregate(std::string_view db, const bson_t& cmd, uint64_t);
  leaseq::BsonPtr RunFindAndModify(std::string_view db, const bson_t& cmd, uint64_t);
  leaseq::BsonPtr RunCreateIndexes(std::string_view db, const bson_t& cmd, uint64_t);
  leaseq::BsonPtr RunListIndexes(std::string_view db, const bson_t& cmd, uint64_t);
  leaseq::BsonPtr RunDropIndexes(std::string_view db, const bson_t& cmd, uint64_t);
  // When an $expr of `m` fails, the count is of no use and m.status() says why.
  int64_t CountMatching(const std::string& ns, const Matcher& m, int64_t skip, int64_t limit);
  // Deletes what the TTL indexes let expire by `now_ms`; the count deleted.
  int64_t ReapExpired(int64_t now_ms);
  // Under the collection's write lock (`coll` may be null): erases what `m` matches, the
  // first only with `just_one`, as planned for it; the count erased. A command's deletes
  // count their scan; the TTL monitor's are no command's.
  int64_t EraseMatching(Collection* coll, const Matcher& m, bool just_one, bool count_scan);
  // What `m` matches in `coll` as planned for it, in the plan's order (the first only with
  // `just_one`); the scan counted with `count_scan`.
  std::vector<uint64_t> Matching(const Collection& coll, const Matcher& m, bool just_one,
                                 bool count_scan);
  // The documents of `plan` that match, less `skip`, at most `limit` (0: all).
  int64_t CountWith(const Collection& coll, const Plan& plan, const Matcher& m, int64_t skip,
                    int64_t limit, ScanCounts* counts);

  // Files a cursor that has more to give, opened by `cmd` on `connection`; returns its id.
  int64_t KeepCursor(Cursor&& c, const bson_t& cmd, uint64_t connection);
  void UpdateOne(Collection* coll, const std::string& ns, const UpdateStatement& st,
                 const Matcher& m, const Update& update, int index, int64_t* n, int64_t* modified,
                 bson_t* upserted, int* upserted_count, WriteError* err);
};

}  // namespace memdb
