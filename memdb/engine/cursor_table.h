// The open cursors, and the sessions that hold them.
//
// `mu` guards the table, each cursor's `in_use` and the sessions; it is taken after any
// collection's lock, never before. A cursor idle for kCursorIdleTimeout (unless opened
// with noCursorTimeout), or whose session has not been used for kSessionTimeout, is
// killed by the next sweep, at most once a minute.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bson/owned.h"
#include "memdb/engine/collection.h"
#include "memdb/engine/matcher.h"
#include "memdb/engine/op_counters.h"
#include "memdb/engine/planner.h"
#include "memdb/engine/projection.h"

namespace memdb {

using Clock = std::chrono::steady_clock;

inline constexpr auto kCursorIdleTimeout = std::chrono::minutes(10);
// The logicalSessionTimeoutMinutes memdb announces.
inline constexpr auto kSessionTimeout = std::chrono::minutes(30);
// What a batch holds at most, unless its one document is larger.
inline constexpr uint32_t kMaxBatchBytes = 16 * 1024 * 1024;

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
  // Under the table's `mu`: a getMore is using the cursor; another one is refused.
  bool in_use = false;
  Clock::time_point last_used;

  // Under the collection's lock (`coll` may be null; a kFixed cursor needs none), with
  // the documents examined counted in `stats`: the next document the cursor returns,
  // left in place.
  const Doc* Peek(const Collection* coll, OpCounters& stats);
  void Advance();
  // Takes the next documents for a batch: at most `max_docs` (-1: no count limit)
  // and no more than kMaxBatchBytes unless a single document is larger (measured before
  // any projection, which only makes them smaller). Returns true when the cursor has
  // nothing more to give.
  bool CollectBatch(const Collection* coll, int64_t max_docs, OpCounters& stats,
                    std::vector<Doc>* out);
  // After the lock: the batch as an array of (projected) documents, counted as returned.
  void AppendBatch(const std::vector<Doc>& docs, OpCounters& stats, bson_t* array) const;
};

class CursorTable {
 public:
  // Files a cursor that has more to give; returns its id. Takes `mu`.
  int64_t Keep(Cursor&& c);
  // Under `mu`: kills the cursors that have timed out, once a minute.
  void SweepIdle();
  // SweepIdle() when it is time, from any command: a client that vanished without
  // ending its sessions may have left cursors no command will touch again. Takes `mu`.
  void SweepWhenDue();
  // A command in a session keeps the session's cursors alive. Takes `mu`.
  void Touch(const std::string& session);

  std::mutex mu;
  std::unordered_map<int64_t, std::shared_ptr<Cursor>> open;  // by id
  // Under `mu`: when each session that holds cursors was last used.
  std::unordered_map<std::string, Clock::time_point> sessions;
  std::atomic<bool> any_sessions{false};  // !sessions.empty(), read without the mutex

 private:
  // Under `mu`.
  int64_t NewId();

  std::mt19937_64 rng_{std::random_device{}()};
  // When idle cursors were last looked for; read without the mutex to see whether it is time.
  std::atomic<Clock::rep> last_sweep_{Clock::now().time_since_epoch().count()};
};

}  // namespace memdb
