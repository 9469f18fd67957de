/*
 * Splits dotted paths and follows them through a document, appending what they reach to a list the
 * caller supplies. ReachValues starts Walk at the first component, and Walk recurses through
 * documents and arrays, adding values or missing entries as it goes.
 */
#include "memdb/engine/path.h"

#include "memdb/engine/value.h"

namespace memdb {

Path SplitPath(std::string_view dotted) {
  Path out;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    // For the last component `dot` is npos and substr clips the length to the end. "a." gives "a"
    // and "", and an empty path gives one empty component.
    out.emplace_back(dotted.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool IsArrayIndex(std::string_view c, size_t* index) {
  // Nine digits at most keep the sum below from overflowing.
  if (c.empty() || c.size() > 9 || (c.size() > 1 && c[0] == '0')) return false;
  size_t v = 0;
  for (char ch : c) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<size_t>(ch - '0');
  }
  if (index) *index = v;
  return true;
}

namespace {

void ForEachElement(const bson_value_t& array, auto&& fn) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, array.value.v_doc.data, array.value.v_doc.data_len)) return;
  while (bson_iter_next(&it)) fn(*bson_iter_value(&it));
}

void Walk(const bson_value_t& v, const Path& path, size_t i, LeafArrays leaf,
          std::vector<Reached>* out) {
  if (i == path.size()) {
    bool is_array = v.value_type == BSON_TYPE_ARRAY;
    if (!is_array || leaf == LeafArrays::kWholeAndElements) out->push_back({v, false});
    if (is_array) {
      size_t before = out->size();
      // Opens one level only: [[1]] yields [1], not 1.
      ForEachElement(v, [&](const bson_value_t& e) { out->push_back({e, false}); });
      if (leaf == LeafArrays::kElementsOnly && out->size() == before) {
        // An empty array sorts before null, like undefined.
        bson_value_t undef{};
        undef.value_type = BSON_TYPE_UNDEFINED;
        out->push_back({undef, false});
      }
    }
    return;
  }
  bson_value_t next;
  if (v.value_type == BSON_TYPE_DOCUMENT) {
    if (FindField(v, path[i], &next)) {
      Walk(next, path, i + 1, leaf, out);
    } else {
      out->push_back({{}, true});
    }
    return;
  }
  if (v.value_type == BSON_TYPE_ARRAY) {
    // A number may be a position or a field name: "a.0" on a: [{"0": 5}] reaches the element {"0":
    // 5} here and 5 in the loop below.
    if (IsArrayIndex(path[i])) {
      if (FindField(v, path[i], &next)) {
        Walk(next, path, i + 1, leaf, out);
      } else {
        out->push_back({{}, true});
      }
    }
    ForEachElement(v, [&](const bson_value_t& e) {
      // The component is not used up by entering an array, so `i` stays. Scalars and directly
      // nested arrays add nothing.
      if (e.value_type == BSON_TYPE_DOCUMENT) Walk(e, path, i, leaf, out);
    });
    return;
  }
  out->push_back({{}, true});
}

}  // namespace

void ReachValues(const bson_value_t& doc, const Path& path, LeafArrays leaf,
                 std::vector<Reached>* out) {
  Walk(doc, path, 0, leaf, out);
}

}  // namespace memdb
