// build/leaseq as a process against a test's database server. Each one listens on a port
// of its own (LEASEQ_LISTEN=127.0.0.1:0, found through /proc), so tests run side by side
// and beside anything else on the machine; only StartOnDefaultPort takes port 1239, and
// tests that use it run under the ctest RESOURCE_LOCK port1239.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/memdb.h"
#include "support/process.h"

namespace leaseq::test {

// Whether process `pid` itself holds a listening TCP socket on `port`.
bool ListensOn(pid_t pid, uint16_t port);
// The port of a listening TCP socket that process `pid` holds, if any.
std::optional<uint16_t> ListeningPort(pid_t pid);

// What a test gives leaseq to listen on a port of its own.
inline constexpr char kOwnPortListen[] = "LEASEQ_LISTEN=127.0.0.1:0";

class LeaseqProcess {
 public:
  // Starts the service with MONGO_HOST and MONGO_PASSWORD (through the environment) for
  // `db`, plus `extraEnv`, on a port of its own, and returns once it listens. Null with
  // `error` set when it ends first or does not come up.
  static std::unique_ptr<LeaseqProcess> Start(const MemdbInstance& db, std::string* error,
                                              const std::vector<std::string>& extra_env = {});
  // The same without LEASEQ_LISTEN: returns once it holds port 1239 itself.
  static std::unique_ptr<LeaseqProcess> StartOnDefaultPort(
      const MemdbInstance& db, std::string* error, const std::vector<std::string>& extra_env = {});

  static constexpr uint16_t kDefaultPort = 1239;

  Child& process() { return *process_; }
  uint16_t port() const { return port_; }

 private:
  static std::unique_ptr<LeaseqProcess> start(const MemdbInstance& db, std::string* error,
                                              std::vector<std::string> env, bool own_port);

  std::unique_ptr<Child> process_;
  uint16_t port_ = 0;
};

}  // namespace leaseq::test
