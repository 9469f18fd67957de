// The engine's side of --dbpath: each change a write applies is appended to the journal
// while the write still holds its collection (so the journal's order is the order of the
// writes to each collection), and the command waits for the disk only once it has let go
// of the collection, so that writers running at the same time share one sync.
#pragma once

#include <bson/bson.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "memdb/journal/store.h"

namespace memdb {

class Durability {
 public:
  explicit Durability(std::unique_ptr<journal::Store> store);

  // Appended at once; the position to wait for is kept for the calling thread.
  void Insert(std::string_view ns, uint64_t seq, const bson_t& doc);
  void Replace(std::string_view ns, uint64_t seq, const bson_t& doc);
  void Delete(std::string_view ns, uint64_t seq);
  void Create(std::string_view ns, uint64_t next_seq);
  void Drop(std::string_view ns);
  void CreateIndex(std::string_view ns, const bson_t& def);
  void DropIndex(std::string_view ns, std::string_view name);

  // Waits until everything the calling thread appended is on disk; false when it had
  // appended nothing. After an I/O error
  // the process ends with one line on standard error: memory then holds writes the disk
  // may lack, and a restart serves what the disk has.
  bool Commit();

  journal::Store& store() { return *store_; }

  // The size of the data the last snapshot (or the start) found; compaction compares the
  // journal with it.
  std::atomic<uint64_t> live_bytes{0};
  std::atomic<bool> compacting{false};
  uint64_t compact_min_bytes = 0;

 private:
  void Append(const journal::Records& records);

  std::unique_ptr<journal::Store> store_;
};

}  // namespace memdb
