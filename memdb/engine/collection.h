// One collection: its documents in insertion order and the unique index on "_id".
#pragma once

#include <bson/bson.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "bson/owned.h"
#include "status.h"

namespace memdb {

class Durability;

// Stored documents are immutable; an update swaps in a new one. Readers that still
// hold the old one (a reply being built, a sorted cursor) keep it alive.
using Doc = std::shared_ptr<const bson_t>;

Doc MakeDoc(leaseq::BsonPtr doc);

class Collection {
 public:
  // Documents by insertion sequence: the order of unsorted results. A document
  // keeps its sequence when it is updated.
  using Docs = std::map<uint64_t, Doc>;

  // `doc` must carry "_id" as its first field. Fails with DuplicateKey when it is taken.
  Status Insert(leaseq::BsonPtr doc, const std::string& ns);

  // Swaps in a new version of the document at `seq`; its "_id" must not change.
  void Replace(uint64_t seq, leaseq::BsonPtr doc);

  void Erase(uint64_t seq);

  // From now on each change is also appended to `log` as a change of namespace `ns`.
  void Log(Durability* log, std::string ns);
  // Puts a loaded document back at its sequence, without logging it.
  Status Restore(uint64_t seq, leaseq::BsonPtr doc, const std::string& ns);
  uint64_t next_seq() const { return next_seq_; }
  void set_next_seq(uint64_t seq) { next_seq_ = std::max(next_seq_, seq); }

  const Docs& docs() const { return docs_; }

 private:
  struct IdKey {
    leaseq::BsonPtr holder;  // {"": _id}
    bson_value_t value;      // views `holder`
  };
  struct IdLess {
    using is_transparent = void;
    bool operator()(const IdKey& a, const IdKey& b) const;
    bool operator()(const IdKey& a, const bson_value_t& b) const;
    bool operator()(const bson_value_t& a, const IdKey& b) const;
  };

  Docs docs_;
  Status Place(uint64_t seq, leaseq::BsonPtr doc, const std::string& ns);

  std::map<IdKey, uint64_t, IdLess> ids_;
  uint64_t next_seq_ = 1;
  Durability* log_ = nullptr;
  std::string ns_;
};

// The "_id" of a stored document (its first field).
bson_value_t IdOf(const bson_t& doc);

}  // namespace memdb
