/*
 * Plans the query, then runs it for at most one result.
 */
#include "memdb/engine/selection.h"

namespace memdb {

Selected SelectFirst(const Collection& coll, const Matcher& filter, const SortOrder& order,
                     Plan* plan, ScanCounts* counts) {
  *plan = ChoosePlan(coll, filter, order);
  auto first = RunSorted(coll, *plan, filter, order, 0, 1, counts);
  // A failed $expr shows in the filter's status only after the run.
  if (first.empty() || !filter.status().ok()) return {};
  return {first[0].first, std::move(first[0].second)};
}

}  // namespace memdb
