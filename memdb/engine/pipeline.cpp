/*
 * Parses an update's pipeline into stages and runs them over one document, the output of one stage
 * being the input of the next. A stage argument is flattened into dotted paths, checked for
 * conflicts and stored as a tree of path components; the replace stages hold a single expression
 * instead. At run time the tree is walked alongside the document: inclusion or exclusion picks the
 * existing fields, then computed fields are evaluated against the stage's input and set. Values
 * mostly borrow bytes from the BSON they were read from, so a stage's input has to stay alive
 * until its output is built.
 */
#include "memdb/engine/pipeline.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "memdb/engine/expression.h"
#include "memdb/engine/path.h"
#include "memdb/engine/value.h"

namespace memdb {

namespace {

// The view points into the bytes being iterated and lasts as long as they do.
std::string_view Key(const bson_iter_t& it) { return {bson_iter_key(&it), bson_iter_key_len(&it)}; }

// The fields a stage names, as a tree of path components in the order the stage
// names them.
struct Tree {
  // AddPath gives an entry one of three shapes: an expression, a leaf, or a child tree for a path
  // that goes on.
  struct Entry {
    std::string name;
    std::shared_ptr<const Expression> expr;  // a computed field
    bool leaf = false;                       // a field kept (inclusion) or dropped (exclusion)
    std::unique_ptr<Tree> child;
  };
  std::vector<Entry> entries;
  bool computed = false;  // some field below is computed

