/*
 * Applies updates to BSON documents by building a new document and leaving the source as it was.
 * Update::Parse turns the modifiers into a tree of Node with one level per path component.
 * Update::Apply then walks the source and that tree together: fields present in both go through
 * ApplyToValue, and those the source lacks go through Create. Replacements and pipelines bypass
 * the tree and are copied field by field. Node values are shallow views into BSON held elsewhere,
 * so that BSON has to outlive the tree. An error leaves the caller's output untouched, since
 * results are assigned at the very end.
 */
#include "memdb/engine/update.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memdb/engine/parse_cache.h"
#include "memdb/engine/path.h"
#include "memdb/engine/value.h"

namespace memdb {

namespace {

// Numeric names first and in numeric order, then the rest by bytes. (A strict
// order is needed for the map; mixed numeric and other names are rare.)
struct FieldOrder {
  // "2" sorts before "10", and both before "a". Two names that parse to the same index fall
  // through to the byte comparison, so different names are never equivalent keys. ApplyToArray
  // depends on the ascending order when it extends an array.
  bool operator()(const std::string& a, const std::string& b) const {
    size_t ia, ib;
    bool na = IsArrayIndex(a, &ia), nb = IsArrayIndex(b, &ib);
    if (na != nb) return na;
    if (na && ia != ib) return ia < ib;
    return a < b;
  }
};

// The widest gap allowed between an array's current end and a new index, all of it filled with
// nulls. With 3 elements, index 1500003 is accepted and 1500004 is refused.
constexpr size_t kMaxArrayPadding = 1500000;

}  // namespace

// One component of an update path. Only a kInner node has children: AddPath refuses both to
// descend through an operator node and to end on a node that already exists.
struct Update::Node {
  enum Op { kInner, kSet, kUnset, kInc };
  Op op = kInner;
  // A shallow copy whose strings and documents still point into the parsed BSON. It is the new
  // value for kSet and the amount for kInc; kUnset stores it but it is not read.
  bson_value_t value{};
  // The full dotted path from the root, kept for conflict messages and for the field name that
  // Increment reports.
  std::string path;
  std::map<std::string, std::unique_ptr<Node>, FieldOrder> children;
};

namespace {

using Node = Update::Node;

std::string_view Key(const bson_iter_t& it) { return {bson_iter_key(&it), bson_iter_key_len(&it)}; }

// The length is passed explicitly because a string_view need not end in a NUL.
void AppendValue(bson_t* out, std::string_view key, const bson_value_t& v) {
  bson_append_value(out, key.data(), static_cast<int>(key.size()), &v);
}

// Tells whether a subtree could only remove things. Such a subtree has nothing to do where its
// path is absent, so the callers skip it instead of creating parents or reporting an error.
bool OnlyUnsets(const Node& n) {
  if (n.op != Node::kInner) return n.op == Node::kUnset;
  return std::all_of(n.children.begin(), n.children.end(),
                     [](const auto& c) { return OnlyUnsets(*c.second); });
}

// Runs over the whole path before AddPath makes a node. A dollar sign matters only at the start of
// a component, so "a.b$" passes while "a.$b" is refused.
Status CheckPath(std::string_view dotted) {
  if (dotted.empty())
    return Status::Database(code::kEmptyFieldName, "An empty update path is not valid.");
  for (const std::string& c : SplitPath(dotted)) {
    if (c.empty()) {
      return Status::Database(code::kEmptyFieldName,
                              "The update path '" + std::string(dotted) +
                                  "' contains an empty field name, which is not allowed.");
    }
    if (c[0] != '$') continue;
    // "$", "$[]" and "$[x]" are positional syntax and get their own error; other names such as
    // "$b" fall through to the storage error below.
    if (c == "$" || c.rfind("$[", 0) == 0) {
      return Status::Database(code::kBadValue, "memdb does not support positional updates: '" +
                                                   std::string(dotted) + "'");
    }
    return Status::Database(code::kDollarPrefixedFieldName, "The dollar ($) prefixed field '" + c +
                                                                "' in '" + std::string(dotted) +
                                                                "' is not valid for storage.");
  }
  return {};
}

// Walks the path from the root, making missing nodes, and puts the operator on the last one. After
// an error from the loop the nodes made so far remain, so the caller has to drop the tree, as
// Parse and DocumentFromPaths do.
Status AddPath(Node* root, std::string_view dotted, Node::Op op, const bson_value_t& v) {
  Status s = CheckPath(dotted);
  if (!s.ok()) return s;
  Node* cur = root;
  std::string prefix;
  bool created = false;
  for (const std::string& c : SplitPath(dotted)) {
    // The path runs through a field that already has an operator: after "a", adding "a.b"
    // conflicts at 'a'.
    if (cur->op != Node::kInner) {
      return Status::Database(code::kConflictingUpdateOperators,
                              "Updating the path '" + std::string(dotted) +
                                  "' would create a conflict at '" + cur->path + "'");
    }
    prefix += prefix.empty() ? c : "." + c;
    auto& child = cur->children[c];
    // operator[] inserts a null pointer for a new name, which is how a new node is told from an
    // existing one. The flag is overwritten at each step, so after the loop it speaks for the last
    // component alone.
    created = !child;
    if (created) {
      child = std::make_unique<Node>();
      child->path = prefix;
    }
    cur = child.get();
  }
  // The last node existed already, either as the same path given twice or as the parent of an
  // earlier one. After "a.b", adding "a.c" makes a new node and passes, but adding "a" ends here.
  if (!created) {
    return Status::Database(code::kConflictingUpdateOperators,
                            "Updating the path '" + std::string(dotted) +
                                "' would create a conflict at '" + std::string(dotted) + "'");
  }
  cur->op = op;
  cur->value = v;
  return {};
}

// Affects just the choice of error: these names are reported as unsupported, others as unknown.
bool IsKnownUnsupportedModifier(std::string_view op) {
  static constexpr std::string_view kOps[] = {"$setOnInsert", "$push",   "$pull", "$pullAll",
                                              "$addToSet",    "$pop",    "$min",  "$max",
                                              "$mul",         "$rename", "$bit",  "$currentDate"};
  return std::find(std::begin(kOps), std::end(kOps), op) != std::end(kOps);
}

Status ParseModifier(Node* root, std::string_view op, const bson_iter_t& it) {
  // Anything but $set and $unset becomes kInc, so the caller must have checked the name, as Parse
  // does.
  Node::Op kind = op == "$set" ? Node::kSet : op == "$unset" ? Node::kUnset : Node::kInc;
  std::string name(op);
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
    std::string shown =
        "{" + name + ": " + FormatValue(*bson_iter_value(const_cast<bson_iter_t*>(&it))) + "}";
    return Status::Database(code::kFailedToParse,
                            "Modifiers operate on fields but we found type " +
                                std::string(TypeName(bson_iter_type(&it))) +
                                " instead. For example: {$mod: {<field>: ...}} not " + shown);
  }
  bson_iter_t fields;
  bson_iter_recurse(&it, &fields);
  bool any = false;
  while (bson_iter_next(&fields)) {
    any = true;
    // The reference names the iterator's own value slot, which later steps refill. AddPath copies
    // it into the node before the loop moves on.
    const bson_value_t& v = *bson_iter_value(&fields);
    // The amount is checked at parse time, so Increment has to check the type of the stored value
    // alone.
    if (kind == Node::kInc && !IsNumber(v.value_type)) {
      return Status::Database(code::kTypeMismatch, "Cannot increment with non-numeric argument: {" +
                                                       std::string(Key(fields)) + ": " +
                                                       FormatValue(v) + "}");
    }
    Status s = AddPath(root, Key(fields), kind, v);
    if (!s.ok()) return s;
  }
  if (!any) {
    return Status::Database(code::kFailedToParse,
                            "'" + name + "' is empty. You must specify a field like so: {" + name +
                                ": {<field>: ...}}");
  }
  return {};
}

struct ApplyContext {
  std::string id_text;  // "{_id: 1}" for messages
};

// Adds the amount in `n` to the stored value `cur`. The result is a double if either side is one,
// an int32 if both are int32 and the sum fits, and otherwise an int64.
Status Increment(const Node& n, const bson_value_t& cur, const ApplyContext& ctx,
                 bson_value_t* out) {
  const bson_value_t& by = n.value;
  // The last path component: "a.b.c" gives "c", and a path without a dot is used whole.
  std::string leaf =
      n.path.substr(n.path.rfind('.') == std::string::npos ? 0 : n.path.rfind('.') + 1);
  if (!IsNumber(cur.value_type)) {
    return Status::Database(code::kTypeMismatch,
                            "Cannot apply $inc to a value of non-numeric type. " + ctx.id_text +
                                " has the field '" + leaf + "' of non-numeric type " +
                                std::string(TypeName(cur.value_type)));
  }
  // Has to come before the helpers below, which read v_int64 for any type they do not name.
  if (cur.value_type == BSON_TYPE_DECIMAL128 || by.value_type == BSON_TYPE_DECIMAL128) {
    return Status::Database(code::kBadValue, "memdb does not support $inc on decimal values");
  }
  auto as_double = [](const bson_value_t& v) {
    return v.value_type == BSON_TYPE_DOUBLE  ? v.value.v_double
           : v.value_type == BSON_TYPE_INT32 ? double(v.value.v_int32)
                                             : double(v.value.v_int64);
  };
  auto as_int64 = [](const bson_value_t& v) {
    return v.value_type == BSON_TYPE_INT32 ? int64_t(v.value.v_int32) : v.value.v_int64;
  };
  *out = bson_value_t{};
  if (cur.value_type == BSON_TYPE_DOUBLE || by.value_type == BSON_TYPE_DOUBLE) {
    out->value_type = BSON_TYPE_DOUBLE;
    out->value.v_double = as_double(cur) + as_double(by);
    return {};
  }
  int64_t sum;
  // The builtin reports overflow, where a plain signed addition would be undefined behaviour.
  if (__builtin_add_overflow(as_int64(cur), as_int64(by), &sum)) {
    return Status::Database(code::kBadValue, "Failed to apply $inc operations to current value (" +
                                                 FormatValue(cur) + ") for document " +
                                                 ctx.id_text);
  }
  // 2147483647 + 1 leaves the int32 range and is stored as the int64 2147483648. If either side is
  // already an int64, the sum stays one even when it is small.
  if (cur.value_type == BSON_TYPE_INT32 && by.value_type == BSON_TYPE_INT32 && sum >= INT32_MIN &&
      sum <= INT32_MAX) {
    out->value_type = BSON_TYPE_INT32;
    out->value.v_int32 = static_cast<int32_t>(sum);
  } else {
    out->value_type = BSON_TYPE_INT64;
    out->value.v_int64 = sum;
  }
  return {};
}

Status Create(const Node& n, std::string_view key, bson_t* out);

// These two and ApplyToValue call one another, going one level deeper into the document per round,
// hence the declarations ahead of their use.
Status ApplyToDocument(const Node& n, const uint8_t* data, uint32_t len, bson_t* out,
                       const ApplyContext& ctx);
Status ApplyToArray(const Node& n, std::string_view key, const bson_value_t& array, bson_t* out,
                    const ApplyContext& ctx);

// Writes what becomes of one existing field. For kUnset in a document nothing is appended, and
// that absence is the removal.
Status ApplyToValue(const Node& n, std::string_view key, const bson_value_t& v, bool in_array,
                    bson_t* out, const ApplyContext& ctx) {
  switch (n.op) {
    case Node::kSet:
      AppendValue(out, key, n.value);
      return {};
    case Node::kUnset:
      // Removing an element would shift the rest; the server leaves a null.
      if (in_array) bson_append_null(out, key.data(), static_cast<int>(key.size()));
      return {};
    case Node::kInc: {
      bson_value_t sum;
      Status s = Increment(n, v, ctx, &sum);
      if (s.ok()) AppendValue(out, key, sum);
      return s;
    }
    case Node::kInner:
      break;
  }
  if (v.value_type == BSON_TYPE_DOCUMENT) {
    bson_t child;
    bson_append_document_begin(out, key.data(), static_cast<int>(key.size()), &child);
    Status s = ApplyToDocument(n, v.value.v_doc.data, v.value.v_doc.data_len, &child, ctx);
    // `child` grows inside the buffer of `out`, so it is closed even after an error, before `out`
    // is used again.
    bson_append_document_end(out, &child);
    return s;
  }
  if (v.value_type == BSON_TYPE_ARRAY) return ApplyToArray(n, key, v, out, ctx);
  // The path goes on below a value that has no fields. $unset of "a.b" on {a: 5} finds nothing to
  // remove and keeps 5, while $set of "a.b" is an error.
  if (OnlyUnsets(n)) {
    AppendValue(out, key, v);
    return {};
  }
  // OnlyUnsets(n) was false, so at least one child satisfies this and `first` can be dereferenced.
  auto first = std::find_if(n.children.begin(), n.children.end(),
                            [](const auto& c) { return !OnlyUnsets(*c.second); });
  return Status::Database(code::kPathNotViable, "Cannot create field '" + first->first +
                                                    "' in element {" + std::string(key) + ": " +
                                                    FormatValue(v) + "}");
}

// Makes two passes: the source's fields in their own order, then the tree's remaining children in
// FieldOrder. Setting a, c and "9" on {b: 1, a: 2} gives b, a, "9", c. A name that occurs twice in
// the source is updated at each occurrence.
Status ApplyToDocument(const Node& n, const uint8_t* data, uint32_t len, bson_t* out,
                       const ApplyContext& ctx) {
  bson_iter_t it;
  bson_iter_init_from_data(&it, data, len);
  std::set<std::string_view> seen;
  while (bson_iter_next(&it)) {
    std::string key(Key(it));
    auto child = n.children.find(key);
    if (child == n.children.end()) {
      AppendValue(out, key, *bson_iter_value(&it));
      continue;
    }
    // Stores a view of the map's key, not of the local `key`, which dies with this iteration.
    // Without the mark the second pass would create the field again.
    seen.insert(child->first);
    Status s = ApplyToValue(*child->second, key, *bson_iter_value(&it), false, out, ctx);
    if (!s.ok()) return s;
  }
  for (const auto& [key, child] : n.children) {
    if (seen.count(key)) continue;
    Status s = Create(*child, key, out);
    if (!s.ok()) return s;
  }
  return {};
}

Status ApplyToArray(const Node& n, std::string_view key, const bson_value_t& array, bson_t* out,
                    const ApplyContext& ctx) {
  // A name that is not an index cannot be created in an array, and this is settled before anything
  // is written. An $unset of such a name is let through and has no effect.
  for (const auto& [name, child] : n.children) {
    if (!IsArrayIndex(name) && !OnlyUnsets(*child)) {
      return Status::Database(code::kPathNotViable, "Cannot create field '" + name +
                                                        "' in element {" + std::string(key) + ": " +
                                                        FormatValue(array) + "}");
    }
  }
  bson_t arr;
  bson_append_array_begin(out, key.data(), static_cast<int>(key.size()), &arr);
  bson_iter_t it;
  bson_iter_init_from_data(&it, array.value.v_doc.data, array.value.v_doc.data_len);
  size_t count = 0;
  Status s;
  while (s.ok() && bson_iter_next(&it)) {
    // Elements are keyed by position, not by the key stored in the source, and `count` ends up as
    // the array's length.
    std::string idx = std::to_string(count++);
    auto child = n.children.find(idx);
    if (child == n.children.end()) {
      AppendValue(&arr, idx, *bson_iter_value(&it));
    } else {
      s = ApplyToValue(*child->second, idx, *bson_iter_value(&it), true, &arr, ctx);
    }
  }
  for (auto c = n.children.begin(); s.ok() && c != n.children.end(); ++c) {
    size_t index;
    // Indexes below `count` were handled by the loop above. Pure removals past the end are skipped
    // too, so they cause no padding. After this line the subtraction below cannot wrap.
    if (!IsArrayIndex(c->first, &index) || index < count || OnlyUnsets(*c->second)) continue;
    if (index - count > kMaxArrayPadding) {
      s = Status::Database(code::kFailedToParse,
                           "can't backfill array to larger than 1500000 elements");
      break;
    }
    // For [7] and index 3, `count` is 1: nulls go in at 1 and 2, the new element at 3, and `count`
    // becomes 4. Ascending indexes mean that later ones continue from there.
    for (; count < index; ++count) {
      std::string idx = std::to_string(count);
      bson_append_null(&arr, idx.data(), static_cast<int>(idx.size()));
    }
    s = Create(*c->second, std::to_string(count++), &arr);
  }
  bson_append_array_end(out, &arr);
  return s;
}

// Builds a field the source lacks. $inc stores its amount unchanged, as if added to zero. Missing
// parents become documents even under numeric names: setting "a.0" where `a` is absent gives {a:
// {"0": ...}}, not an array.
Status Create(const Node& n, std::string_view key, bson_t* out) {
  switch (n.op) {
    case Node::kSet:
    case Node::kInc:
      AppendValue(out, key, n.value);
      return {};
    case Node::kUnset:
      return {};
    case Node::kInner:
      break;
  }
  // Otherwise $unset of "a.b" on a document without `a` would leave an empty `a` behind.
  if (OnlyUnsets(n)) return {};
  bson_t child;
  bson_append_document_begin(out, key.data(), static_cast<int>(key.size()), &child);
  Status s;
  for (auto c = n.children.begin(); s.ok() && c != n.children.end(); ++c) {
    s = Create(*c->second, c->first, &child);
  }
  bson_append_document_end(out, &child);
  return s;
}

bool GetId(const bson_t& doc, bson_value_t* id) { return FindField(DocumentValue(doc), "_id", id); }

// CompareValues finds the int32 1 and the double 1.0 equal, so the types are compared as well:
// changing the type of an _id counts as changing it.
bool SameId(const bson_value_t& a, const bson_value_t& b) {
  return a.value_type == b.value_type && CompareValues(a, b) == 0;
}

}  // namespace

