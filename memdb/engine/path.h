// Dotted field paths and the values they reach inside a document.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>
#include <vector>

namespace memdb {

using Path = std::vector<std::string>;

Path SplitPath(std::string_view dotted);

// True for a path component that can address an array element: "0", "12", not "01".
bool IsArrayIndex(std::string_view component, size_t* index = nullptr);

// One value reached by a path, or the absence of one (a missing field).
struct Reached {
  bson_value_t value{};
  bool missing = false;
};

enum class LeafArrays {
  kWholeAndElements,  // queries: an array at the end matches as a whole or by any element
  kElementsOnly,      // sorting: an array at the end stands for its elements
};

// Follows `path` from `doc` (a document value) the way queries do: documents inside
// arrays are searched for the rest of the path, numeric components also index
// arrays, and every branch that ends early yields a missing entry.
void ReachValues(const bson_value_t& doc, const Path& path, LeafArrays leaf,
                 std::vector<Reached>* out);

}  // namespace memdb