  Entry* Find(std::string_view name) {
    for (Entry& e : entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  const Entry* Find(std::string_view name) const { return const_cast<Tree*>(this)->Find(name); }
};

// Where adding a path to a tree collides with what is there.
struct Collision {
  // The default, found == false, is how AddPath reports success.
  bool found = false;
  size_t at = 0;           // components of the path up to the collision
  bool over_leaf = false;  // the path runs through a field already named whole
};

// Adds `path` to the tree, a computed field when `expr` is set. A path that is
// already there, lies over another or runs through a leaf is not added.
Collision AddPath(Tree* root, const Path& path, std::shared_ptr<const Expression> expr) {
  Tree* cur = root;
  const bool computed = expr != nullptr;
  for (size_t i = 0; i < path.size(); ++i) {
    Tree::Entry* e = cur->Find(path[i]);
    bool last = i + 1 == path.size();
    // With "a.b" in the tree, adding "a" stops at component 1 with over_leaf false, since "a" has
    // a child. Adding "a.b.c" stops at component 2 with over_leaf true, since "a.b" has none.
    if (e && (last || !e->child)) return {true, i + 1, !e->child};
    // Marks each level the path passes through, so that SetComputed can skip a branch with nothing
    // to evaluate.
    if (computed) cur->computed = true;
    if (!e) {
      cur->entries.emplace_back();
      // Taken after the append, which may move the entries. Child trees sit on the heap, so cur
      // stays valid when their parent's entries move.
      e = &cur->entries.back();
      e->name = path[i];
      if (last) {
        e->expr = std::move(expr);
        // No expression means a plain flag or an $unset name; the stage's kind then says whether
        // the leaf is kept or dropped.
        e->leaf = !e->expr;
        return {};
      }
      e->child = std::make_unique<Tree>();
    }
    cur = e->child.get();
  }
  return {};
}

// Joins components from up to but not including to: for a.b.c, 1 and 3 give "b.c".
std::string Joined(const Path& path, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += (i == from ? "" : ".") + path[i];
  return out;
}

// A projection's collision as the server words it.
Status ProjectionCollision(const Path& path, const Collision& c) {
  // The same path given twice also counts as over a leaf, but then at equals the path's length and
  // no portion remains, so it takes the shorter message.
  if (c.over_leaf && c.at < path.size()) {
    return Status::Database(code::kProjectionPathCollision,
                            "Path collision at " + Joined(path, 0, path.size()) +
                                " remaining portion " + Joined(path, c.at, path.size()));
  }
  return Status::Database(code::kProjectionPathCollisionPrefix,
                          "Path collision at " + Joined(path, 0, path.size()));
}

// ---- documents being built ----

Value ViewOf(const bson_value_t& v, const std::shared_ptr<const bson_t>& keep) {
  // A shallow copy: strings, documents and arrays still point into the source bytes. keep holds
  // their owner alive; when it is null, the caller has to.
  Value r;
  r.v = v;
  r.keep = keep;
  return r;
}

// A document's fields in order; a missing value drops its field when built.
class Fields {
 public:
  // Expects a document value. The names are copied while the values borrow from doc, and bytes the
  // iterator cannot open give no fields.
  static Fields Of(const Value& doc) {
    Fields f;
    bson_iter_t it;
    if (bson_iter_init_from_data(&it, doc.v.value.v_doc.data, doc.v.value.v_doc.data_len)) {
      while (bson_iter_next(&it)) {
        f.items_.emplace_back(std::string(Key(it)), ViewOf(*bson_iter_value(&it), doc.keep));
      }
    }
    return f;
  }

  // An absent field comes back as the missing value, which ComputedValue turns into a new
  // document.
  Value Get(std::string_view name) const {
    for (const auto& [k, v] : items_) {
      if (k == name) return v;
    }
    return MissingValue();
  }

  // Replaces the field in place, or appends it.
  void Set(std::string_view name, Value v) {
    // Replacing in place keeps the field's position. Setting a missing value leaves the slot but
    // drops the field in Build, which is how Exclude removes fields.
    for (auto& [k, old] : items_) {
      if (k == name) {
        old = std::move(v);
        return;
      }
    }
    items_.emplace_back(std::string(name), std::move(v));
  }

  // Unlike Set, does not look for an earlier field of the same name.
  void Append(std::string_view name, Value v) {
    items_.emplace_back(std::string(name), std::move(v));
  }

  Value Build() const {
    leaseq::BsonPtr doc = leaseq::NewBson();
    for (const auto& [k, v] : items_) {
      // The append copies the bytes, so the built document no longer depends on what its values
      // borrowed from.
      if (!v.missing()) bson_append_value(doc.get(), k.data(), static_cast<int>(k.size()), &v.v);
    }
    return OwnedDocument(std::move(doc));
  }

 private:
  // A list and not a map, because the order of fields is part of a BSON document. Lookups are
  // linear.
  std::vector<std::pair<std::string, Value>> items_;
};

bool IsDocument(const Value& v) { return v.v.value_type == BSON_TYPE_DOCUMENT; }
bool IsArray(const Value& v) { return v.v.value_type == BSON_TYPE_ARRAY; }

// Maps every element of an array through `fn`; missing results are left out.
template <typename Fn>
Status MapArray(const Value& array, Fn&& fn, Value* out) {
  leaseq::BsonPtr result = leaseq::NewBson();
  // Counts the results kept, not the elements read, so the keys have no gaps: results x, missing,
  // y are stored under "0" and "1".
  uint32_t n = 0;
  bson_iter_t it;
  // libbson keeps an array's bytes in v_doc, the same member as a document's.
  bson_iter_init_from_data(&it, array.v.value.v_doc.data, array.v.value.v_doc.data_len);
  while (bson_iter_next(&it)) {
    Value mapped;
    Status s = fn(ViewOf(*bson_iter_value(&it), array.keep), &mapped);
    // The first failure ends the walk and leaves out untouched.
    if (!s.ok()) return s;
    if (mapped.missing()) continue;
    std::string key = std::to_string(n++);
    bson_append_value(result.get(), key.c_str(), static_cast<int>(key.size()), &mapped.v);
  }
  *out = OwnedDocument(std::move(result), BSON_TYPE_ARRAY);
  return {};
}

// ---- computed fields ($set, and the computed part of an inclusion) ----

Status SetComputed(const Tree& tree, const Variables& vars, Fields* fields);

// The value at a subtree's place once its computed fields are set: documents get
// them, arrays get them in each element, anything else becomes a new document of
// them.
Status ComputedValue(const Tree& tree, const Value& input, const Variables& vars, Value* out) {
  if (IsDocument(input)) {
    Fields f = Fields::Of(input);
    Status s = SetComputed(tree, vars, &f);
    if (s.ok()) *out = f.Build();
    return s;
  }
  if (IsArray(input)) {
    // The same subtree is applied to each element, so nested arrays recurse, a scalar element
    // becomes a document, and an empty array stays empty.
    return MapArray(
        input, [&](const Value& e, Value* r) { return ComputedValue(tree, e, vars, r); }, out);
  }
  if (!tree.computed) {
    *out = input;
    return {};
  }
  // A scalar or missing input is replaced: setting "a.b" to 1 turns {a: 5} into {a: {b: 1}}, and
  // does the same when there is no a.
  Fields f;
  Status s = SetComputed(tree, vars, &f);
  if (s.ok()) *out = f.Build();
  return s;
}

// Expressions read the stage's input through vars, not the fields set so far. Setting a to "$b"
// and b to "$a" on {a: 1, b: 2} therefore swaps them into {a: 2, b: 1}. An expression that
// evaluates to missing removes its field. On failure fields may be partly changed, and callers
// then do not build it.
Status SetComputed(const Tree& tree, const Variables& vars, Fields* fields) {
  for (const Tree::Entry& e : tree.entries) {
    Value v;
    Status s;
    if (e.expr) {
      s = e.expr->Evaluate(vars, &v);
    } else if (e.child && e.child->computed) {
      s = ComputedValue(*e.child, fields->Get(e.name), vars, &v);
    } else {
      // Leaves and branches without expressions were dealt with by Include before this runs.
      continue;
    }
    if (!s.ok()) return s;
    fields->Set(e.name, std::move(v));
  }
  return {};
}

// ---- inclusion and exclusion ----

size_t Projected(const Tree& tree) {
  // Counts the entries Include can meet in a document. Computed fields are left out because they
  // do not come from it.
  return static_cast<size_t>(std::count_if(tree.entries.begin(), tree.entries.end(),
                                           [](const Tree::Entry& e) { return e.leaf || e.child; }));
}

Fields Include(const Tree& tree, const Value& doc);

// Inclusion below a field: documents keep the named fields, arrays the
// documents (and arrays) inside them; other values go.
Value IncludeValue(const Tree& tree, const Value& v) {
  if (IsDocument(v)) return Include(tree, v).Build();
  // Elements that are neither documents nor arrays map to missing and vanish: keeping b in [{b: 1,
  // c: 2}, 5, [{b: 3}]] gives [{b: 1}, [{b: 3}]].
  if (IsArray(v)) {
    Value out;
    MapArray(
        v,
        [&](const Value& e, Value* r) {
          *r = IncludeValue(tree, e);
          return Status{};
        },
        &out);
    return out;
  }
  return MissingValue();
}

// Walks the document rather than the tree, so kept fields come out in the document's order
// whatever order the stage names them in.
Fields Include(const Tree& tree, const Value& doc) {
  Fields out;
  const size_t wanted = Projected(tree);
  size_t done = 0;
  bson_iter_t it;
  bson_iter_init_from_data(&it, doc.v.value.v_doc.data, doc.v.value.v_doc.data_len);
  // Stops as soon as the wanted entries have been met, sparing the rest of a wide document. If
  // some are absent, it runs to the end.
  while (done < wanted && bson_iter_next(&it)) {
    const Tree::Entry* e = tree.Find(Key(it));
    // A computed field is skipped even when the document has one of that name; SetComputed adds it
    // later, after the kept fields.
    if (!e || e->expr) continue;
    Value v = ViewOf(*bson_iter_value(&it), doc.keep);
    // Keeping "a.b" of {a: 5} appends a missing value, so a is dropped when built. If the stage
    // also computes "a.c", that slot is filled in place with a new document.
    out.Append(e->name, e->leaf ? v : IncludeValue(*e->child, v));
    ++done;
  }
  return out;
}

Value ExcludeValue(const Tree& tree, const Value& v);

// Starts from all the fields and overwrites the named ones: a leaf with missing, so that Build
// drops it, a subtree with its trimmed value. Fields the tree does not name pass through.
Value Exclude(const Tree& tree, const Value& doc) {
  Fields out = Fields::Of(doc);
  bson_iter_t it;
  bson_iter_init_from_data(&it, doc.v.value.v_doc.data, doc.v.value.v_doc.data_len);
  while (bson_iter_next(&it)) {
    const Tree::Entry* e = tree.Find(Key(it));
    if (!e) continue;
    out.Set(e->name, e->leaf ? MissingValue()
                             : ExcludeValue(*e->child, ViewOf(*bson_iter_value(&it), doc.keep)));
  }
  return out.Build();
}

Value ExcludeValue(const Tree& tree, const Value& v) {
  if (IsDocument(v)) return Exclude(tree, v);
  if (IsArray(v)) {
    Value out;
    MapArray(
        v,
        [&](const Value& e, Value* r) {
          *r = ExcludeValue(tree, e);
          return Status{};
        },
        &out);
    return out;
  }
  // A scalar has nothing below it to drop and stays, the reverse of inclusion: excluding "a.b"
  // leaves {a: 5} as it is.
  return v;
}

// ---- parsing the stages ----

bool IsNumberOrBool(const bson_value_t& v) {
  return IsNumber(v.value_type) || v.value_type == BSON_TYPE_BOOL;
}

// Looks at the first key alone, so {$add: [...], x: 1} counts too; Flatten then refuses it for its
// second field. An empty document does not count.
bool IsOperatorObject(const bson_value_t& v) {
  bson_iter_t it;
  return v.value_type == BSON_TYPE_DOCUMENT &&
         bson_iter_init_from_data(&it, v.value.v_doc.data, v.value.v_doc.data_len) &&
         bson_iter_next(&it) && bson_iter_key(&it)[0] == '$';
}

uint32_t FieldCount(const bson_value_t& doc) {
  bson_iter_t it;
  uint32_t n = 0;
  if (bson_iter_init_from_data(&it, doc.value.v_doc.data, doc.value.v_doc.data_len)) {
    while (bson_iter_next(&it)) ++n;
  }
  return n;
}

// One named field of a stage's argument: its full path and its value.
struct Leaf {
  // The path is owned, but the value borrows from the stage's argument, which has to outlive the
  // leaf.
  std::string path;
  bson_value_t value;
  bool expression_object = false;  // {$op: ...}
};

// The leaves of a stage's argument, nested objects flattened into dotted paths, with
// the checks both $addFields and $project make on the way. `empty_code` and
// `empty_text` are what an empty nested object is refused with.
Status Flatten(const bson_value_t& argument, const std::string& prefix, const std::string& raw,
               int empty_code, const char* empty_text, std::vector<Leaf>* out) {
  // For {a: {b: 1, c: {$add: [1, 2]}}} this yields the leaves "a.b" and "a.c". Arrays are not
  // opened; they stay values of their leaf. raw is the whole argument as text and is passed down
  // unchanged for the messages.
  bson_iter_t it;
  bson_iter_init_from_data(&it, argument.value.v_doc.data, argument.value.v_doc.data_len);
  const uint32_t fields = FieldCount(argument);
  while (bson_iter_next(&it)) {
    std::string_view name = Key(it);
    // Refers to a slot inside the iterator that the next step overwrites. Leaves copy the struct,
    // whose pointers go to the argument's bytes and stay good.
    const bson_value_t& v = *bson_iter_value(&it);
    std::string path;
    // At the top level a name may be dotted, as in {"a.b": 1}; inside a nested object a dot is
    // refused below.
    if (prefix.empty()) {
      path = std::string(name);
      Status s = CheckFieldPath(path);
      if (!s.ok()) return s;
    } else {
      if (name[0] == '$') {
        // An object that begins with an operator is not descended into, so a name with '$' here
        // follows another field, as in {b: 1, $add: [...]}, and the object is refused with a count
        // of 2.
        if (fields != 1) {
          return Status::Database(
              40181,
              "an expression specification must contain exactly one field, the name of "
              "the expression. Found " +
                  std::to_string(fields) + " fields in " + FormatValue(argument) +
                  ", while parsing object " + raw);
        }
        out->push_back({prefix, argument, true});
        return {};
      }
      if (name.find('.') != std::string_view::npos) {
        return Status::Database(40183, "cannot use dotted field name '" + std::string(name) +
                                           "' in a sub object: " + raw);
      }
      path = prefix + "." + std::string(name);
      Status s = CheckFieldPath(path);
      if (!s.ok()) return s;
    }
    // A plain nested object only lengthens the path and becomes no leaf itself. An empty one would
    // silently yield nothing, so it is an error.
    if (v.value_type == BSON_TYPE_DOCUMENT && !IsOperatorObject(v)) {
      if (FieldCount(v) == 0) return Status::Database(empty_code, std::string(empty_text) + path);
      Status s = Flatten(v, path, raw, empty_code, empty_text, out);
      if (!s.ok()) return s;
      continue;
    }
    if (IsOperatorObject(v) && FieldCount(v) != 1) {
      return Status::Database(
          40181,
          "an expression specification must contain exactly one field, the name of the "
          "expression. Found " +
              std::to_string(FieldCount(v)) + " fields in " + FormatValue(v) +
              ", while parsing object " + raw);
    }
    out->push_back({path, v, IsOperatorObject(v)});
  }
  return {};
}

// The dot is what tells a parent from a lookalike: "a" is a prefix of "a.b" but not of "ab". The
// size test comes first because it keeps b[a.size()] in range.
bool IsPathPrefix(const std::string& a, const std::string& b) {
  return b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '.';
}

// Two paths where one is the other or lies under it, as the server reports them.
Status CheckConflicts(const std::vector<Leaf>& leaves, const std::string& raw) {
  // Kept sorted so that a path normally sits next to its parent or children, and looking at the
  // two neighbours is enough. After "a.b", inserting "a" puts it just before and the next
  // neighbour is reported.
  std::set<std::string> seen;
  for (const Leaf& l : leaves) {
    auto [pos, fresh] = seen.insert(l.path);
    // A path that is already there is in conflict with itself.
    const std::string* other = fresh ? nullptr : &*pos;
    if (!other && pos != seen.begin() && IsPathPrefix(*std::prev(pos), l.path)) {
      other = &*std::prev(pos);
    }
    if (!other && std::next(pos) != seen.end() && IsPathPrefix(l.path, *std::next(pos))) {
      other = &*std::next(pos);
    }
    if (other) {
      return Status::Database(
          40176, "specification contains two conflicting paths. Cannot specify both '" + l.path +
                     "' and '" + *other + "': " + raw);
    }
  }
  return {};
}

// Called with failures only; it puts the stage's name in front of the message.
Status WithContext(const std::string& stage, Status s) {
  return s.WithPrefix("Invalid " + stage + " :: caused by :: ");
}

// An operator or an array is parsed once for every stage that writes it the same way (an
// update sends the same pipeline again and again); a plain value costs less to parse
// than to look up, and one that changes every time would only crowd the cache.
Status ParseComputed(const Leaf& leaf, std::shared_ptr<const Expression>* out) {
  const bson_type_t type = leaf.value.value_type;
  if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
    return Expression::ParseShared(leaf.value, out);
  }
  auto parsed = std::make_shared<Expression>();
  Status s = Expression::Parse(leaf.value, parsed.get());
  if (s.ok()) *out = std::move(parsed);
  return s;
}

}  // namespace

// Completes the type the header only declares. The add, inclusion and exclusion kinds use tree,
// while kReplaceRoot uses replacement and leaves the tree empty.
struct UpdatePipeline::Stage {
  enum Kind { kAddFields, kInclusion, kExclusion, kReplaceRoot };
  // ParseAddFields relies on this default; the other parsers set kind themselves.
  Kind kind = kAddFields;
  std::string name;  // as written: "$set", "$replaceWith", ...
  Tree tree;
  Expression replacement;

