// With a data directory: the journal the writes append to, and the thread that compacts
// it into a snapshot of the catalog once it has grown enough. Without one, `durability`
// is null and nothing here runs.
#pragma once

#include <memory>
#include <thread>

#include "memdb/engine/catalog.h"
#include "memdb/engine/durability.h"

namespace memdb {

class Persistence {
 public:
  Persistence() = default;
  Persistence(const Persistence&) = delete;
  Persistence& operator=(const Persistence&) = delete;
  // Waits for a compaction under way.
  ~Persistence();

  // After a command has let go of the data: waits for its journal records, then starts a
  // compaction of `catalog` when one is due. `catalog` outlives this.
  void Commit(Catalog& catalog);

  std::unique_ptr<Durability> durability;

 private:
  // Writes a snapshot of every collection, each read in chunks under its shared lock.
  void Compact(Catalog& catalog);

  std::thread compactor_;
};

}  // namespace memdb
