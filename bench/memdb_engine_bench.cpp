// memdb's engine alone, in process (no sockets, no driver): the CPU each command of a
// task cycle costs, as leaseq sends them. Two shapes:
//   single       insert one task; findAndModify with the claim's filter and pipeline;
//                delete it by _id (today's cycle: three commands)
//   batch K      insert K tasks (unordered); find up to K free ones; updateMany of those
//                ids, guarded by the claim's filter, setting a nonce; find what carries
//                the nonce; delete them by {_id: {$in: ...}}
// N threads, each on a queue of its own or all on one (--shared). Prints one line of
// key=value pairs: per command kind its thread CPU in µs per command and per task, the
// process CPU per cycle (with the waits and the lock's own cost) and cycles/s.
//   memdb-engine-bench [--mode single|batch] [--batch K] [--threads N] [--seconds S]
//                      [--shared] [--cycles N]
// --cycles bounds each thread's cycles (for a run under callgrind).
#include <bson/bson.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "memdb/engine/engine.h"

namespace {

// The claim's filter and pipeline as leaseq sends them; @QUEUE@, @BOUND@ (the index's upper
// end for free_at) and @LOCAL@ (the sender's clock) are filled in per command.
constexpr const char* kClaimFilter =
    R"({"queue": "@QUEUE@", "free_at": {"$not": {"$gt": {"$date": {"$numberLong": "@BOUND@"}}}}, "$expr": {"$and": [{"$switch": {"branches": [{"case": {"$ne": [{"$type": "$free_at"}, "date"]}, "then": true}], "default": {"$lte": ["$free_at", {"$max": ["$$NOW", {"$date": {"$numberLong": "@LOCAL@"}}]}]}}}, {"$switch": {"branches": [{"case": {"$eq": [{"$type": "$available_from"}, "missing"]}, "then": false}, {"case": {"$ne": [{"$type": "$available_from"}, "date"]}, "then": true}], "default": {"$lte": ["$available_from", {"$max": ["$$NOW", {"$date": {"$numberLong": "@LOCAL@"}}]}]}}}, {"$switch": {"branches": [{"case": {"$or": [{"$not": [{"$in": [{"$type": "$seconds_to_execute"}, ["int", "long", "missing"]]}]}, {"$not": [{"$in": [{"$type": "$attempts"}, ["int", "long", "missing"]]}]}, {"$not": [{"$in": [{"$type": "$taken_at"}, ["date", "null", "missing"]]}]}]}, "then": true}, {"case": {"$eq": [{"$ifNull": ["$taken_at", null]}, null]}, "then": true}, {"case": {"$gt": [{"$ifNull": ["$seconds_to_execute", {"$numberInt": "0"}]}, {"$numberLong": "9223372036"}]}, "then": false}, {"case": {"$lt": [{"$ifNull": ["$seconds_to_execute", {"$numberInt": "0"}]}, {"$numberLong": "-9223372036"}]}, "then": true}], "default": {"$lt": [{"$add": [{"$toLong": "$taken_at"}, {"$multiply": [{"$ifNull": ["$seconds_to_execute", {"$numberInt": "0"}]}, {"$numberInt": "1000"}]}]}, {"$toLong": "$$NOW"}]}}}]}})";

// True when seconds_to_execute, attempts or taken_at holds a type the claim cannot calculate with.
// The claim's filter carries the same test inline as the first branch of its last $switch, so the
// two must change together. In the $set stage such a task only has free_at pushed 60 s ahead,
// while its taken_at and attempts stay as they were.
constexpr const char* kUnjudged =
    R"({"$or": [{"$not": [{"$in": [{"$type": "$seconds_to_execute"}, ["int", "long", "missing"]]}]}, {"$not": [{"$in": [{"$type": "$attempts"}, ["int", "long", "missing"]]}]}, {"$not": [{"$in": [{"$type": "$taken_at"}, ["date", "null", "missing"]]}]}]})";

// The claim's $set stage; @NONCE@ marks the batch claim's extra field.
constexpr const char* kClaimSet =
    R"({"free_at": {"$switch": {"branches": [{"case": @U@, "then": {"$add": ["$$NOW", {"$numberInt": "60000"}]}}], "default": {"$switch": {"branches": [{"case": {"$gt": [{"$ifNull": ["$seconds_to_execute", {"$numberInt": "0"}]}, {"$numberLong": "9223372036"}]}, "then": {"$date": {"$numberLong": "9223372036854"}}}, {"case": {"$lt": [{"$ifNull": ["$seconds_to_execute", {"$numberInt": "0"}]}, {"$numberInt": "0"}]}, "then": "$$NOW"}], "default": {"$add": ["$$NOW", {"$multiply": [{"$ifNull": ["$seconds_to_execute", {"$numberInt": "0"}]}, {"$numberInt": "1000"}]}, {"$numberInt": "1"}]}}}}}, "taken_at": {"$cond": [@U@, "$taken_at", "$$NOW"]}, "attempts": {"$cond": [@U@, "$attempts", {"$cond": [{"$gte": [{"$ifNull": ["$attempts", {"$numberInt": "0"}]}, {"$numberLong": "9223372036854775807"}]}, {"$ifNull": ["$attempts", {"$numberInt": "0"}]}, {"$add": [{"$ifNull": ["$attempts", {"$numberInt": "0"}]}, {"$numberInt": "1"}]}]}]}@NONCE@})";

// Replaces each occurrence in place and resumes the search behind the inserted text, so a
// replacement that contains the marker is not expanded again. `from` must not be empty, since an
// empty match is found at every position and the loop would not end.
void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

// Lets unique_ptr free a bson_t through libbson, which allocated it.
struct BsonDel {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using Bson = std::unique_ptr<bson_t, BsonDel>;

// Ends the process with status 2 on malformed JSON: the texts are built here from templates, so a
// parse error means a broken template and there is no point in measuring on.
Bson FromJson(const std::string& json) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &error);
  if (!b) {
    std::fprintf(stderr, "bad json: %s\n%s\n", error.message, json.c_str());
    std::exit(2);
  }
  return Bson(b);
}

