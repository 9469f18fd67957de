/*
 * Each change is encoded into a buffer of the calling thread, and Append passes its bytes to the
 * store and keeps the position it returns. Commit waits for the latest position, so it must run on
 * the thread that made the changes.
 */
#include "memdb/engine/durability.h"

#include <cstdio>
#include <cstdlib>

namespace memdb {
namespace {

// What the command running on this thread has appended, and to which journal.
struct Pending {
  // Keeps Commit on one Durability from waiting for a position in another's journal.
  const Durability* owner = nullptr;
  // 0 means nothing is waiting for Commit.
  uint64_t position = 0;
  journal::Records records;  // reused, so a record costs no allocation
};
thread_local Pending pending;

}  // namespace

Durability::Durability(std::unique_ptr<journal::Store> store) : store_(std::move(store)) {}

void Durability::Append(const journal::Records& records) {
  uint64_t position = store_->Append(records.bytes());
  pending.owner = this;
  pending.position = position;
  // `records` is this same buffer, so it is cleared only once the store has taken its bytes.
  pending.records.clear();
}

void Durability::Insert(std::string_view ns, uint64_t seq, const bson_t& doc) {
  pending.records.Insert(ns, seq, doc);
  Append(pending.records);
}

void Durability::Replace(std::string_view ns, uint64_t seq, const bson_t& doc) {
  pending.records.Replace(ns, seq, doc);
  Append(pending.records);
}

void Durability::Delete(std::string_view ns, uint64_t seq) {
  pending.records.Delete(ns, seq);
  Append(pending.records);
}

void Durability::Create(std::string_view ns, uint64_t next_seq) {
  pending.records.Create(ns, next_seq);
  Append(pending.records);
}

void Durability::Drop(std::string_view ns) {
  pending.records.Drop(ns);
  Append(pending.records);
}

void Durability::CreateIndex(std::string_view ns, const bson_t& def) {
  pending.records.CreateIndex(ns, def);
  Append(pending.records);
}

void Durability::DropIndex(std::string_view ns, std::string_view name) {
  pending.records.DropIndex(ns, name);
  Append(pending.records);
}

bool Durability::Commit() {
  if (pending.owner != this || pending.position == 0) return false;
  const uint64_t position = pending.position;
  // Reset so that a later command on this thread that writes nothing does not wait again.
  pending.position = 0;
  if (leaseq::Status error = store_->Wait(position); !error.ok()) {
    std::fprintf(stderr, "memdb: %s; stopping: memory holds writes the disk may lack\n",
                 std::string(error.message()).c_str());
    // Ends the process without running destructors or exit handlers, and before the caller can
    // send a reply.
    std::_Exit(1);
  }
  return true;
}

}  // namespace memdb
