// Secondary indexes and the "_id" index: keys in memdb's total BSON order, each
// field ascending or descending, and seeks over ranges of them.
#pragma once

#include <bson/bson.h>

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "memdb/engine/matcher.h"
#include "memdb/engine/path.h"
#include "memdb/engine/status.h"

namespace memdb {

// Stored documents are immutable; an update swaps in a new one. Readers that still
// hold the old one (a reply being built, a sorted cursor) keep it alive.
using Doc = std::shared_ptr<const bson_t>;

// One field of a key pattern.
struct KeyField {
  std::string dotted;
  Path path;
  int direction = 1;  // 1 ascending, -1 descending
};

// What createIndexes was given, checked: {v: 2, key: {...}, name: "...", unique?,
// partialFilterExpression?, expireAfterSeconds?}.
struct IndexDef {
  std::string name;
  std::vector<KeyField> fields;
  leaseq::BsonPtr key_pattern;  // as the client wrote it
  bool unique = false;          // the "_id" index is, and is listed without it
  bool is_id = false;
  // A partial index holds only the documents its filter matches.
  leaseq::BsonPtr partial_filter;  // as the client wrote it
  std::shared_ptr<const Matcher> partial;
  // The paths of a filter made only of {path: {$exists: true}}: a query that fixes each of
  // them to a value other than null may use the index. Empty for any other filter.
  std::vector<std::string> partial_exists;
  // A TTL index: its documents are deleted this long after the date they hold.
  std::optional<int64_t> expire_after_seconds;

  // The definition as listIndexes shows it.
  leaseq::BsonPtr Describe() const;
  // Same fields, same directions (1 and 1.0 are one direction).
  bool SameKey(const IndexDef& other) const;
  // Same unique, partial filter and expiry.
  bool SameOptions(const IndexDef& other) const;
  bool SameFilter(const IndexDef& other) const;
};

// Parses one element of createIndexes' "indexes". Refuses what the server refuses
// and what memdb does not build (sparse, text, collation, a filter of $type, a TTL
// index of several fields, ... : BadValue).
Status ParseIndexDef(const bson_iter_t& element, IndexDef* out);

// The default name of a key pattern: "a_1_b_-1".
std::string DefaultIndexName(const bson_t& key_pattern);

// A place in the order of one field's values: at a value, or at the start or end
// of a type bracket (CanonicalType), or before / after every value.
struct Bound {
  enum Kind { kMin, kBracketStart, kValue, kBracketEnd, kMax };
  Kind kind = kMin;
  int bracket = 0;
  bson_value_t value{};  // kValue; views the filter
  bool inclusive = true;
};

// The values of one field from `lo` to `hi` (in ascending order).
struct Interval {
  Bound lo, hi;
};

// Interval lists for the leading fields of a key pattern: every field but the last
// holds single points; the fields after them are unbounded.
// With `skip`, the field before the last is a range too, and the last field's intervals
// hold within each of its values: the scan seeks from one value to the next (as the
// server's index scan does with bounds on a field after a range).
struct IndexBounds {
  std::vector<std::vector<Interval>> fields;
  bool skip = false;
};

class Index {
 public:
  struct Entry {
    // Mutable: an update that keeps a key equal moves the views in place.
    mutable boost::container::small_vector<bson_value_t, 2> key;  // views the document
    uint64_t seq = 0;
    mutable const Doc* doc = nullptr;  // the collection's slot for the document
  };

  explicit Index(IndexDef def);

  const IndexDef& def() const { return def_; }

  // Documents with an array on an indexed path. memdb keeps no keys for them, so a
  // plan may use the index only when there are none (and, for a partial index, only
  // when the query keeps to its documents: Covers).
  bool usable() const { return array_docs_ == 0; }
  bool partial() const { return def_.partial != nullptr; }

  // Whether the index holds `doc`: true but for a partial index whose filter it fails.
  bool InScope(const bson_t& doc) const;

  // Fails with CannotIndexParallelArrays when two indexed fields hold different arrays,
  // and, for a unique index, with BadValue when it would hold an array (memdb keeps no
  // keys for arrays, so it could not tell a duplicate).
  Status CheckDocument(const bson_t& doc) const;

  // For a unique index: DuplicateKey, as the server words it, when another document
  // than the one at `seq` (0: a new one) holds the key of `doc`.
  Status CheckUnique(const bson_t& doc, uint64_t seq, const std::string& ns) const;

  // For the unique "_id" index: the entry with the same key as `doc`, or with the
  // key `value` (one field), if any.
  const Entry* FindEqual(const bson_t& doc) const;
  const Entry* FindKey(const bson_value_t& value) const;

  // The document at `*slot` (sequence `seq`) enters or leaves the index. Replace
  // moves it from `old_doc` to the document now at `*slot`.
  void Add(uint64_t seq, const Doc* slot);
  void Remove(uint64_t seq, const bson_t& doc);
  void Replace(uint64_t seq, const bson_t& old_doc, const Doc* slot);

  // A seek position: exact values for the leading fields, then a cut in the next
  // one between the values before a bound and those after it.
  struct Probe {
    const std::vector<const bson_value_t*>* prefix = nullptr;
    const Bound* bound = nullptr;
    bool low = true;  // a low bound: the cut before its first value; else after its last
  };
  struct Less {
    using is_transparent = void;
    const std::vector<KeyField>* fields;
    bool operator()(const Entry& a, const Entry& b) const;
    bool operator()(const Entry& a, const Probe& p) const;
    bool operator()(const Probe& p, const Entry& a) const;
  };
  using Entries = std::set<Entry, Less>;

 private:
  friend class IndexCursor;

  // The key of `doc`; false when an indexed path meets an array.
  bool KeyOf(const bson_t& doc, Entry* out) const;

  IndexDef def_;
  Entries entries_;
  size_t array_docs_ = 0;
};

// The entries within bounds, in index order or reversed. Valid while the index is
// not changed.
class IndexCursor {
 public:
  IndexCursor(const Index& index, const IndexBounds& bounds, bool backward);
  // The next entry, or null at the end.
  const Index::Entry* Next();

 private:
  struct Range {
    std::vector<const bson_value_t*> prefix;
    const Interval* last = nullptr;      // null: the leading points alone
    std::vector<const Interval*> inner;  // a skip scan: within each value of `last`'s field
  };
  bool Open(size_t i);
  // The entries of `inner_[inner_at_]` under the current value of the skipped field.
  void OpenInner();
  // On to the next inner interval, or the next value of the skipped field; false at the end.
  bool NextInner();

  const Index& index_;
  bool backward_;
  std::vector<Range> ranges_;
  size_t next_range_ = 0;
  Index::Entries::const_iterator it_, end_;
  bool open_ = false;
  // A skip scan: the entries of the skipped field's range still to visit, its current
  // value and the prefix under it.
  const Range* skipping_ = nullptr;
  Index::Entries::const_iterator outer_, outer_end_;
  bson_value_t value_{};
  std::vector<const bson_value_t*> inner_prefix_;
  size_t inner_at_ = 0;
};

// True when `v` lies within `iv`.
bool InInterval(const bson_value_t& v, const Interval& iv);

}  // namespace memdb
