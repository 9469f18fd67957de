/*
 * Starts a database server inside the test process on a loopback address that it reserves first.
 * Start probes addresses from a random offset until one both reserves and binds, and the object
 * then holds server and reservation together.
 */
#include "support/inproc_memdb.h"

#include <unistd.h>

#include <random>

#include "support/memdb.h"

namespace leaseq::test {

std::unique_ptr<InProcessMemdb> InProcessMemdb::Start(std::string* error) {
  std::unique_ptr<InProcessMemdb> m(new InProcessMemdb());
  m->password_ = RandomToken(24);
  std::random_device rd;
  int start = static_cast<int>(rd() % 240);
  for (int i = 0; i < 60; ++i) {
    std::string host = "127.0.0." + std::to_string(2 + (start + i) % 240);
    int lock = ReserveAddress(host);
    if (lock < 0) continue;  // another test's
    auto server = std::make_unique<memdb::Server>(m->password_);
    const Status failure = server->Listen(host, 27017);
    if (failure.ok()) {
      server->Start();
      m->host_ = host;
      m->server_ = std::move(server);
      m->address_lock_ = lock;
      return m;
    }
    close(lock);
    *error =
        host + ": " + std::string(failure.message());  // taken all the same: try the next address
  }
  return nullptr;
}

InProcessMemdb::~InProcessMemdb() {
  // The server goes before the reservation, so nobody else can reserve an address still in use.
  server_.reset();
  if (address_lock_ >= 0) close(address_lock_);
}

}  // namespace leaseq::test
