// A database server for a test: build/memdb started on port 27017 of a loopback address
// of its own (127.0.0.N, reserved for it and retried until one binds) with a random password given
// through the environment, or, when LEASEQ_TEST_MONGO_HOST is set, that server instead (with
// LEASEQ_TEST_MONGO_PASSWORD), which tests share: they then keep to queues of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace leaseq::test {

class MemdbInstance {
 public:
  ~MemdbInstance();

  // Null with `error` set when no server could be started. `args` go on memdb's command
  // line (such as "--dbpath", DIR); a real server given through the environment ignores
  // them.
  static std::unique_ptr<MemdbInstance> Start(std::string* error,
                                              const std::vector<std::string>& args = {});

  // Ends memdb with `signal` and starts it again on the same address with the same
  // password and arguments. False with `error` set when it does not come back.
  bool Restart(int signal, std::string* error);

  const std::string& host() const { return host_; }  // the port is always 27017
  const std::string& password() const { return password_; }
  // True for a real server given through the environment; tests that need to control
  // the server process skip then.
  bool external() const { return process_ == nullptr; }
  Child* process() const { return process_.get(); }  // null when external

  // The connection string for a test's own client.
  std::string Uri() const;

 private:
  // Starts memdb on `host`; false with `error` set when it does not listen there.
  bool Spawn(const std::string& host, std::string* error);

  std::string host_;
  std::string password_;
  std::vector<std::string> args_;
  std::unique_ptr<Child> process_;
  // Held (flock) for as long as this instance owns its address, across processes, so that
  // no other test's memdb takes the address while this one is down for a restart.
  int address_lock_ = -1;
};

// Reserves the loopback address `host` for a test's database, across test processes, until
// the returned descriptor is closed: -1 when another test holds it.
int ReserveAddress(const std::string& host);

// A random string of letters and digits.
std::string RandomToken(size_t length);

}  // namespace leaseq::test
