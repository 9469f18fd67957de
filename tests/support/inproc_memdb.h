// memdb run inside the test process (memdb::Server) on port 27017 of a loopback address
// of its own, for tests that want no child process. Link leaseq_test_inproc_memdb.
#pragma once

#include <memory>
#include <string>

#include "memdb/server.h"

namespace leaseq::test {

class InProcessMemdb {
 public:
  // Null with `error` set when no address would bind.
  static std::unique_ptr<InProcessMemdb> Start(std::string* error);
  ~InProcessMemdb();

  const std::string& host() const { return host_; }
  const std::string& password() const { return password_; }
  memdb::Server& server() { return *server_; }

 private:
  std::string host_;
  std::string password_;
  std::unique_ptr<memdb::Server> server_;
  int address_lock_ = -1;  // see ReserveAddress
};

}  // namespace leaseq::test
