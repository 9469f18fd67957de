#include "collection.h"

#include "durability.h"
#include "value.h"

namespace memdb {

Doc MakeDoc(leaseq::BsonPtr doc) { return Doc(doc.release(), leaseq::BsonDeleter{}); }

bson_value_t IdOf(const bson_t& doc) {
  bson_value_t id{};
  FindField(DocumentValue(doc), "_id", &id);
  return id;
}

bool Collection::IdLess::operator()(const IdKey& a, const IdKey& b) const {
  return CompareValues(a.value, b.value) < 0;
}
bool Collection::IdLess::operator()(const IdKey& a, const bson_value_t& b) const {
  return CompareValues(a.value, b) < 0;
}
bool Collection::IdLess::operator()(const bson_value_t& a, const IdKey& b) const {
  return CompareValues(a, b.value) < 0;
}

Status Collection::Insert(leaseq::BsonPtr doc, const std::string& ns) {
  const uint64_t seq = next_seq_;
  Status s = Place(seq, std::move(doc), ns);
  if (s.ok()) {
    ++next_seq_;
    if (log_) log_->Insert(ns_, seq, *docs_.at(seq));
  }
  return s;
}

Status Collection::Restore(uint64_t seq, leaseq::BsonPtr doc, const std::string& ns) {
  Status s = Place(seq, std::move(doc), ns);
  if (s.ok()) next_seq_ = std::max(next_seq_, seq + 1);
  return s;
}

Status Collection::Place(uint64_t seq, leaseq::BsonPtr doc, const std::string& ns) {
  bson_value_t id = IdOf(*doc);
  if (ids_.find(id) != ids_.end()) {
    return Error(code::kDuplicateKey, "E11000 duplicate key error collection: " + ns +
                                          " index: _id_ dup key: { _id: " + FormatValue(id) + " }");
  }
  IdKey key{leaseq::NewBson(), {}};
  bson_append_value(key.holder.get(), "", 0, &id);
  bson_iter_t it;
  bson_iter_init(&it, key.holder.get());
  bson_iter_next(&it);
  key.value = *bson_iter_value(&it);
  ids_.emplace(std::move(key), seq);
  docs_.emplace(seq, MakeDoc(std::move(doc)));
  return {};
}

void Collection::Replace(uint64_t seq, leaseq::BsonPtr doc) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return;
  it->second = MakeDoc(std::move(doc));
  if (log_) log_->Replace(ns_, seq, *it->second);
}

void Collection::Log(Durability* log, std::string ns) {
  log_ = log;
  ns_ = std::move(ns);
}

void Collection::Erase(uint64_t seq) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return;
  auto id = ids_.find(IdOf(*it->second));
  if (id != ids_.end()) ids_.erase(id);
  docs_.erase(it);
  if (log_) log_->Delete(ns_, seq);
}

}  // namespace memdb