// Wall clock, not a steady one, because the value is stored in date fields and compared with
// $$NOW.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// CPU time of the calling thread only. Time spent blocked, on a lock for instance, does not
// advance this clock, and neither does work done on other threads.
int64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// User plus system time of all threads together, in seconds. Unlike the per-command figures it
// includes building and parsing the JSON.
double ProcessCpuS() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One clock reading feeds both markers, so with now = 1000000 the bound is 1002000 and the local
// time 1000000. The bound is only a coarse range on free_at, and $expr makes the exact decision
// against the later of $$NOW and the local time. If $$NOW ran more than 2 s ahead of this reading,
// the range would drop tasks that $expr accepts. The queue name goes in unescaped, so it must not
// contain quotes or backslashes.
std::string ClaimFilter(const std::string& queue) {
  std::string f = kClaimFilter;
  const int64_t now = NowMs();
  ReplaceAll(&f, "@QUEUE@", queue);
  ReplaceAll(&f, "@BOUND@", std::to_string(now + 2000));
  ReplaceAll(&f, "@LOCAL@", std::to_string(now));
  return f;
}

// Fills @U@ in all three places it occurs. An empty nonce removes @NONCE@ and no claim field is
// set; the nonce ab would add , "claim": "ab" before the closing brace. The nonce is not escaped;
// Batch passes the hex form of an ObjectId.
std::string ClaimPipeline(const std::string& nonce) {
  std::string set = kClaimSet;
  ReplaceAll(&set, "@U@", kUnjudged);
  ReplaceAll(&set, "@NONCE@", nonce.empty() ? "" : R"(, "claim": ")" + nonce + "\"");
  return "[{\"$set\": " + set + "}]";
}

// The "_id"s of a find's first batch.
std::vector<std::string> Ids(const bson_t& reply) {
  std::vector<std::string> ids;
  bson_iter_t it, batch;
  // A reply without cursor.firstBatch, such as an error reply, gives an empty list, which Batch
  // takes as the end of its round. The last call reuses `it` to walk the array.
  if (!bson_iter_init(&it, &reply) ||
      !bson_iter_find_descendant(&it, "cursor.firstBatch", &batch) ||
      !bson_iter_recurse(&batch, &it)) {
    return ids;
  }
  while (bson_iter_next(&it)) {
    bson_iter_t doc;
    // Entries whose _id is missing or not an ObjectId are skipped, so the list can be shorter than
    // the batch.
    if (bson_iter_recurse(&it, &doc) && bson_iter_find(&doc, "_id") && BSON_ITER_HOLDS_OID(&doc)) {
      // 24 hex digits and the terminating NUL.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&doc), hex);
      ids.emplace_back(hex);
    }
  }
  return ids;
}

