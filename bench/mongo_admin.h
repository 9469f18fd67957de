// Side-channel access to the database under leaseq, for set-up and counters that
// the HTTP API does not offer. Credentials come from MONGO_PASSWORD, the address
// from MONGO_HOST (port 27017), as for leaseq itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace leaseq::bench {

class MongoAdmin {
 public:
  // Opens a client; does not contact the server yet.
  static std::unique_ptr<MongoAdmin> Open(std::string* err);
  // Releases the driver's process-wide state; call once, after every MongoAdmin is gone.
  static void Cleanup();
  ~MongoAdmin();

  // serverStatus' metrics.document.returned: documents the server has sent in
  // query results since it started.
  bool DocumentsReturned(int64_t* out, std::string* err);

  // The sum of serverStatus' opcounters: operations the server has run since it started
  // (each serverStatus asked for them counts too).
  bool Operations(int64_t* out, std::string* err);

  // The numbers at `paths` ("a.b.c") of one serverStatus reply.
  bool ServerStatusNumbers(const std::vector<std::string>& paths, std::vector<int64_t>* out,
                           std::string* err);

  // Marks every task of `queue` in queues.tasks as taken now, the way a claim
  // writes it ("taken_at" now, "attempts" 1). *modified receives the count.
  bool LeaseQueue(const std::string& queue, int64_t* modified, std::string* err);

 private:
  struct Impl;
  explicit MongoAdmin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace leaseq::bench
