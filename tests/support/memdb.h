// A database server for a test: build/memdb started on port 27017 of a loopback address
// of its own (127.0.0.N, retried until one binds) with a random password given through
// the environment, or, when LEASEQ_TEST_MONGO_HOST is set, that server instead (with
// LEASEQ_TEST_MONGO_PASSWORD), which tests share: they then keep to queues of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace leaseq::test {

class MemdbInstance {
 public:
  // Null with `error` set when no server could be started. `args` go to memdb's command
  // line; a real server given through the environment ignores them.
  static std::unique_ptr<MemdbInstance> Start(std::string* error,
                                              const std::vector<std::string>& args = {});

  const std::string& host() const { return host_; }  // the port is always 27017
  const std::string& password() const { return password_; }
  // True for a real server given through the environment; tests that need to control
  // the server process skip then.
  bool external() const { return process_ == nullptr; }
  Child* process() const { return process_.get(); }  // null when external

  // The connection string for a test's own client.
  std::string Uri() const;

 private:
  std::string host_;
  std::string password_;
  std::unique_ptr<Child> process_;
};

// A random string of letters and digits.
std::string RandomToken(size_t length);

}  // namespace leaseq::test
