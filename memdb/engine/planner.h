// Query plans: which index serves a filter (and a sort), and the scans that run
// them. Whatever the plan, the documents it yields are exactly those a collection
// scan would match; an index only narrows what is examined. Index bounds may take
// in more than the filter can match (a superset in memdb's total BSON order), since
// every document is checked against the whole filter.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "memdb/engine/collection.h"
#include "memdb/engine/matcher.h"
#include "memdb/engine/sort.h"

namespace memdb {

// Index keys and documents a plan examined.
struct ScanCounts {
  uint64_t keys = 0;
  uint64_t docs = 0;
  uint64_t matched = 0;  // documents the scan passed on
};

struct Plan {
  enum Kind { kCollScan, kIdHack, kIndexScan };
  Kind kind = kCollScan;
  const Index* index = nullptr;  // kIdHack, kIndexScan
  IndexBounds bounds;            // kIndexScan
  bool backward = false;
  // The scan yields documents in the sort order asked for, so no sort is needed.
  bool sorted = false;
  bson_value_t id{};  // kIdHack; views the matcher's filter
};

// The plan for documents of `coll` matching `m` in `order` (may be empty). An
// "_id" lookup alone is served by the "_id" index; otherwise the usable index with
// the longest equality prefix, a range after it, and the order asked for wins.
Plan ChoosePlan(const Collection& coll, const Matcher& m, const SortOrder& order);

// The matching documents of a plan, one by one in plan order. Valid while the
// collection is not changed.
class PlanRunner {
 public:
  PlanRunner(const Collection& coll, const Plan& plan, const Matcher& m);

  // The next matching document; false at the end.
  bool Next(uint64_t* seq, const Doc** doc);
  // The sequences of the documents still to visit, matching or not, unfetched.
  void Rest(std::vector<uint64_t>* out);

  const ScanCounts& counts() const { return counts_; }

 private:
  const Collection& coll_;
  const Plan& plan_;
  const Matcher& m_;
  ScanCounts counts_;
  Collection::Docs::const_iterator coll_it_;  // kCollScan
  bool id_done_ = false;                      // kIdHack
  std::optional<IndexCursor> cursor_;         // kIndexScan
};

// The matching documents in `order` (plan order when empty), from `skip` on and at
// most `limit` of them (0: no limit), with their sequences. Ties in `order` come in
// insertion order, or in index order when the index gives the order.
std::vector<std::pair<uint64_t, Doc>> RunSorted(const Collection& coll, const Plan& plan,
                                                const Matcher& m, const SortOrder& order,
                                                int64_t skip, int64_t limit, ScanCounts* counts);

}  // namespace memdb