// A write command can answer ok: 1 and still have failed for single documents, which it lists in
// writeErrors, so both are checked.
bool Ok(const bson_t& reply) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &reply, "ok") && bson_iter_as_double(&it) == 1.0 &&
         !bson_has_field(&reply, "writeErrors");
}

// The values index the arrays of Tally and kKindNames, so a new kind goes before kKinds and its
// name at the same position below. The two finds have separate kinds because they do different
// work and would blur each other's average.
enum Kind { kInsert, kFindAndModify, kFindFree, kUpdate, kFindNonce, kDelete, kKinds };
constexpr const char* kKindNames[] = {"insert", "findAndModify", "find_free",
                                      "update", "find_nonce",    "delete"};

// One per worker, written by that worker's thread alone and therefore without atomics. main adds
// them up after joining the threads.
struct Tally {
  int64_t commands[kKinds] = {};
  int64_t tasks[kKinds] = {};
  int64_t cpu_ns[kKinds] = {};
  int64_t cycles = 0;  // tasks that went round
  int64_t failures = 0;
};

// Runs task cycles for one thread against the shared engine. Everything but the engine belongs to
// the worker, so its methods must not be called from two threads at once.
class Worker {
 public:
  Worker(memdb::Engine& engine, std::string queue, uint64_t connection)
      : engine_(engine), queue_(std::move(queue)), connection_(connection) {}

  // Parses the command before the clock starts, so cpu_ns covers only the engine call. `tasks` is
  // the number of tasks the command is charged with, for the per-task average; a caller that
  // learns the number from the reply passes 0 and adds it later. A failed command is counted, and
  // its reply is still returned.
  Bson Run(Kind kind, const char* name, const std::string& json, int64_t tasks) {
    Bson cmd = FromJson(json);
    const int64_t start = ThreadCpuNs();
    leaseq::BsonPtr reply = engine_.Run(name, "queues", *cmd, connection_);
    tally.cpu_ns[kind] += ThreadCpuNs() - start;
    tally.commands[kind] += 1;
    tally.tasks[kind] += tasks;
    if (!Ok(*reply)) ++tally.failures;
    // Hands the reply over to the Bson, which now frees it.
    return Bson(reply.release());
  }

