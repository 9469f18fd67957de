#include "selection.h"

namespace memdb {

Selected SelectFirst(const Collection& coll, const Matcher& filter, const SortOrder& order,
                     Examined* examined) {
  Selected best;
  std::vector<bson_value_t> best_keys;
  for (const auto& [seq, doc] : coll.docs()) {
    ++examined->docs;
    if (!filter.Matches(*doc)) {
      if (!filter.status().ok()) return {};
      continue;
    }
    if (order.empty()) return {seq, doc};
    std::vector<bson_value_t> keys = order.KeysOf(*doc);
    if (!best.doc || order.Compare(keys, best_keys) < 0) {
      best = {seq, doc};
      best_keys = std::move(keys);
    }
  }
  return best;
}

}  // namespace memdb