// Defined here rather than in the header because destroying the unique_ptr to Node needs the
// complete type.
Update::Update() = default;
Update::~Update() = default;
Update::Update(Update&&) noexcept = default;
Update& Update::operator=(Update&&) noexcept = default;

Status Update::Parse(const bson_t& doc, Update* out) {
  Update u;
  u.doc_ = leaseq::BsonCopy(&doc);
  u.root_ = std::make_unique<Node>();
  bson_iter_t it;
  // Iterates over the copy, not `doc`, so the values put into the nodes stay valid once the
  // caller's document is gone.
  bson_iter_init(&it, u.doc_.get());
  bool first = true;
  while (bson_iter_next(&it)) {
    std::string_view key = Key(it);
    bool dollar = !key.empty() && key[0] == '$';
    // The first key settles the form for the whole document. A later key of the other kind is an
    // error: a dollar name in a replacement, a plain name among modifiers.
    if (first) u.replacement_ = !dollar;
    first = false;
    if (u.replacement_) {
      if (dollar) {
        return Status::Database(code::kDollarPrefixedFieldName,
                                "The dollar ($) prefixed field '" + std::string(key) + "' in '" +
                                    std::string(key) + "' is not valid for storage.");
      }
      continue;
    }
    Status s;
    if (key == "$set" || key == "$unset" || key == "$inc") {
      // All modifiers add to one tree, which is how {$set: {a: 1}, $inc: {a: 1}} is caught as a
      // conflict.
      s = ParseModifier(u.root_.get(), key, it);
    } else if (IsKnownUnsupportedModifier(key)) {
      s = Status::Database(code::kBadValue,
                           "memdb does not support the update operator " + std::string(key));
    } else {
      s = Status::Database(
          code::kFailedToParse,
          "Unknown modifier: " + std::string(key) +
              ". Expected a valid update modifier or pipeline-style update specified as an "
              "array");
    }
    if (!s.ok()) return s;
  }
  if (first) u.replacement_ = true;  // {} replaces the whole document
  *out = std::move(u);
  return {};
}

