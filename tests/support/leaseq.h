// build/leaseq as a process against a test's database server. The service always
// listens on port 1239: tests that use this run under the ctest RESOURCE_LOCK port1239.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/memdb.h"
#include "support/process.h"

namespace leaseq::test {

// Whether process `pid` itself holds a listening TCP socket on `port`.
bool ListensOn(pid_t pid, uint16_t port);

class LeaseqProcess {
 public:
  // Starts the service with MONGO_HOST and MONGO_PASSWORD (through the environment) for
  // `db`, plus `extraEnv`, and returns once it listens on port 1239 itself. Null with
  // `error` set when it ends first (port 1239 taken, say) or does not come up.
  static std::unique_ptr<LeaseqProcess> Start(const MemdbInstance& db, std::string* error,
                                              const std::vector<std::string>& extraEnv = {});

  static constexpr int kPort = 1239;

  Child& process() { return *process_; }

 private:
  std::unique_ptr<Child> process_;
};

}  // namespace leaseq::test