  Status Apply(const Value& doc, const Variables& vars, Value* out) const {
    switch (kind) {
      case kAddFields: {
        Fields f = Fields::Of(doc);
        Status s = SetComputed(tree, vars, &f);
        if (s.ok()) *out = f.Build();
        return s;
      }
      case kInclusion: {
        // Order matters: kept fields are gathered first and computed ones set on top, so a new
        // computed field lands after them.
        Fields f = Include(tree, doc);
        Status s = tree.computed ? SetComputed(tree, vars, &f) : Status{};
        if (s.ok()) *out = f.Build();
        return s;
      }
      case kExclusion:
        *out = Exclude(tree, doc);
        return {};
      case kReplaceRoot:
        break;
    }
    // Reached for kReplaceRoot alone, since the other cases return. The checks after it insist on
    // a document, because that is what the next stage and the final copy expect.
    Status s = replacement.Evaluate(vars, out);
    if (!s.ok()) return s;
    if (IsDocument(*out) && !out->keep) {
      // It points into the stage's input, which the next stage replaces.
      *out = OwnedDocument(leaseq::BsonPtr(
          bson_new_from_data(out->v.value.v_doc.data, out->v.value.v_doc.data_len)));
    }
    if (!IsDocument(*out)) {
      std::string shown = out->missing() ? "MISSING" : FormatValue(out->v);
      return Status::Database(
          40228,
          std::string(name == "$replaceWith" ? "'replacement document'" : "'newRoot' expression") +
              " must evaluate to an object, but resulting value was: " + shown +
              ". Type of resulting value: '" + std::string(TypeName(out->v.value_type)) +
              "'. Input document: " + FormatValue(doc.v));
    }
    return {};
  }
};

namespace {

using Stage = UpdatePipeline::Stage;

// Every leaf here is an expression, plain values included: {a: 1} sets a to 1, whereas $project
// reads the same 1 as a flag.
Status ParseAddFields(const bson_value_t& argument, Stage* stage) {
  if (argument.value_type != BSON_TYPE_DOCUMENT) {
    return Status::Database(40272, stage->name + " specification stage must be an object, got " +
                                       std::string(TypeName(argument.value_type)));
  }
  const std::string raw = FormatValue(argument);
  if (FieldCount(argument) == 0) {
    return WithContext(stage->name,
                       Status::Database(40177, "specification must have at least one field"));
  }
  std::vector<Leaf> leaves;
  Status s = Flatten(argument, "", raw, 40180,
                     "an empty object is not a valid value. Found empty object at path ", &leaves);
  // Conflicts are looked for before any expression is parsed, so a specification with both faults
  // reports the conflict.
  if (s.ok()) s = CheckConflicts(leaves, raw);
  if (!s.ok()) return WithContext(stage->name, s);
  for (const Leaf& l : leaves) {
    std::shared_ptr<const Expression> expr;
    s = ParseComputed(l, &expr);
    // An expression's own error goes out as it is, without the stage prefix that errors in the
    // specification's shape get.
    if (!s.ok()) return s;
    if (AddPath(&stage->tree, SplitPath(l.path), std::move(expr)).found) {
      // What the sorted check above can miss ("a", "a-b", "a.b").
      return WithContext(stage->name, Status::Database(40176,
                                                       "specification contains two conflicting "
                                                       "paths at '" +
                                                           l.path + "': " + raw));
    }
  }
  return {};
}

// Goes over the leaves twice. The first pass settles the mode and refuses mixtures; the second
// builds the tree, which needs the mode to know what to do with "_id".
Status ParseProject(const bson_value_t& argument, Stage* stage) {
  if (argument.value_type != BSON_TYPE_DOCUMENT) {
    return Status::Database(15969, "$project specification must be an object");
  }
  const std::string raw = FormatValue(argument);
  if (FieldCount(argument) == 0) {
    return WithContext(
        "$project",
        Status::Database(51272, "projection specification must have at least one field"));
  }
  std::vector<Leaf> leaves;
  Status s =
      Flatten(argument, "", raw, 51270,
              "An empty sub-projection is not a valid value. Found empty object at path ", &leaves);
  if (!s.ok()) return WithContext("$project", s);
  // The first field other than "_id" decides between inclusion and exclusion.
  enum { kUndecided, kInclude, kExclude } mode = kUndecided;
  // id_named also covers paths below "_id", while id_kept changes only through a flag on "_id"
  // itself.
  bool id_named = false, id_kept = true;
  for (const Leaf& l : leaves) {
    bool flag = IsNumberOrBool(l.value) && !l.expression_object;
    if (l.path == "_id" || l.path.rfind("_id.", 0) == 0) id_named = true;
    if (flag && l.path == "_id") {
      id_kept = Truthy(l.value);
      // A flag on "_id" does not choose the mode, so it may disagree with the rest: {_id: 0, a: 1}
      // is an inclusion without the id, and {_id: 1, a: 0} an exclusion that keeps it.
      continue;
    }
    if (flag && Truthy(l.value)) {
      if (mode == kExclude) {
        s = Status::Database(code::kProjectionInclusionInExclusion,
                             "Cannot do inclusion on field " + l.path + " in exclusion projection");
      }
      mode = kInclude;
    } else if (flag) {
      if (mode == kInclude) {
        s = Status::Database(code::kProjectionExclusionInInclusion,
                             "Cannot do exclusion on field " + l.path + " in inclusion projection");
      }
      mode = kExclude;
    } else {
      if (mode == kExclude) {
        s = Status::Database(31252,
                             "Cannot use expression other than $meta in exclusion projection");
      }
      // A computed field puts the stage in inclusion mode, so {x: "$a"} keeps only "_id" and x.
      mode = kInclude;
    }
    // A clash has already overwritten mode by now, but returning here keeps that value from being
    // used.
    if (!s.ok()) return WithContext("$project", s);
  }
  // Still undecided means that "_id" flags were all there was: {_id: 1} keeps the id alone, {_id:
  // 0} drops it and keeps the rest.
  if (mode == kUndecided) mode = id_kept ? kInclude : kExclude;
  stage->kind = mode == kInclude ? Stage::kInclusion : Stage::kExclusion;
  // An inclusion keeps the id unless told otherwise. The tree is still empty here, so the path
  // cannot collide and the result needs no check.
  if (mode == kInclude && !id_named) AddPath(&stage->tree, {"_id"}, nullptr);
  for (const Leaf& l : leaves) {
    bool flag = IsNumberOrBool(l.value) && !l.expression_object;
    std::shared_ptr<const Expression> expr;
    // For {_id: 0, a: 1} the id is skipped, and an inclusion drops whatever its tree does not
    // name. For {_id: 1, a: 0} it is skipped too, and an exclusion keeps it.
    if (l.path == "_id" && flag) {
      // Named as an inclusion leaf when kept, as an exclusion leaf when dropped.
      if (mode == kInclude ? !id_kept : id_kept) continue;
    } else if (!flag) {
      s = ParseComputed(l, &expr);
      if (!s.ok()) return s;
    }
    Path path = SplitPath(l.path);
    // For a flag expr is null, which makes the path a leaf. "a" together with "a.b" is caught
    // here, since this stage does not run CheckConflicts.
    Collision c = AddPath(&stage->tree, path, std::move(expr));
    if (c.found) return WithContext("$project", ProjectionCollision(path, c));
  }
  return {};
}

// Builds the same tree as an excluding $project, so Exclude runs both. Here "_id" gets no special
// treatment: it is dropped if named.
Status ParseUnset(const bson_value_t& argument, Stage* stage) {
  std::vector<bson_value_t> names;
  if (argument.value_type == BSON_TYPE_UTF8) {
    names.push_back(argument);
  } else if (argument.value_type == BSON_TYPE_ARRAY) {
    bson_iter_t it;
    bson_iter_init_from_data(&it, argument.value.v_doc.data, argument.value.v_doc.data_len);
    while (bson_iter_next(&it)) {
      if (!BSON_ITER_HOLDS_UTF8(&it)) {
        return Status::Database(
            31120,
            "$unset specification must be a string or an array containing only string "
            "values");
      }
      // Copied because the iterator reuses its value slot; the string it points to stays in the
      // argument.
      names.push_back(*bson_iter_value(&it));
    }
    if (names.empty()) {
      return Status::Database(
          31119, "$unset specification must be a string or an array with at least one field");
    }
  } else {
    return Status::Database(31002, "$unset specification must be a string or an array");
  }
  stage->kind = Stage::kExclusion;
  for (const bson_value_t& n : names) {
    std::string path(n.value.v_utf8.str, n.value.v_utf8.len);
    Status s = CheckFieldPath(path);
    if (!s.ok()) return WithContext("$unset", s);
    Path components = SplitPath(path);
    Collision c = AddPath(&stage->tree, components, nullptr);
    // Naming a field twice, or naming a field and something below it, is an error and not a
    // harmless repeat.
    if (c.found) return WithContext("$unset", ProjectionCollision(components, c));
  }
  return {};
}

Status ParseReplaceRoot(const bson_value_t& argument, Stage* stage) {
  stage->kind = Stage::kReplaceRoot;
  // $replaceWith takes the expression directly, while $replaceRoot wraps it in {newRoot: ...} and
  // is unpacked below.
  if (stage->name == "$replaceWith") return Expression::Parse(argument, &stage->replacement);
  if (argument.value_type != BSON_TYPE_DOCUMENT) {
    return Status::Database(40229,
                            "expected an object as specification for $replaceRoot stage, got " +
                                std::string(TypeName(argument.value_type)));
  }
  bool have_root = false;
  bson_iter_t it;
  bson_iter_init_from_data(&it, argument.value.v_doc.data, argument.value.v_doc.data_len);
  while (bson_iter_next(&it)) {
    // Any other field is refused as soon as it is met, even if newRoot came before it.
    if (Key(it) != "newRoot") {
      return Status::Database(
          40415, "BSON field '$replaceRoot." + std::string(Key(it)) + "' is an unknown field.");
    }
    Status s = Expression::Parse(*bson_iter_value(&it), &stage->replacement);
    if (!s.ok()) return s;
    have_root = true;
  }
  if (!have_root) {
    return Status::Database(40414,
                            "BSON field '$replaceRoot.newRoot' is missing but a required field");
  }
  return {};
}

// Serves only to choose the error: a name listed here is a real stage that an update may not run,
// any other is unrecognized. The stages an update accepts are not listed because ParseStage tests
// for them first.
bool IsPipelineStage(std::string_view name) {
  static constexpr std::string_view kStages[] = {
      "$bucket",       "$bucketAuto",     "$changeStream",    "$collStats",
      "$count",        "$currentOp",      "$densify",         "$documents",
      "$facet",        "$fill",           "$geoNear",         "$graphLookup",
      "$group",        "$indexStats",     "$limit",           "$listLocalSessions",
      "$listSessions", "$lookup",         "$match",           "$merge",
      "$out",          "$planCacheStats", "$redact",          "$sample",
      "$search",       "$searchMeta",     "$setWindowFields", "$skip",
      "$sort",         "$sortByCount",    "$unionWith",       "$unwind"};
  return std::find(std::begin(kStages), std::end(kStages), name) != std::end(kStages);
}

Status ParseStage(const bson_value_t& doc, Stage* stage) {
  // Exactly one field also means that the single step of the iterator below finds it, so its
  // result needs no check.
  if (FieldCount(doc) != 1) {
    return Status::Database(
        40323, "A pipeline stage specification object must contain exactly one field.");
  }
  bson_iter_t it;
  bson_iter_init_from_data(&it, doc.value.v_doc.data, doc.value.v_doc.data_len);
  bson_iter_next(&it);
  // Set before the stage parsers run, since they read it for their messages and to tell
  // $replaceWith from $replaceRoot.
  stage->name = std::string(Key(it));
  const bson_value_t& argument = *bson_iter_value(&it);
  const std::string& name = stage->name;
  if (name == "$set" || name == "$addFields") return ParseAddFields(argument, stage);
  if (name == "$project") return ParseProject(argument, stage);
  if (name == "$unset") return ParseUnset(argument, stage);
  if (name == "$replaceRoot" || name == "$replaceWith") return ParseReplaceRoot(argument, stage);
  if (IsPipelineStage(name)) {
    return Status::Database(code::kInvalidOptions,
                            name + " is not allowed to be used within an update");
  }
  return Status::Database(40324, "Unrecognized pipeline stage name: '" + name + "'");
}

}  // namespace

// These are defaulted here, where Stage is complete, because destroying a unique_ptr to it needs
// the full type.
UpdatePipeline::UpdatePipeline() = default;
UpdatePipeline::~UpdatePipeline() = default;
UpdatePipeline::UpdatePipeline(UpdatePipeline&&) noexcept = default;
UpdatePipeline& UpdatePipeline::operator=(UpdatePipeline&&) noexcept = default;

Status UpdatePipeline::Parse(const bson_t& stages, UpdatePipeline* out) {
  // Filled locally and moved out at the end, so a failing stage leaves out as it was. An empty
  // array gives a pipeline without stages, which returns a copy of the document.
  UpdatePipeline p;
  bson_iter_t it;
  bson_iter_init(&it, &stages);
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
      return Status::Database(code::kTypeMismatch,
                              "Each element of the 'pipeline' array must be an object");
    }
    auto stage = std::make_unique<Stage>();
    Status s = ParseStage(*bson_iter_value(&it), stage.get());
    if (!s.ok()) return s;
    p.stages_.push_back(std::move(stage));
  }
  *out = std::move(p);
  return {};
}

Status UpdatePipeline::Apply(const bson_t& doc, int64_t now_ms, leaseq::BsonPtr* out) const {
  // Borrows the caller's document without an owner; doc has to outlive the call.
  Value current = ViewOf(DocumentValue(doc), nullptr);
  for (const auto& stage : stages_) {
    Variables vars;
    // Set anew for each stage, so its expressions see the result of the one before, while the time
    // stays the same throughout.
    vars.root = current.v;
    vars.now_ms = now_ms;
    Value next;
    Status s = stage->Apply(current, vars, &next);
    if (!s.ok()) return s;
    // Lets go of the previous stage's output, so next must not point into it. Build copies bytes
    // for the tree stages, and kReplaceRoot makes its own copy.
    current = std::move(next);
  }
  *out = leaseq::BsonPtr(
      bson_new_from_data(current.v.value.v_doc.data, current.v.value.v_doc.data_len));
  // bson_new_from_data returns null when the bytes do not form a document of the stated length.
  if (!*out)
    return Status::Database(code::kInternalError, "an update pipeline built an invalid document");
  return {};
}

}  // namespace memdb
