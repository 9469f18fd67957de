// Brings the service's storage up in this process against `db`, as the service itself
// does at start; link leaseq_app.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "app/storage/store.h"
#include "support/memdb.h"

namespace leaseq {

// An outcome in an assertion's message.
inline void PrintTo(const Status& s, std::ostream* os) { *os << s.ToString(); }

}  // namespace leaseq

namespace leaseq::test {

// A store over `db`, opened from the environment as the service opens its own; `timeoutMs`
// as LEASEQ_DB_TIMEOUT_MS, `clock` the one the store takes for this process's.
inline std::unique_ptr<Store> OpenTestStore(const MemdbInstance& db, int32_t timeout_ms = 0,
                                            Clock clock = SystemNow) {
  setenv("MONGO_HOST", db.host().c_str(), 1);
  setenv("MONGO_PASSWORD", db.password().c_str(), 1);
  return OpenStore(timeout_ms, clock);
}

}  // namespace leaseq::test