  // Builds an insert of n tasks that can be claimed at once: put_at, available_from and free_at
  // all hold the same current time and taken_at is null. The ids are generated here and appended
  // to `ids` if it is given. n_ runs on across calls, so each payload number occurs once per
  // worker.
  std::string InsertJson(int n, std::vector<std::string>* ids) {
    const std::string now = std::to_string(NowMs());
    std::string docs;
    for (int i = 0; i < n; ++i) {
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      char hex[25];
      bson_oid_to_string(&oid, hex);
      if (ids) ids->emplace_back(hex);
      if (i > 0) docs += ",";
      docs += R"({"_id": {"$oid": ")" + std::string(hex) + R"("}, "queue": ")" + queue_ +
              R"(", "payload": {"worker": 0, "n": )" + std::to_string(++n_) +
              R"(}, "put_at": {"$date": {"$numberLong": ")" + now +
              R"("}}, "available_from": {"$date": {"$numberLong": ")" + now +
              R"("}}, "seconds_to_execute": 30, "free_at": {"$date": {"$numberLong": ")" + now +
              R"("}}, "taken_at": null, "attempts": 0})";
    }
    return std::string(R"({"insert": "tasks", "ordered": )") + (n > 1 ? "false" : "true") +
           R"(, "$db": "queues", "documents": [)" + docs + "]}";
  }

  // Inserts one task, claims one and deletes the one it claimed. On a shared queue the claimed
  // task may be another thread's, so the delete takes its id from the claim's reply and not from
  // the insert.
  void Single() {
    std::vector<std::string> ids;
    Run(kInsert, "insert", InsertJson(1, &ids), 1);
    Bson reply = Run(kFindAndModify, "findAndModify",
                     R"({"findAndModify": "tasks", "query": )" + ClaimFilter(queue_) +
                         R"(, "sort": {"free_at": 1}, "update": )" + ClaimPipeline("") +
                         R"(, "$db": "queues"})",
                     1);
    bson_iter_t it;
    std::string id;
    // If the claim matched nothing, value has no _id to descend into and id stays empty.
    if (bson_iter_init(&it, reply.get()) && bson_iter_find_descendant(&it, "value._id", &it) &&
        BSON_ITER_HOLDS_OID(&it)) {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      id = hex;
    }
    if (id.empty()) return;  // another thread of a shared queue took it
    Run(kDelete, "delete",
        R"({"delete": "tasks", "ordered": true, "$db": "queues", "deletes": [{"q": {"_id": {"$oid": ")" +
            id + R"("}, "redrive_pending": {"$exists": false}}, "limit": 1}]})",
        1);
    ++tally.cycles;
  }

  // Two ids a and b give {"$in": [{"$oid": "a"},{"$oid": "b"}]}. Both uses in Batch come after a
  // check that the list is not empty.
  static std::string InIds(const std::vector<std::string>& ids) {
    std::string s = R"({"$in": [)";
    for (size_t i = 0; i < ids.size(); ++i) {
      s += (i ? "," : "") + std::string(R"({"$oid": ")") + ids[i] + "\"}";
    }
    return s + "]}";
  }

  // Claims in two steps: the find only proposes candidates, and the guarded update decides which
  // of them this worker gets. With K = 10, ten candidates and three lost to another thread, update
  // and find_nonce are charged with 10 tasks, while delete and cycles count 7.
  void Batch(int k) {
    Run(kInsert, "insert", InsertJson(k, nullptr), k);
    Bson found = Run(kFindFree, "find",
                     R"({"find": "tasks", "filter": )" + ClaimFilter(queue_) +
                         R"(, "sort": {"free_at": 1}, "limit": )" + std::to_string(k) +
                         R"(, "projection": {"_id": 1}, "singleBatch": true, "$db": "queues"})",
                     0);
    // The number found is known only now, which is why Run was given 0 tasks above.
    std::vector<std::string> ids = Ids(*found);
    tally.tasks[kFindFree] += static_cast<int64_t>(ids.size());
    if (ids.empty()) return;
    // A fresh ObjectId for each round, so the later find by claim returns only what this round's
    // update marked.
    char nonce[25];
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    bson_oid_to_string(&oid, nonce);
    // The filter is built again with a new clock reading and repeated in the update, because
    // another thread may have claimed a candidate since the find. Without it the update would
    // overwrite that claim.
    std::string guard = ClaimFilter(queue_);
    // Position 1 is just behind the opening brace, so the result reads {"_id": {"$in": ...},
    // "queue": ...}. This relies on the filter template starting with the brace.
    guard.insert(1, R"("_id": )" + InIds(ids) + ", ");
    Run(kUpdate, "update",
        R"({"update": "tasks", "ordered": true, "$db": "queues", "updates": [{"q": )" + guard +
            R"(, "u": )" + ClaimPipeline(nonce) + R"(, "multi": true}]})",
        static_cast<int64_t>(ids.size()));
    Bson claimed = Run(kFindNonce, "find",
                       std::string(R"({"find": "tasks", "filter": {"claim": ")") + nonce +
                           R"("}, "singleBatch": true, "limit": )" + std::to_string(k) +
                           R"(, "$db": "queues"})",
                       static_cast<int64_t>(ids.size()));
    std::vector<std::string> mine = Ids(*claimed);
    if (mine.empty()) return;
    // Limit 0 deletes every match, where Single's limit 1 deletes one document.
    Run(kDelete, "delete",
        R"({"delete": "tasks", "ordered": false, "$db": "queues", "deletes": [{"q": {"_id": )" +
            InIds(mine) + R"(}, "limit": 0}]})",
        static_cast<int64_t>(mine.size()));
    tally.cycles += static_cast<int64_t>(mine.size());
  }

  Tally tally;

 private:
  memdb::Engine& engine_;
  std::string queue_;
  uint64_t connection_;
  int64_t n_ = 0;
};

}  // namespace

