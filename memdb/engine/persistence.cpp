/*
 * Waits for a command's journal records and, when the journal has grown enough, rewrites the
 * catalog as a snapshot on a background thread. Commit claims the atomic compacting flag, so one
 * compaction runs at a time, and the thread it starts calls Compact and then clears the flag.
 * Compact lists the collections, copies them chunk by chunk so that writers are held up only
 * briefly, and installs the finished snapshot. Either way it sets live_bytes, which the next
 * Commit weighs the journal against.
 */
#include "memdb/engine/persistence.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "memdb/journal/store.h"

namespace memdb {

using Clock = std::chrono::steady_clock;

Persistence::~Persistence() {
  // Destroying a joinable std::thread ends the process, and the running compaction still uses this
  // object.
  if (compactor_.joinable()) compactor_.join();
}

void Persistence::Commit(Catalog& catalog) {
  if (!durability->Commit()) return;
  journal::Store& store = durability->store();
  if (durability->compacting.load() ||
      !journal::CompactionDue(store.JournalBytes(), durability->live_bytes.load(),
                              durability->compact_min_bytes)) {
    return;
  }
  bool idle = false;
  // Two commands can both get past the load above; the exchange lets one of them go on to touch
  // compactor_, which has no lock of its own.
  if (!durability->compacting.compare_exchange_strong(idle, true)) return;
  // The last compaction's thread has cleared the flag as its last act.
  if (compactor_.joinable()) compactor_.join();
  compactor_ = std::thread([this, &catalog] {
    Compact(catalog);
    durability->compacting = false;
  });
}

void Persistence::Compact(Catalog& catalog) {
  constexpr size_t kChunk = 4096;
  const auto start = Clock::now();
  Clock::duration longest{};
  journal::Store& store = durability->store();
  std::unique_ptr<journal::SnapshotWriter> snapshot;
  leaseq::Status error = store.BeginSnapshot(&snapshot);
  std::vector<std::string> names;
  {
    // Only the names are copied under this lock. A collection that is gone by its turn reads as
    // null below and is passed over.
    std::shared_lock lock(catalog.mu);
    for (const auto& [ns, slot] : catalog.collections) names.push_back(ns);
  }
  uint64_t docs = 0;
  for (size_t i = 0; snapshot && error.ok() && i < names.size(); ++i) {
    const std::string& ns = names[i];
    uint64_t last = 0;
    for (bool first = true; error.ok(); first = false) {
      journal::Records records;
      std::vector<std::pair<uint64_t, Doc>> chunk;
      const bool exists = catalog.Read(ns, [&](const Collection* coll) {
        const auto held = Clock::now();
        if (coll == nullptr) return false;
        if (first) {
          // Written with the first chunk even when there are no documents, so an empty collection
          // still reaches the snapshot.
          records.Create(ns, coll->next_seq());
          for (const auto& index : coll->indexes()) {
            if (index.get() != &coll->id_index()) records.CreateIndex(ns, *index->def().Describe());
          }
        }
        // Resumes strictly after the last sequence number written, so changes made between two
        // chunks do not upset the walk.
        for (auto it = coll->docs().upper_bound(last);
             it != coll->docs().end() && chunk.size() < kChunk; ++it) {
          chunk.emplace_back(*it);
        }
        longest = std::max(longest, Clock::now() - held);
        return true;
      });
      if (!exists) break;
      // Stored documents never change, so they are encoded without the lock.
      for (const auto& [seq, doc] : chunk) records.Insert(ns, seq, *doc);
      docs += chunk.size();
      error = snapshot->Add(records);
      // A short chunk is the end. A collection of exactly 4096 documents takes a second pass that
      // finds none.
      if (chunk.size() < kChunk) break;
      last = chunk.back().first;
    }
  }
  // Read now, because Install takes the writer away.
  uint64_t bytes = snapshot ? snapshot->bytes() : 0;
  if (snapshot && error.ok()) error = store.Install(std::move(snapshot));
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  if (!error.ok()) {
    // Retried once the journal has grown as much again.
    durability->live_bytes = store.JournalBytes();
    std::fprintf(stderr, "memdb: compaction failed: %s\n", std::string(error.message()).c_str());
    return;
  }
  durability->live_bytes = bytes;
  std::fprintf(stderr,
               "memdb: compacted the journal of %s into a snapshot: %llu documents, %llu bytes "
               "in %.0f ms; the data was held at most %.2f ms at a time\n",
               store.dir().c_str(), static_cast<unsigned long long>(docs),
               static_cast<unsigned long long>(bytes), ms(Clock::now() - start), ms(longest));
}

}  // namespace memdb
