// The one document a findAndModify acts on.
#pragma once

#include <cstdint>

#include "memdb/engine/collection.h"
#include "memdb/engine/matcher.h"
#include "memdb/engine/planner.h"
#include "memdb/engine/sort.h"

namespace memdb {

struct Selected {
  uint64_t seq = 0;
  Doc doc;  // null when nothing matched
};

// The first document of `coll` that `filter` matches in `order`, or in the plan's
// own order when `order` is empty (an index's, else insertion order), planned as a
// find is. `*plan` is the plan chosen and `*counts` what it examined. When an $expr
// of the filter fails, nothing is selected and filter.status() says why.
Selected SelectFirst(const Collection& coll, const Matcher& filter, const SortOrder& order,
                     Plan* plan, ScanCounts* counts);

}  // namespace memdb
