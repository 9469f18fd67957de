/*
 * Turns a find projection into a tree of path components and rebuilds documents through it. Parse
 * settles the mode from the first field other than "_id" and hangs each such path on the tree with
 * AddPath, while "_id" itself is kept apart as a flag. Project then walks a document and the tree
 * side by side: inclusion copies what the tree names, exclusion copies what it does not, and both
 * descend into subdocuments and arrays. Output fields keep the document's order. Project
 * dereferences the tree, so a non-empty specification must have been parsed first.
 */
#include "memdb/engine/projection.h"

#include <string_view>

#include "memdb/engine/path.h"
#include "memdb/engine/value.h"

namespace memdb {

// One path component; "a.b" and "a.c" share the node "a" with children "b" and "c". Below the root
// a finished node is either a leaf, where a path ends, or has children, but not both, and AddPath
// refuses paths that would break this. The transparent std::less<> allows lookup by string_view
// without building a string.
struct Projection::Node {
  bool leaf = false;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

namespace {

using Node = Projection::Node;

std::string_view Key(const bson_iter_t& it) { return {bson_iter_key(&it), bson_iter_key_len(&it)}; }

// Numbers count as true when nonzero, so 1, -1 and 0.5 all include and 0 excludes.
Status ParseValue(std::string_view field, const bson_value_t& v, bool* include) {
  *include = false;
  switch (v.value_type) {
    case BSON_TYPE_BOOL:
      *include = v.value.v_bool;
      return {};
    case BSON_TYPE_INT32:
      *include = v.value.v_int32 != 0;
      return {};
    case BSON_TYPE_INT64:
      *include = v.value.v_int64 != 0;
      return {};
    case BSON_TYPE_DOUBLE:
      *include = v.value.v_double != 0.0;
      return {};
    default:
      return Status::Database(
          code::kBadValue,
          "memdb supports only inclusion and exclusion projections, not the value of '" +
              std::string(field) + "'");
  }
}

// Walks down from the root, creating the nodes that are not there yet, and marks the last one as a
// leaf. A failure can leave part of the path in the tree, so the caller has to drop the tree, as
// Parse does.
Status AddPath(Node* root, std::string_view dotted) {
  Node* cur = root;
  std::string prefix;
  Path path = SplitPath(dotted);
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& c = path[i];
    if (c.empty())
      return Status::Database(code::kBadValue, "FieldPath field names may not be empty strings.");
    if (c[0] == '$') {
      return Status::Database(code::kBadValue, "memdb does not support projection operators: '" +
                                                   std::string(dotted) + "'");
    }
    prefix += prefix.empty() ? c : "." + c;
    // A new component gets a null slot here, which is how the checks below tell it from a node
    // left by an earlier path.
    auto& child = cur->children[c];
    if (child && child->leaf) {
      if (i + 1 == path.size()) {  // the same path twice
        return Status::Database(code::kProjectionPathCollisionPrefix,
                                "Path collision at " + std::string(dotted));
      }
      // An earlier path already takes in this whole subtree: with "a" present, "a.b.c" stops at
      // "a" and reports the rest as "b.c".
      std::string rest(dotted.substr(prefix.size() + 1));
      return Status::Database(
          code::kProjectionPathCollision,
          "Path collision at " + std::string(dotted) + " remaining portion " + rest);
    }
    if (!child) child = std::make_unique<Node>();
    if (i + 1 == path.size()) {
      // The reverse collision: "a.b" came first and "a" would now swallow it.
      if (!child->children.empty()) {
        return Status::Database(code::kProjectionPathCollisionPrefix,
                                "Path collision at " + std::string(dotted));
      }
      child->leaf = true;
    }
    cur = child.get();
  }
  return {};
}

void AppendValue(bson_t* out, std::string_view key, const bson_value_t& v) {
  bson_append_value(out, key.data(), static_cast<int>(key.size()), &v);
}

void Include(const Node& n, const bson_value_t& doc, bson_t* out, bool top, bool keep_id);

// Inclusion into an array keeps only its documents (and nested arrays), projected.
void IncludeArray(const Node& n, const bson_value_t& array, bson_t* out) {
  bson_iter_t it;
  bson_iter_init_from_data(&it, array.value.v_doc.data, array.value.v_doc.data_len);
  // Counts the elements kept, not those read, so the output keys have no gaps: under {"x.a": 1},
  // x: [7, {a: 1, b: 2}, [{a: 3}]] becomes [{a: 1}, [{a: 3}]] with keys "0" and "1".
  uint32_t i = 0;
  while (bson_iter_next(&it)) {
    const bson_value_t& e = *bson_iter_value(&it);
    std::string key = std::to_string(i);
    if (e.value_type == BSON_TYPE_DOCUMENT) {
      bson_t child;
      bson_append_document_begin(out, key.c_str(), -1, &child);
      Include(n, e, &child, false, false);
      bson_append_document_end(out, &child);
    } else if (e.value_type == BSON_TYPE_ARRAY) {
      bson_t child;
      bson_append_array_begin(out, key.c_str(), -1, &child);
      IncludeArray(n, e, &child);
      bson_append_array_end(out, &child);
    } else {
      continue;
    }
    ++i;
  }
}

void Include(const Node& n, const bson_value_t& doc, bson_t* out, bool top, bool keep_id) {
  bson_iter_t it;
  bson_iter_init_from_data(&it, doc.value.v_doc.data, doc.value.v_doc.data_len);
  while (bson_iter_next(&it)) {
    std::string_view key = Key(it);
    const bson_value_t& v = *bson_iter_value(&it);
    // Only the document's own "_id" follows the flag; a nested "_id" is an ordinary field and
    // needs a path of its own.
    if (top && key == "_id") {
      if (keep_id) AppendValue(out, key, v);
      continue;
    }
    auto child = n.children.find(key);
    if (child == n.children.end()) continue;
    // A leaf copies the value whole. Where the path goes on, a scalar has nothing further to
    // select and is left out: {a: 5} under {"a.b": 1} gives {}.
    if (child->second->leaf) {
      AppendValue(out, key, v);
    } else if (v.value_type == BSON_TYPE_DOCUMENT) {
      bson_t sub;
      bson_append_document_begin(out, key.data(), static_cast<int>(key.size()), &sub);
      Include(*child->second, v, &sub, false, false);
      bson_append_document_end(out, &sub);
    } else if (v.value_type == BSON_TYPE_ARRAY) {
      bson_t sub;
      bson_append_array_begin(out, key.data(), static_cast<int>(key.size()), &sub);
      IncludeArray(*child->second, v, &sub);
      bson_append_array_end(out, &sub);
    }
  }
}

void Exclude(const Node& n, const bson_value_t& doc, bson_t* out, bool array);

// Copies a value the excluded path passes through but does not end at. A scalar is kept as it is,
// so {a: 5} under {"a.b": 0} stays {a: 5}, unlike in inclusion.
void ExcludeInto(const Node& n, std::string_view key, const bson_value_t& v, bson_t* out) {
  if (v.value_type == BSON_TYPE_DOCUMENT) {
    bson_t sub;
    bson_append_document_begin(out, key.data(), static_cast<int>(key.size()), &sub);
    Exclude(n, v, &sub, false);
    bson_append_document_end(out, &sub);
  } else if (v.value_type == BSON_TYPE_ARRAY) {
    bson_t sub;
    bson_append_array_begin(out, key.data(), static_cast<int>(key.size()), &sub);
    Exclude(n, v, &sub, true);
    bson_append_array_end(out, &sub);
  } else {
    AppendValue(out, key, v);
  }
}

// In an array the same node applies to every element: its documents lose the
// excluded fields, everything else stays.
void Exclude(const Node& n, const bson_value_t& doc, bson_t* out, bool array) {
  bson_iter_t it;
  bson_iter_init_from_data(&it, doc.value.v_doc.data, doc.value.v_doc.data_len);
  while (bson_iter_next(&it)) {
    std::string_view key = Key(it);
    const bson_value_t& v = *bson_iter_value(&it);
    if (array) {
      // The path has no component for array positions, so the node is handed on unchanged, also to
      // nested arrays. No element is dropped, so the old keys still fit.
      ExcludeInto(n, key, v, out);
      continue;
    }
    auto child = n.children.find(key);
    if (child == n.children.end()) {
      AppendValue(out, key, v);
    } else if (!child->second->leaf) {
      // A leaf matches neither branch, and appending nothing is what removes the field.
      ExcludeInto(*child->second, key, v, out);
    }
  }
}

}  // namespace

// Defaulted here rather than in the header because unique_ptr<Node> needs the complete Node to
// destroy it.
Projection::Projection() = default;
Projection::~Projection() = default;
Projection::Projection(Projection&&) noexcept = default;
Projection& Projection::operator=(Projection&&) noexcept = default;

// Works on a local Projection, so `out` is untouched when an error is returned.
Status Projection::Parse(const bson_t& fields, Projection* out) {
  Projection p;
  auto root = std::make_unique<Node>();
  bool mode_set = false;
  // Two flags, since an "_id" that is not mentioned must stay in the output while {_id: 0} removes
  // it.
  bool id_included = false, id_given = false;
  bson_iter_t it;
  bson_iter_init(&it, &fields);
  while (bson_iter_next(&it)) {
    std::string_view field = Key(it);
    const bson_value_t& v = *bson_iter_value(&it);
    if (v.value_type == BSON_TYPE_DOCUMENT) {
      return Status::Database(code::kBadValue,
                              "memdb does not support projection operators or expressions: '" +
                                  std::string(field) + "'");
    }
    bool include = false;
    Status s = ParseValue(field, v, &include);
    if (!s.ok()) return s;
    if (field == "_id") {
      id_given = true;
      id_included = include;
      continue;
    }
    // The first field other than "_id" fixes the mode and later ones must agree: {a: 1, b: 0}
    // fails, {_id: 0, a: 1} does not.
    if (!mode_set) {
      p.inclusion_ = include;
      mode_set = true;
    } else if (include != p.inclusion_) {
      if (include) {
        return Status::Database(
            code::kProjectionInclusionInExclusion,
            "Cannot do inclusion on field " + std::string(field) + " in exclusion projection");
      }
      return Status::Database(
          code::kProjectionExclusionInInclusion,
          "Cannot do exclusion on field " + std::string(field) + " in inclusion projection");
    }
    s = AddPath(root.get(), field);
    if (!s.ok()) return s;
  }
  if (!mode_set && !id_given) {
    *out = std::move(p);  // {} returns whole documents
    return {};
  }
  // With no other field the tree stays empty: {_id: 1} then includes nothing but "_id", and {_id:
  // 0} excludes nothing but "_id".
  if (!mode_set) p.inclusion_ = id_included;  // {_id: 1} or {_id: 0} alone
  p.exclude_id_ = id_given && !id_included;
  // A set root is what makes empty() false, even when the tree has no paths.
  p.root_ = std::move(root);
  *out = std::move(p);
  return {};
}

leaseq::BsonPtr Projection::Project(const bson_t& doc) const {
  leaseq::BsonPtr out = leaseq::NewBson();
  bson_t* sub = out.get();
  bson_value_t v = DocumentValue(doc);
  if (inclusion_) {
    Include(*root_, v, sub, true, !exclude_id_);
    return out;
  }
  // The top level is walked here instead of through Exclude because "_id" obeys the flag and not
  // the tree.
  bson_iter_t it;
  bson_iter_init(&it, &doc);
  while (bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (k == "_id") {
      if (!exclude_id_) AppendValue(sub, k, *bson_iter_value(&it));
      continue;
    }
    auto child = root_->children.find(k);
    if (child == root_->children.end()) {
      AppendValue(sub, k, *bson_iter_value(&it));
    } else if (!child->second->leaf) {
      ExcludeInto(*child->second, k, *bson_iter_value(&it), sub);
    }
  }
  return out;
}

}  // namespace memdb
