/*
 * Turns a sort specification into parsed keys and ranks documents by them. Parse checks and splits
 * each field path, KeysOf reduces a document to one value per key, and Compare walks two such
 * lists in key order. The lists carry no field names, so both must come from the same SortOrder.
 */
#include "memdb/engine/sort.h"

#include <string_view>

#include "memdb/engine/value.h"

namespace memdb {

namespace {

bool Direction(const bson_value_t& v, int* dir) {
  double d;
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      d = v.value.v_int32;
      break;
    case BSON_TYPE_INT64:
      d = double(v.value.v_int64);
      break;
    case BSON_TYPE_DOUBLE:
      d = v.value.v_double;
      break;
    default:
      return false;
  }
  // A double 1.0 passes as 1, while 0, 1.5 and NaN are refused.
  if (d != 1 && d != -1) return false;
  *dir = d > 0 ? 1 : -1;
  return true;
}

}  // namespace

Status SortOrder::Parse(const bson_t& keys, SortOrder* out) {
  // Built aside, so a refused key leaves *out untouched.
  SortOrder s;
  bson_iter_t it;
  bson_iter_init(&it, &keys);
  while (bson_iter_next(&it)) {
    std::string_view field(bson_iter_key(&it), bson_iter_key_len(&it));
    const bson_value_t& v = *bson_iter_value(&it);
    if (v.value_type == BSON_TYPE_DOCUMENT) {
      return Status::Database(
          code::kBadValue, "memdb does not support $meta sort keys: '" + std::string(field) + "'");
    }
    Key key;
    if (!Direction(v, &key.direction)) {
      return Status::Database(
          code::kBadValue, "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
    }
    key.dotted = std::string(field);
    key.path = SplitPath(field);
    for (const std::string& c : key.path) {
      if (c.empty())
        return Status::Database(code::kBadValue, "FieldPath field names may not be empty strings.");
      if (c[0] == '$') {
        return Status::Database(code::kBadValue, "FieldPath field names may not start with '$'.");
      }
    }
    s.keys_.push_back(std::move(key));
  }
  *out = std::move(s);
  return {};
}

std::vector<bson_value_t> SortOrder::KeysOf(const bson_t& doc) const {
  std::vector<bson_value_t> keys;
  keys.reserve(keys_.size());
  std::vector<Reached> reached;
  bson_value_t root = DocumentValue(doc);
  for (const Key& k : keys_) {
    reached.clear();
    ReachValues(root, k.path, LeafArrays::kElementsOnly, &reached);
    // Null stands when the path reaches nothing, so the list still has one value for this key.
    bson_value_t best{};
    best.value_type = BSON_TYPE_NULL;
    bool first = true;
    for (const Reached& r : reached) {
      bson_value_t v = r.value;
      if (r.missing) {
        v = bson_value_t{};
        v.value_type = BSON_TYPE_NULL;
      }
      // For [3, 1, 7], direction 1 ends with 1; direction -1 flips the sign, so 7 replaces 3 and
      // stays.
      if (first || CompareValues(v, best) * k.direction < 0) best = v;
      first = false;
    }
    keys.push_back(best);
  }
  return keys;
}

int SortOrder::Compare(const std::vector<bson_value_t>& a,
                       const std::vector<bson_value_t>& b) const {
  // Later keys only break ties; with no keys, all documents compare equal.
  for (size_t i = 0; i < keys_.size(); ++i) {
    int c = CompareValues(a[i], b[i]);
    if (c != 0) return c * keys_[i].direction;
  }
  return 0;
}

}  // namespace memdb
