// find sort orders and the keys documents sort by.
#pragma once

#include <bson/bson.h>

#include <string>
#include <vector>

#include "memdb/engine/path.h"
#include "memdb/engine/status.h"

namespace memdb {

class SortOrder {
 public:
  // {field: 1 | -1, ...}; $meta and any other value are refused (BadValue).
  static Status Parse(const bson_t& keys, SortOrder* out);

  bool empty() const { return keys_.empty(); }

  // The values a document sorts by, one a key: for an array the smallest element
  // when ascending and the largest when descending; null for a missing field.
  // They point into `doc`.
  std::vector<bson_value_t> KeysOf(const bson_t& doc) const;

  int Compare(const std::vector<bson_value_t>& a, const std::vector<bson_value_t>& b) const;

  struct Key {
    std::string dotted;
    Path path;
    int direction = 1;
  };
  const std::vector<Key>& keys() const { return keys_; }

 private:
  std::vector<Key> keys_;
};

}  // namespace memdb
