// The one document a findAndModify acts on.
#pragma once

#include <cstdint>

#include "collection.h"
#include "matcher.h"
#include "sort.h"

namespace memdb {

// What a selection looked at, as serverStatus counts it.
struct Examined {
  uint64_t keys = 0;  // index keys
  uint64_t docs = 0;  // documents
};

struct Selected {
  uint64_t seq = 0;
  Doc doc;  // null when nothing matched
};

// The first document of `coll` that `filter` matches in `order` (insertion order
// when `order` is empty; documents that sort alike keep insertion order). Adds
// what it looked at to `*examined`. When an $expr of the filter fails, nothing is
// selected and filter.status() says why.
Selected SelectFirst(const Collection& coll, const Matcher& filter, const SortOrder& order,
                     Examined* examined);

}  // namespace memdb
