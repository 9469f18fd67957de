// A test's own MongoDB client, beside the service's, to look at and change the
// collection "tasks" directly and to set fail points.
#pragma once

#include <mongoc/mongoc.h>

#include <string>
#include <string_view>
#include <vector>

#include "bson/owned.h"
#include "support/bson_json.h"
#include "support/memdb.h"

namespace leaseq::test {

// The top-level keys of `doc` in their stored order.
std::vector<std::string> Keys(const bson_t& doc);

class TestClient {
 public:
  explicit TestClient(const MemdbInstance& db);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // The documents of queues.tasks matching `filter`, in server order. Failures are
  // reported in `error` (empty on success).
  std::vector<leaseq::BsonPtr> Find(const bson_t& filter, std::string* error = nullptr);
  // The documents of one queue, in server order.
  std::vector<leaseq::BsonPtr> FindQueue(std::string_view queue, std::string* error = nullptr);
  bool Insert(const bson_t& doc, std::string* error = nullptr);
  // The same on another collection of "queues" (such as "dead_tasks").
  std::vector<leaseq::BsonPtr> FindIn(const char* collection, const bson_t& filter,
                                      std::string* error = nullptr);
  bool InsertIn(const char* collection, const bson_t& doc, std::string* error = nullptr);
  // One insert command per batch of the driver's size.
  bool InsertMany(const std::vector<leaseq::BsonPtr>& docs, std::string* error = nullptr);

  // Runs `cmd` on database `db`; the reply (also of a failed command) into `reply`.
  bool Command(const char* db, const bson_t& cmd, leaseq::BsonPtr* reply = nullptr,
               std::string* error = nullptr);

  // Runs `cmd` on database "admin".
  bool AdminCommand(const bson_t& cmd, std::string* error = nullptr);

  // Makes the next `times` runs of `command` fail with `errorCode` (memdb and MongoDB
  // test servers know the fail point "failCommand").
  bool FailCommand(std::string_view command, int error_code, int times,
                   std::string* error = nullptr);
  // Holds the next run of `command` back for `ms` before the server runs it.
  bool HoldCommand(std::string_view command, int ms, std::string* error = nullptr);
  bool FailPointOff(std::string* error = nullptr);

 private:
  mongoc_client_t* client_ = nullptr;
  mongoc_collection_t* tasks_ = nullptr;
};

}  // namespace leaseq::test
