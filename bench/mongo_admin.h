// Side-channel access to the database under leaseq, for set-up and counters that
// the HTTP API does not offer. Credentials come from MONGO_PASSWORD, the address
// from MONGO_HOST (port 27017), as for leaseq itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace leaseq::bench {

class MongoAdmin {
 public:
  // Opens a client; does not contact the server yet.
  static std::unique_ptr<MongoAdmin> Open(std::string* err);
  // Releases the driver's process-wide state; call once, after every MongoAdmin is gone.
  static void Cleanup();
  ~MongoAdmin();

  // Cumulative serverStatus counters since the server started.
  struct Counters {
    int64_t returned = 0;       // metrics.document.returned: documents sent in query results
    int64_t keys_examined = 0;  // metrics.queryExecutor.scanned
    int64_t docs_examined = 0;  // metrics.queryExecutor.scannedObjects
    // metrics.commands: the totals of every command but the monitoring ones (hello,
    // isMaster, serverStatus), so a delta counts the database round trips of a workload.
    int64_t commands = 0;
  };
  bool ReadCounters(Counters* out, std::string* err);

  // Whether queues.tasks has an index of that name (false for a missing collection).
  bool HasIndex(const std::string& name, bool* has, std::string* err);

  // Inserts `count` tasks of `queue` directly into queues.tasks, in the shape the service
  // gives them: leased as a claim leaves a task ("taken_at" now, "attempts" 1, "free_at"
  // the lease's end + 1 ms, an hour ahead), or free as a put leaves it.
  // Task i gets the priority `priority` + i % `levels` (stored only above 0, as a put
  // stores it).
  bool SeedTasks(const std::string& queue, int64_t count, bool leased, int64_t seconds_to_execute,
                 std::string* err, int64_t levels = 1, int64_t priority = 0);

 private:
  struct Impl;
  explicit MongoAdmin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace leaseq::bench
