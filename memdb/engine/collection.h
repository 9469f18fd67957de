// One collection: its documents in insertion order and its indexes, the "_id"
// index first.
#pragma once

#include <bson/bson.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "memdb/engine/index.h"
#include "memdb/engine/status.h"

namespace memdb {

class Durability;

Doc MakeDoc(leaseq::BsonPtr doc);

class Collection {
 public:
  // Documents by insertion sequence: the order of unsorted results. A document
  // keeps its sequence when it is updated.
  using Docs = std::map<uint64_t, Doc>;

  Collection();

  // `doc` must carry "_id" as its first field. Fails with DuplicateKey when it is
  // taken, or when an index cannot hold it; nothing changes then.
  Status Insert(leaseq::BsonPtr doc, const std::string& ns);

  // Swaps in a new version of the document at `seq`; its "_id" must not change.
  // Fails, changing nothing, when an index cannot hold it (DuplicateKey for a unique one).
  Status Replace(uint64_t seq, leaseq::BsonPtr doc, const std::string& ns);

  // Returns the size of the document erased (0: there was none).
  uint32_t Erase(uint64_t seq);

  // From now on each change of a document is also appended to `log`, as one of namespace
  // `ns`. (Index changes are logged by the commands that make them.)
  void Log(Durability* log, std::string ns);
  // Puts a loaded document back at its sequence, without logging it.
  Status Restore(uint64_t seq, leaseq::BsonPtr doc, const std::string& ns);
  uint64_t next_seq() const { return next_seq_; }
  void set_next_seq(uint64_t seq) { next_seq_ = std::max(next_seq_, seq); }

  const Docs& docs() const { return docs_; }
  uint64_t bytes() const { return bytes_; }  // of the documents
  // The document at `seq`, or null when it is gone.
  const Doc* Get(uint64_t seq) const;

  const std::vector<std::unique_ptr<Index>>& indexes() const { return indexes_; }
  const Index& id_index() const { return *indexes_.front(); }
  const Index* FindIndex(std::string_view name) const;

  // Builds the index over the documents there are; fails, adding nothing, when one
  // of them cannot be indexed or, for a unique index, two share a key.
  Status AddIndex(IndexDef def, const std::string& ns);
  void DropIndex(const Index* index);

 private:
  Status CheckIndexes(const bson_t& doc) const;
  // The unique indexes but "_id": DuplicateKey when one holds the key of `doc` for another
  // document than the one at `seq` (0: none).
  Status CheckUnique(const bson_t& doc, uint64_t seq, const std::string& ns) const;
  Status Place(uint64_t seq, leaseq::BsonPtr doc, const std::string& ns);

  Docs docs_;
  uint64_t bytes_ = 0;
  std::vector<std::unique_ptr<Index>> indexes_;
  uint64_t next_seq_ = 1;
  Durability* log_ = nullptr;
  std::string ns_;
};

// The "_id" of a stored document (its first field).
bson_value_t IdOf(const bson_t& doc);

// The definition of the index every collection has.
IndexDef IdIndexSpec();

}  // namespace memdb