// Exits with 2 for bad arguments and 1 if an index cannot be created. Failed commands during the
// run do not change the exit status; they appear only as failures= in the output.
int main(int argc, char** argv) {
  std::string mode = "single";
  int batch = 10, threads = 1;
  double seconds = 3;
  bool shared = false;
  int64_t max_cycles = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A missing value reads as an empty string, which the number parsers turn into 0: --batch and
    // --threads then become 1, --seconds 0, and --cycles 0 means no bound.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--mode") {
      mode = next();
    } else if (a == "--batch") {
      batch = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--threads") {
      threads = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--seconds") {
      seconds = std::atof(next().c_str());
    } else if (a == "--shared") {
      shared = true;
    } else if (a == "--cycles") {
      max_cycles = std::atoll(next().c_str());
    } else {
      std::fprintf(stderr, "usage: see the head of bench/memdb_engine_bench.cpp\n");
      return 2;
    }
  }
  if (mode != "single" && mode != "batch") return 2;

  memdb::Engine engine;
  // The indexes exist before the first worker starts. Each name is its key text reduced to
  // letters, digits and underscores, so the first becomes queue1free_at1.
  for (const char* key : {"{\"queue\": 1, \"free_at\": 1}", "{\"queue\": 1, \"available_from\": 1}",
                          "{\"claim\": 1}"}) {
    std::string name = key;
    std::erase_if(name,
                  [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '_'; });
    Bson cmd = FromJson(std::string(R"({"createIndexes": "tasks", "indexes": [{"key": )") + key +
                        R"(, "name": ")" + name + R"("}], "$db": "queues"})");
    leaseq::BsonPtr reply = engine.Run("createIndexes", "queues", *cmd);
    if (!Ok(*reply)) return 1;
  }

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    // Thread 0 gets queue q0 and connection 1, or queue q if shared. The workers are held by
    // pointer, so they stay in place while the vector grows.
    workers.push_back(std::make_unique<Worker>(
        engine, shared ? std::string("q") : "q" + std::to_string(t), static_cast<uint64_t>(t + 1)));
  }
  // Taken after the index set-up, so that its cost stays out of cpu_us_per_cycle.
  const double cpu_before = ProcessCpuS();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  for (auto& w : workers) {
    // The worker pointer is captured by value because the loop variable changes with each pass;
    // the captured references stay valid until the joins below.
    running.emplace_back([&, w = w.get()] {
      // Both conditions are tested between cycles, so a started cycle is finished. In batch mode a
      // round can add up to K, so --cycles 25 with K = 10 may end at 30. Relaxed order is enough
      // because the flag publishes no other data.
      while (!stop.load(std::memory_order_relaxed) &&
             (max_cycles == 0 || w->tally.cycles < max_cycles)) {
        if (mode == "single") {
          w->Single();
        } else {
          w->Batch(batch);
        }
      }
    });
  }
  // With --cycles the threads end by themselves and --seconds has no effect.
  if (max_cycles == 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  }
  for (auto& t : running) t.join();
  // Read after the joins, so the time includes the cycles that were still running when stop was
  // set.
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = ProcessCpuS() - cpu_before;

  Tally sum;
  for (auto& w : workers) {
    for (int k = 0; k < kKinds; ++k) {
      sum.commands[k] += w->tally.commands[k];
      sum.tasks[k] += w->tally.tasks[k];
      sum.cpu_ns[k] += w->tally.cpu_ns[k];
    }
    sum.cycles += w->tally.cycles;
    sum.failures += w->tally.failures;
  }
  // A cycle is one task taken through to its delete, in batch mode too. 2 s of process CPU over
  // 400000 cycles prints cpu_us_per_cycle=5.00.
  std::printf(
      "mode=%s batch=%d threads=%d queues=%s cycles=%lld cycles_per_s=%.0f "
      "cpu_us_per_cycle=%.2f failures=%lld",
      mode.c_str(), mode == "single" ? 1 : batch, threads, shared ? "shared" : "own",
      static_cast<long long>(sum.cycles), static_cast<double>(sum.cycles) / wall,
      sum.cycles ? cpu * 1e6 / static_cast<double>(sum.cycles) : 0.0,
      static_cast<long long>(sum.failures));
  // Kinds the mode did not use are left out. 5000000 ns over 100 commands and 1000 tasks print as
  // 50.00 per command and 5.00 per task; the floor of 1 avoids a division by zero when no find
  // returned a task.
  for (int k = 0; k < kKinds; ++k) {
    if (sum.commands[k] == 0) continue;
    std::printf(" %s_us=%.2f %s_us_per_task=%.2f", kKindNames[k],
                static_cast<double>(sum.cpu_ns[k]) / 1e3 / static_cast<double>(sum.commands[k]),
                kKindNames[k],
                static_cast<double>(sum.cpu_ns[k]) / 1e3 /
                    static_cast<double>(std::max<int64_t>(sum.tasks[k], 1)));
  }
  std::printf("\n");
  return 0;
}
