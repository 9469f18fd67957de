/*
 * Keeps documents in a map by sequence number, with the indexes and the byte total in step with
 * it. Insert and Restore both go through Place, which runs its checks before it changes anything;
 * Replace follows the same order. Insert, Replace and Erase append to the log, when one is set,
 * only after the change is made in memory. No lock is taken here, so callers must guard the
 * collection themselves.
 */
#include "memdb/engine/collection.h"

#include <algorithm>

#include "memdb/engine/durability.h"
#include "memdb/engine/value.h"

namespace memdb {

Doc MakeDoc(leaseq::BsonPtr doc) { return Doc(doc.release(), leaseq::BsonDeleter{}); }

bson_value_t IdOf(const bson_t& doc) {
  bson_value_t id{};
  FindField(DocumentValue(doc), "_id", &id);
  return id;
}

IndexDef IdIndexSpec() {
  IndexDef def;
  def.name = "_id_";
  def.fields.push_back({"_id", SplitPath("_id"), 1});
  def.key_pattern = leaseq::NewBson();
  BSON_APPEND_INT32(def.key_pattern.get(), "_id", 1);
  def.unique = true;
  def.is_id = true;
  return def;
}

// The "_id" index must stay at the front: id_index() returns the first entry, and CheckUnique
// skips it by position.
Collection::Collection() { indexes_.push_back(std::make_unique<Index>(IdIndexSpec())); }

Status Collection::CheckIndexes(const bson_t& doc) const {
  for (const auto& index : indexes_) {
    Status s = index->CheckDocument(doc);
    if (!s.ok()) return s;
  }
  return {};
}

Status Collection::Insert(leaseq::BsonPtr doc, const std::string& ns) {
  const uint64_t seq = next_seq_;
  Status s = Place(seq, std::move(doc), ns);
  if (!s.ok()) return s;
  // A failed insert uses up no sequence number.
  ++next_seq_;
  // The stored document is logged, because `doc` was moved into Place.
  if (log_) log_->Insert(ns_, seq, *docs_.at(seq));
  return {};
}

Status Collection::Restore(uint64_t seq, leaseq::BsonPtr doc, const std::string& ns) {
  Status s = Place(seq, std::move(doc), ns);
  // Keeps later inserts above each restored sequence: with next_seq_ at 5, restoring 7 makes it 8,
  // while restoring 3 leaves it at 5.
  if (s.ok()) next_seq_ = std::max(next_seq_, seq + 1);
  return s;
}

Status Collection::CheckUnique(const bson_t& doc, uint64_t seq, const std::string& ns) const {
  for (size_t i = 1; i < indexes_.size(); ++i) {
    Status s = indexes_[i]->CheckUnique(doc, seq, ns);
    if (!s.ok()) return s;
  }
  return {};
}

Status Collection::Place(uint64_t seq, leaseq::BsonPtr doc, const std::string& ns) {
  // The "_id" index is asked here because the private CheckUnique starts at the second index. When
  // the key is found, the index's own CheckUnique supplies the status to return.
  if (id_index().FindEqual(*doc)) return id_index().CheckUnique(*doc, 0, ns);
  Status s = CheckIndexes(*doc);
  if (s.ok()) s = CheckUnique(*doc, 0, ns);
  if (!s.ok()) return s;
  bytes_ += doc->len;
  // A std::map does not move its nodes, so the address given to the indexes holds until this entry
  // is erased.
  const Doc* slot = &docs_.emplace(seq, MakeDoc(std::move(doc))).first->second;
  for (const auto& index : indexes_) index->Add(seq, slot);
  return {};
}

Status Collection::Replace(uint64_t seq, leaseq::BsonPtr doc, const std::string& ns) {
  auto it = docs_.find(seq);
  // A sequence that is gone counts as success, with nothing changed or logged.
  if (it == docs_.end()) return {};
  Status s = CheckIndexes(*doc);
  // Passing `seq` lets the new version keep the unique keys its old version holds.
  if (s.ok()) s = CheckUnique(*doc, seq, ns);
  if (!s.ok()) return s;
  Doc old = std::move(it->second);  // alive until every index has let go of it
  bytes_ += doc->len;
  bytes_ -= old->len;
  it->second = MakeDoc(std::move(doc));
  for (const auto& index : indexes_) index->Replace(seq, *old, &it->second);
  if (log_) log_->Replace(ns_, seq, *it->second);
  return {};
}

uint32_t Collection::Erase(uint64_t seq) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return 0;
  const uint32_t len = it->second->len;
  // The indexes are given the old document to remove its entries, so this must come before
  // docs_.erase frees it. The length was saved above for the same reason.
  for (const auto& index : indexes_) index->Remove(seq, *it->second);
  docs_.erase(it);
  bytes_ -= len;
  if (log_) log_->Delete(ns_, seq);
  return len;
}

void Collection::Log(Durability* log, std::string ns) {
  log_ = log;
  ns_ = std::move(ns);
}

const Doc* Collection::Get(uint64_t seq) const {
  auto it = docs_.find(seq);
  return it == docs_.end() ? nullptr : &it->second;
}

const Index* Collection::FindIndex(std::string_view name) const {
  for (const auto& index : indexes_) {
    if (index->def().name == name) return index.get();
  }
  return nullptr;
}

Status Collection::AddIndex(IndexDef def, const std::string& ns) {
  auto index = std::make_unique<Index>(std::move(def));
  for (const auto& [seq, doc] : docs_) {
    Status s = index->CheckDocument(*doc);
    if (s.ok()) {
      // The new index holds just the documents walked so far, so the second of two that share a
      // unique key fails here. The index joins indexes_ only after the whole walk, and an early
      // return destroys it.
      s = index->CheckUnique(*doc, seq, ns);
      if (s.ok()) index->Add(seq, &doc);
    }
    if (!s.ok()) return s.WithPrefix("Index build failed: ");
  }
  indexes_.push_back(std::move(index));
  return {};
}

void Collection::DropIndex(const Index* index) {
  // Matches by address and destroys the index, so pointers to it, such as one from FindIndex, are
  // dead afterwards.
  std::erase_if(indexes_, [&](const auto& i) { return i.get() == index; });
}

}  // namespace memdb
