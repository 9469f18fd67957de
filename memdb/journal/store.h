// A memdb data directory (its files in format.h): loading it at start, appending to its
// journal with group commit, and compaction into a snapshot. Nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "memdb/journal/format.h"
#include "status/status.h"

namespace memdb::journal {

enum class Sync {
  kAlways,  // a write is acknowledged once its record is on disk (fdatasync)
  kNever,   // once the OS has it: survives memdb's crash, not the machine's
};

struct Options {
  std::string dir;
  Sync sync = Sync::kAlways;
};

class SnapshotWriter;

class Store {
 public:
  // Locks `dir` (making it when missing; another process holding it is an error), loads the
  // newest snapshot and the journals after it into `*state` and opens the newest journal
  // for appending (a new directory gets journal.1). A torn end of the last journal holding
  // records is cut from the file and described in `*notice` (lines, else empty), unless it
  // lies before where journal.mark shows the journal synced; any other damage is an error
  // naming the file and the offset, and nothing is changed. A directory without
  // journal.mark (an older memdb's) starts as before, with a line in `*notice` when it
  // holds records. On success `*store` holds the opened directory.
  static leaseq::Status Open(const Options& options, State* state, std::string* notice,
                             std::unique_ptr<Store>* store);
  ~Store();  // writes out what was appended, then releases the directory
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Appends records to the journal and returns the position for Wait. It only copies, so
  // it fits inside the critical section of the write the records describe; the journal's
  // order is then the order in which the writes were applied.
  uint64_t Append(std::span<const uint8_t> records);

  // Returns once everything appended up to `position` is on disk (or with the OS, under
  // Sync::kNever). Concurrent waiters share one write and one fdatasync, after which
  // journal.mark is written without a sync of its own. After an I/O
  // error it returns that error, now and for every later write: memory then holds writes
  // the disk may lack, so the caller must stop serving them.
  leaseq::Status Wait(uint64_t position);

  // Bytes appended to the journals since the newest snapshot began.
  uint64_t JournalBytes() const;
  // Batches written so far, each with one fdatasync under Sync::kAlways.
  uint64_t Syncs() const;

  // Compaction, one at a time. BeginSnapshot starts journal.G+1, where every record
  // appended from then on goes, and returns the writer of snapshot.G+1. The caller then
  // adds each live collection (its create record, its index definitions, its documents)
  // reading it in chunks under the lock its writes hold while they apply and Append: a
  // write is then in the snapshot or in journal.G+1. Install makes the snapshot durable
  // (fsync, rename, fsync of the directory) and removes the files it replaces. An error
  // leaves the directory loadable as it was.
  leaseq::Status BeginSnapshot(std::unique_ptr<SnapshotWriter>* snapshot);
  leaseq::Status Install(std::unique_ptr<SnapshotWriter> snapshot);

  const std::string& dir() const;

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes snapshot.G.tmp; Store::Install finishes it.
class SnapshotWriter {
 public:
  ~SnapshotWriter();  // removes the file unless it was installed
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  leaseq::Status Add(const Records& records);
  uint64_t bytes() const;

  struct Impl;

 private:
  friend class Store;
  explicit SnapshotWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a journal of `journal_bytes` is due for compaction with `live_bytes` of data:
// once it holds four times the data and at least `min_bytes`.
bool CompactionDue(uint64_t journal_bytes, uint64_t live_bytes, uint64_t min_bytes);

}  // namespace memdb::journal