namespace {

// Built on first use; C++ runs the initialization of a local static once even when threads arrive
// together.
ParseCache<UpdatePipeline>& Pipelines() {
  static auto* cache =
      new ParseCache<UpdatePipeline>();  // never destroyed: threads may outlive main
  return *cache;
}

}  // namespace

// Leaves `doc_` and `root_` empty, so Apply must take its pipeline branch for such an update. The
// time is stored in the Update and not in the shared pipeline, since it differs from call to call.
Status Update::ParsePipeline(const bson_t& stages, int64_t now_ms, Update* out) {
  Update u;
  const std::string_view bytes(reinterpret_cast<const char*>(bson_get_data(&stages)), stages.len);
  u.pipeline_ = Pipelines().Find(bytes);
  if (!u.pipeline_) {
    auto parsed = std::make_shared<UpdatePipeline>();
    // A pipeline that fails to parse returns before Add and so never enters the cache.
    Status s = UpdatePipeline::Parse(stages, parsed.get());
    if (!s.ok()) return s;
    Pipelines().Add(bytes, parsed);
    u.pipeline_ = std::move(parsed);
  }
  u.now_ms_ = now_ms;
  *out = std::move(u);
  return {};
}

// `old_id` and `new_id` are views into `doc`, the replacement or the result, so those must stay
// alive and unchanged while the ids are in use.
Status Update::Apply(const bson_t& doc, bool inserting, leaseq::BsonPtr* out) const {
  bson_value_t old_id;
  bool has_old_id = GetId(doc, &old_id);
  ApplyContext ctx;
  ctx.id_text = has_old_id ? "{_id: " + FormatValue(old_id) + "}" : "{}";
  leaseq::BsonPtr result = leaseq::NewBson();
  // Declared outside the branch below because `replacement` refers to it until its fields have
  // been copied.
  leaseq::BsonPtr piped;
  if (pipeline_) {
    // The pipeline's result stands in for a replacement document.
    Status s = pipeline_->Apply(doc, now_ms_, &piped);
    if (!s.ok()) return s;
  }
  if (replacement_ || piped) {
    const bson_t& replacement = piped ? *piped : *doc_;
    bson_value_t new_id;
    bool has_new_id = GetId(replacement, &new_id);
    if (has_old_id && has_new_id && !SameId(old_id, new_id)) {
      return Status::Database(
          code::kImmutableField,
          "After applying the update, the (immutable) field '_id' was found to have been "
          "altered to _id: " +
              FormatValue(new_id));
    }
    // The _id goes first, and the old one wins, so a replacement without an _id keeps the
    // document's. The loop below skips the field to avoid writing it twice.
    if (has_old_id || has_new_id) AppendValue(result.get(), "_id", has_old_id ? old_id : new_id);
    bson_iter_t it;
    bson_iter_init(&it, &replacement);
    while (bson_iter_next(&it)) {
      if (Key(it) != "_id") AppendValue(result.get(), Key(it), *bson_iter_value(&it));
    }
    *out = std::move(result);
    return {};
  }
  Status s = ApplyToDocument(*root_, bson_get_data(&doc), doc.len, result.get(), ctx);
  if (!s.ok()) return s;
  // Without a child "_id" the field was copied unchanged and needs no check. The child is also
  // there for paths such as "_id.x". Setting the _id to its present value passes; adding or
  // removing one is refused.
  if (!inserting && root_->children.count("_id")) {
    bson_value_t new_id;
    bool has_new_id = GetId(*result, &new_id);
    if (has_old_id != has_new_id || (has_old_id && !SameId(old_id, new_id))) {
      return Status::Database(
          code::kImmutableField,
          "Performing an update on the path '_id' would modify the immutable field '_id'");
    }
  }
  *out = std::move(result);
  return {};
}

// Uses the update tree with kSet alone: "a.b" and "a.c" meet under one `a`, and repeated or
// overlapping paths are errors. The nodes point into the caller's values until Create copies them
// into the new document. Fields come out in FieldOrder, not in the order given.
Status DocumentFromPaths(const std::vector<std::pair<std::string, bson_value_t>>& fields,
                         leaseq::BsonPtr* out) {
  Node root;
  for (const auto& [path, value] : fields) {
    Status s = AddPath(&root, path, Node::kSet, value);
    if (!s.ok()) return s;
  }
  leaseq::BsonPtr doc = leaseq::NewBson();
  for (const auto& [key, child] : root.children) {
    Status s = Create(*child, key, doc.get());
    if (!s.ok()) return s;
  }
  *out = std::move(doc);
  return {};
}

}  // namespace memdb
