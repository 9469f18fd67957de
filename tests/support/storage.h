// Brings the service's storage up in this process against `db`, as the service itself
// does at start; link leaseq_app. Called again it points Database at a new pool (the
// old one is never closed).
#pragma once

#include <cstdlib>

#include "app/storage/mongo/connect.h"
#include "support/memdb.h"

namespace leaseq::test {

inline void ConnectStorage(const MemdbInstance& db) {
  setenv("MONGO_HOST", db.host().c_str(), 1);
  setenv("MONGO_PASSWORD", db.password().c_str(), 1);
  leaseq::Connect();
}

}  // namespace leaseq::test
