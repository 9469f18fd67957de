/*
 * Turns a filter document into a tree of Expr nodes and tests documents against that tree.
 * Matcher::Parse copies the filter first, because operands in the tree are views into the copy's
 * bytes, then ParseFilter fills the root, an implicit $and. Matches walks the tree with Eval:
 * logical nodes recurse, while a field operator gathers the values its path reaches and compares
 * them in EvalLeaf. Conditions, IsIdLookup and EqualityFields read the same tree without a
 * document, and what they return points into the matcher. A failing $expr leaves its error in the
 * matcher, after which Matches answers false without evaluating.
 */
#include "memdb/engine/matcher.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "memdb/engine/expression.h"
#include "memdb/engine/value.h"

namespace memdb {

// One node of the parsed filter. Under $and, $or and $nor each child is itself a kAnd node holding
// the conditions of one array entry, so code that walks the tree goes down two levels at a time.
// Under $not the children are the operators themselves, all on the same field as the node.
struct Matcher::Expr {
  enum Kind { kAnd, kOr, kNor, kNot, kExpr, kEq, kNe, kLt, kLte, kGt, kGte, kIn, kNin, kExists };
  Kind kind = kAnd;
  std::string dotted;
  Path path;
  bson_value_t operand{};
  std::vector<bson_value_t> set;  // $in, $nin
  // A long set also sorted, for a binary search: a batch's ids would otherwise cost a
  // comparison each for every document. Whether it holds null, which matches nullish values.
  std::vector<bson_value_t> sorted_set;
  // Set only along with `sorted_set`; a shorter set leaves it false even if it holds null, since
  // EqualsAny then handles null element by element.
  bool set_has_null = false;
  bool exists = true;
  std::vector<Expr> children;              // $and, $or, $nor; $not: the operators it negates
                                           // ($or: `dotted` and `set` as for an $in, when
                                           // every branch fixes that field, else empty)
  std::shared_ptr<const Expression> expr;  // $expr, shared with other parses of its bytes
};

namespace {

using Expr = Matcher::Expr;

// The test is "more than", so 8 elements are still searched one by one and 9 get a sorted copy.
constexpr size_t kSortedSetFrom = 8;  // elements of an $in searched one by one

std::string_view Key(const bson_iter_t& it) { return {bson_iter_key(&it), bson_iter_key_len(&it)}; }

bool StartsWithDollar(std::string_view s) { return !s.empty() && s[0] == '$'; }

// The first key alone decides. {$gt: 1, b: 2} counts as operators, and `b` is then refused as an
// unknown one, while {b: 2, $gt: 1} and {} are plain values to compare with.
bool IsOperatorDocument(const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_DOCUMENT) return false;
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, v.value.v_doc.data, v.value.v_doc.data_len)) return false;
  return bson_iter_next(&it) && StartsWithDollar(Key(it));
}

// Operators the server has and memdb does not: refused by name rather than as unknown.
bool IsKnownUnsupported(std::string_view op) {
  static constexpr std::string_view kOps[] = {
      "$regex",        "$options",     "$elemMatch",     "$size",         "$all",
      "$type",         "$mod",         "$bitsAllSet",    "$bitsAllClear", "$bitsAnySet",
      "$bitsAnyClear", "$geoWithin",   "$geoIntersects", "$near",         "$nearSphere",
      "$within",       "$where",       "$text",          "$jsonSchema",   "$sampleRate",
      "$alwaysTrue",   "$alwaysFalse", "$comment"};
  return std::find(std::begin(kOps), std::end(kOps), op) != std::end(kOps);
}

Status Unsupported(std::string_view op) {
  return Status::Database(code::kBadValue,
                          "memdb does not support the query operator " + std::string(op));
}

Status ParseFilter(const bson_value_t& filter, std::vector<Expr>* out);
Status ParseOperator(std::string_view field, std::string_view op, const bson_value_t& v, Expr* e);
Status ParseNot(std::string_view field, const bson_value_t& v, Expr* e);

// The value a branch of an $or fixes `dotted` to: {dotted: v} or {dotted: {$eq: v}} at its
// top or inside its $and; null when it has none.
const bson_value_t* EqualityIn(const std::vector<Expr>& exprs, std::string_view dotted) {
  for (const Expr& e : exprs) {
    if (e.kind == Expr::kEq && e.dotted == dotted) return &e.operand;
    if (e.kind != Expr::kAnd) continue;
    // Each child is the wrapper of one $and entry, so the search goes on in the child's own list.
    // The pointer returned leads into the tree and is good only while that stays in place.
    for (const Expr& c : e.children) {
      if (const bson_value_t* v = EqualityIn(c.children, dotted)) return v;
    }
  }
  return nullptr;
}

// An $or whose every branch fixes one field (a batch's {_id, ...} pairs) matches only
// documents whose field is among those values, as an $in of them would: noted on the
// $or for the planner, which may then read them from an index instead of every
// document. Matching itself still goes branch by branch.
void NoteCommonEquality(Expr* e) {
  // A field fixed by every branch must be fixed by the first, so only its direct equalities are
  // tried. For {$or: [{_id: 1, s: 2}, {_id: 5, s: 3}]} they are `_id` and `s`; `_id` is found in
  // both branches, so `set` becomes [1, 5] and `s` is not tried.
  std::vector<const Expr*> fields;
  for (const Expr& c : e->children[0].children) {
    if (c.kind == Expr::kEq) fields.push_back(&c);
  }
  for (const Expr* field : fields) {
    std::vector<bson_value_t> values;
    for (const Expr& branch : e->children) {
      const bson_value_t* v = EqualityIn(branch.children, field->dotted);
      if (v == nullptr) break;
      values.push_back(*v);
    }
    // Fewer values than branches means the loop above stopped at a branch that leaves the field
    // open, whose documents a set of values would miss.
    if (values.size() == e->children.size()) {
      e->dotted = field->dotted;
      e->set = std::move(values);
      return;
    }
  }
}

// Filters nest through $and, $or and $nor as deep as a command may; the functions
// on that path are kept small and out of line.
[[gnu::noinline]] Status ParseLogical(std::string_view op, const bson_value_t& v, Expr* e) {
  if (v.value_type != BSON_TYPE_ARRAY) {
    return Status::Database(code::kBadValue, std::string(op) + " must be an array");
  }
  e->kind = op == "$and" ? Expr::kAnd : op == "$or" ? Expr::kOr : Expr::kNor;
  const std::vector<bson_value_t> entries = ArrayElements(v);
  if (entries.empty())
    return Status::Database(code::kBadValue, "$and/$or/$nor must be a nonempty array");
  // Sized once up front, so the child lists handed to ParseFilter below do not move while they are
  // filled.
  e->children.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].value_type != BSON_TYPE_DOCUMENT) {
      return Status::Database(code::kBadValue, "$or/$and/$nor entries need to be full objects");
    }
    e->children[i].kind = Expr::kAnd;
    // Recurses through ParseFilter, so an entry may hold anything a whole filter may. An empty
    // entry {} gets no children and therefore matches every document.
    Status s = ParseFilter(entries[i], &e->children[i].children);
    if (!s.ok()) return s;
  }
  if (e->kind == Expr::kOr) NoteCommonEquality(e);
  return {};
}

// Applies to the {field: value} form only. A regex under an explicit $eq does not come through
// here and is compared as a value.
Status CheckEqualityOperand(const bson_value_t& v) {
  if (v.value_type == BSON_TYPE_REGEX) {
    return Status::Database(code::kBadValue, "memdb does not support regular expression matches");
  }
  return {};
}

// Fills `e` from one operator of a field. Path and operand are set before the operator is looked
// at, so a $not node carries its field too, which CollectConditions relies on.
Status ParseOperator(std::string_view field, std::string_view op, const bson_value_t& v, Expr* e) {
  e->dotted = std::string(field);
  e->path = SplitPath(field);
  e->operand = v;
  if (op == "$eq") {
    e->kind = Expr::kEq;
  } else if (op == "$ne") {
    if (v.value_type == BSON_TYPE_REGEX)
      return Status::Database(code::kBadValue, "Can't have regex as arg to $ne.");
    e->kind = Expr::kNe;
  } else if (op == "$lt" || op == "$lte" || op == "$gt" || op == "$gte") {
    e->kind = op == "$lt"    ? Expr::kLt
              : op == "$lte" ? Expr::kLte
              : op == "$gt"  ? Expr::kGt
                             : Expr::kGte;
  } else if (op == "$in" || op == "$nin") {
    e->kind = op == "$in" ? Expr::kIn : Expr::kNin;
    // Must precede the iterator: the operand's bytes can be read as a document only once its type
    // is known to be an array.
    if (v.value_type != BSON_TYPE_ARRAY) {
      return Status::Database(code::kBadValue, std::string(op) + " needs an array");
    }
    bson_iter_t it;
    bson_iter_init_from_data(&it, v.value.v_doc.data, v.value.v_doc.data_len);
    while (bson_iter_next(&it)) {
      const bson_value_t& elem = *bson_iter_value(&it);
      if (elem.value_type == BSON_TYPE_REGEX) {
        return Status::Database(code::kBadValue,
                                "memdb does not support regular expressions in " + std::string(op));
      }
      if (IsOperatorDocument(elem))
        return Status::Database(code::kBadValue, "cannot nest $ under " + std::string(op));
      // Copies the value out, because the iterator reuses its storage on the next step. Strings
      // and documents inside it still point into the filter's bytes.
      e->set.push_back(elem);
    }
    if (e->set.size() > kSortedSetFrom) {
      // `set` stays in the filter's order beside the sorted copy, since Conditions hands out a
      // pointer to it. The sort must use the same ordering as the binary search in InSortedSet.
      e->sorted_set = e->set;
      std::sort(
          e->sorted_set.begin(), e->sorted_set.end(),
          [](const bson_value_t& a, const bson_value_t& b) { return CompareValues(a, b) < 0; });
      e->set_has_null = std::any_of(e->set.begin(), e->set.end(), [](const bson_value_t& v) {
        return v.value_type == BSON_TYPE_NULL;
      });
    }
  } else if (op == "$exists") {
    e->kind = Expr::kExists;
    e->exists = Truthy(v);
  } else if (op == "$not") {
    return ParseNot(field, v, e);
  } else if (IsKnownUnsupported(op)) {
    return Unsupported(op);
  } else {
    return Status::Database(code::kBadValue, "unknown operator: " + std::string(op));
  }
  return {};
}

// The operators are negated together, not one by one: {$not: {$gt: 1, $lt: 5}} matches 7, which
// fails $lt, and also a missing field, which fails both. ParseOperator leads back here for a $not
// inside a $not.
Status ParseNot(std::string_view field, const bson_value_t& v, Expr* e) {
  e->kind = Expr::kNot;
  if (v.value_type == BSON_TYPE_REGEX) {
    return Status::Database(code::kBadValue, "memdb does not support regular expression matches");
  }
  if (v.value_type != BSON_TYPE_DOCUMENT) {
    return Status::Database(code::kBadValue, "$not needs a regex or a document");
  }
  bson_iter_t it;
  bson_iter_init_from_data(&it, v.value.v_doc.data, v.value.v_doc.data_len);
  while (bson_iter_next(&it)) {
    Expr child;
    Status s = ParseOperator(field, Key(it), *bson_iter_value(&it), &child);
    if (!s.ok()) return s;
    e->children.push_back(std::move(child));
  }
  // With no children the node would evaluate to false for every document, as an empty conjunction
  // is true and is then negated.
  if (e->children.empty()) return Status::Database(code::kBadValue, "$not cannot be empty");
  return {};
}

[[gnu::noinline]] Status ParseField(std::string_view field, const bson_value_t& v,
                                    std::vector<Expr>* out) {
  if (!IsOperatorDocument(v)) {
    Status s = CheckEqualityOperand(v);
    if (!s.ok()) return s;
    // Builds the same node as {field: {$eq: value}}, so later passes need to know only kEq.
    Expr e;
    e.kind = Expr::kEq;
    e.dotted = std::string(field);
    e.path = SplitPath(field);
    e.operand = v;
    out->push_back(std::move(e));
    return {};
  }
  bson_iter_t it;
  bson_iter_init_from_data(&it, v.value.v_doc.data, v.value.v_doc.data_len);
  // Each operator becomes a node of its own, and the nodes may be satisfied by different array
  // elements: {a: {$gt: 1, $lt: 5}} matches a: [0, 10], where 10 meets the first and 0 the second.
  while (bson_iter_next(&it)) {
    Expr e;
    Status s = ParseOperator(field, Key(it), *bson_iter_value(&it), &e);
    if (!s.ok()) return s;
    out->push_back(std::move(e));
  }
  return {};
}

[[gnu::noinline]] Status TopLevelOperator(std::string_view key, const bson_value_t& v,
                                          std::vector<Expr>* out) {
  if (key == "$expr") {
    out->emplace_back();
    out->back().kind = Expr::kExpr;
    return Expression::ParseShared(v, &out->back().expr);
  }
  // Must come before the check for unsupported names, whose list holds $comment for its use under
  // a field. No node is added, so a filter of just a comment still counts as empty.
  if (key == "$comment") return {};  // carried for logs only
  if (key == "$not") {
    return Status::Database(
        code::kBadValue,
        "unknown top level operator: $not. If you are trying to negate an entire "
        "expression, use $nor.");
  }
  if (IsKnownUnsupported(key)) return Unsupported(key);
  return Status::Database(code::kBadValue, "unknown top level operator: " + std::string(key));
}

Status ParseFilter(const bson_value_t& filter, std::vector<Expr>* out) {
  for (const auto& [key, v] : DocumentFields(filter)) {
    Status s;
    if (!StartsWithDollar(key)) {
      s = ParseField(key, v, out);
    } else if (key == "$and" || key == "$or" || key == "$nor") {
      // The node is added first and filled in place. That is sound because nested parsing appends
      // only to lists below it, never to `out`.
      out->emplace_back();
      s = ParseLogical(key, v, &out->back());
    } else {
      s = TopLevelOperator(key, v, out);
    }
    if (!s.ok()) return s;
  }
  return {};
}

bool IsNullish(const Reached& r) {
  return r.missing || r.value.value_type == BSON_TYPE_NULL ||
         r.value.value_type == BSON_TYPE_UNDEFINED;
}

// True when at least one reached value equals the operand. A null operand also matches a missing
// field, yet nothing may be reached at all: for a: [1, 2] the path "a.b" yields no entry, so
// {"a.b": null} does not match.
bool EqualsAny(const std::vector<Reached>& reached, const bson_value_t& operand) {
  bool null_operand = operand.value_type == BSON_TYPE_NULL;
  for (const Reached& r : reached) {
    if (null_operand ? IsNullish(r) : !r.missing && CompareValues(r.value, operand) == 0) {
      return true;
    }
  }
  return false;
}

// EqualsAny(reached, v) for some v of the set, by a binary search of its sorted copy.
bool InSortedSet(const std::vector<Reached>& reached, const Expr& e) {
  const auto less = [](const bson_value_t& a, const bson_value_t& b) {
    return CompareValues(a, b) < 0;
  };
  for (const Reached& r : reached) {
    // Null is tested apart from the search because a missing entry has no value to look up.
    if (e.set_has_null && IsNullish(r)) return true;
    if (!r.missing && std::binary_search(e.sorted_set.begin(), e.sorted_set.end(), r.value, less)) {
      return true;
    }
  }
  return false;
}

bool CompareAny(const std::vector<Reached>& reached, const Expr& e) {
  const bson_value_t& rhs = e.operand;
  bool inclusive = e.kind == Expr::kLte || e.kind == Expr::kGte;
  // Against null, $lte and $gte behave as equality with null, missing fields included, and $lt and
  // $gt match nothing.
  if (rhs.value_type == BSON_TYPE_NULL) return inclusive && EqualsAny(reached, rhs);
  // MinKey and MaxKey bound every type; otherwise only values of the operand's bracket compare.
  bool any_type = rhs.value_type == BSON_TYPE_MINKEY || rhs.value_type == BSON_TYPE_MAXKEY;
  for (const Reached& r : reached) {
    if (r.missing) continue;
    // Keeps {$gt: 5} from matching a string merely because strings sort after numbers.
    if (!any_type && CanonicalType(r.value.value_type) != CanonicalType(rhs.value_type)) continue;
    if (IsNaN(r.value) || IsNaN(rhs)) {
      // NaN sorts below every number but is neither less nor greater than one.
      if (inclusive && IsNaN(r.value) && IsNaN(rhs)) return true;
      continue;
    }
    int c = CompareValues(r.value, rhs);
    bool ok = e.kind == Expr::kLt    ? c < 0
              : e.kind == Expr::kLte ? c <= 0
              : e.kind == Expr::kGt  ? c > 0
                                     : c >= 0;
    if (ok) return true;
  }
  return false;
}

// What an evaluation needs besides the document: $$NOW, and where an $expr that
// fails leaves its error.
struct EvalContext {
  int64_t now_ms = 0;
  Status* status = nullptr;
};

// Out of line so that the variables and the result do not enlarge the stack frame of Eval, which
// recurses.
[[gnu::noinline]] bool EvalExpr(const Expr& e, const bson_value_t& doc, const EvalContext& ctx) {
  Variables vars;
  vars.root = doc;
  vars.now_ms = ctx.now_ms;
  Value result;
  Status s = e.expr->Evaluate(vars, &result);
  if (!s.ok()) {
    // Keeps the first failure when several expressions fail on one document.
    if (ctx.status->ok()) *ctx.status = std::move(s);
    return false;
  }
  return Truthy(result.v);
}

// An operator on a field.
[[gnu::noinline]] bool EvalLeaf(const Expr& e, const bson_value_t& doc) {
  // Reused: a leaf is done with it before any other leaf runs, and a scan of a
  // large collection would otherwise allocate for every document.
  thread_local std::vector<Reached> reached;
  reached.clear();
  // For a: [1, 2] this yields [1, 2], 1 and 2, so both {a: 1} and {a: [1, 2]} match.
  ReachValues(doc, e.path, LeafArrays::kWholeAndElements, &reached);
  switch (e.kind) {
    case Expr::kEq:
      return EqualsAny(reached, e.operand);
    case Expr::kNe:
      // Negates the whole search, so $ne: 1 rejects a: [1, 2] although 2 differs, and accepts a
      // document without the field.
      return !EqualsAny(reached, e.operand);
    case Expr::kIn:
    case Expr::kNin: {
      // An empty `sorted_set` means a short set, possibly with no elements: $in: [] then matches
      // no document and $nin: [] every one.
      const bool in =
          e.sorted_set.empty()
              ? std::any_of(e.set.begin(), e.set.end(),
                            [&](const bson_value_t& v) { return EqualsAny(reached, v); })
              : InSortedSet(reached, e);
      return e.kind == Expr::kIn ? in : !in;
    }
    case Expr::kExists: {
      // One branch having the field is enough: for a: [{b: 1}, {}] the path "a.b" yields 1 and a
      // missing entry, and the field counts as existing.
      bool any =
          std::any_of(reached.begin(), reached.end(), [](const Reached& r) { return !r.missing; });
      return any == e.exists;
    }
    // Only $lt, $lte, $gt and $gte are left here; Eval keeps the logical kinds and $expr away.
    default:
      return CompareAny(reached, e);
  }
}

// Recurses once a level of $and, $or and $nor: kept small.
bool Eval(const Expr& e, const bson_value_t& doc, const EvalContext& ctx) {
  // The starting values decide a node without children: an empty $and is true, which is how an
  // empty filter matches everything.
  bool all = true, any = false;
  switch (e.kind) {
    case Expr::kAnd:
    case Expr::kOr:
    case Expr::kNor:
    case Expr::kNot:
      for (const Expr& c : e.children) {
        bool m = Eval(c, doc, ctx);
        all = all && m;
        any = any || m;
        // Stops once the answer is settled: at the first true child for $or and $nor, at the first
        // false one for $and and $not. An $expr after that point is not evaluated and cannot
        // report an error.
        if (e.kind == Expr::kOr || e.kind == Expr::kNor ? any : !all) break;
      }
      return e.kind == Expr::kAnd   ? all
             : e.kind == Expr::kOr  ? any
             : e.kind == Expr::kNor ? !any
                                    : !all;
    case Expr::kExpr:
      return EvalExpr(e, doc, ctx);
    default:
      return EvalLeaf(e, doc);
  }
}

Status CollectEqualities(const std::vector<Expr>& exprs,
                         std::vector<std::pair<std::string, bson_value_t>>* out) {
  for (const Expr& e : exprs) {
    if (e.kind == Expr::kAnd) {
      // All levels add to the same `out`, so clashes between different $and entries are found as
      // well.
      for (const Expr& c : e.children) {
        Status s = CollectEqualities(c.children, out);
        if (!s.ok()) return s;
      }
    } else if (e.kind == Expr::kEq) {
      for (const auto& [path, value] : *out) {
        // Refused even if both values are equal, as in {$and: [{a: 1}, {a: 1}]}.
        if (path == e.dotted) {
          return Status::Database(
              code::kNotSingleValueField,
              "cannot infer query fields to set, path '" + path + "' is matched twice");
        }
        const std::string& shorter = path.size() < e.dotted.size() ? path : e.dotted;
        const std::string& longer = path.size() < e.dotted.size() ? e.dotted : path;
        // The dot separates a real prefix from a shared beginning: "a" clashes with "a.b" but not
        // with "ab". Equal paths have returned above, so `longer` really is longer whenever the
        // index is read.
        if (longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '.') {
          return Status::Database(code::kNotSingleValueField,
                                  "cannot infer query fields to set, both paths '" + shorter +
                                      "' and '" + longer + "' are matched");
        }
      }
      out->emplace_back(e.dotted, e.operand);
    }
  }
  return {};
}

// Each condition is necessary but the list need not be sufficient: $ne, $nin, $nor, $exists and
// $expr add nothing, so documents found through it must still pass Matches.
void CollectConditions(const std::vector<Expr>& exprs, std::vector<Matcher::Condition>* out) {
  using C = Matcher::Condition;
  for (const Expr& e : exprs) {
    C c;
    c.path = e.dotted;
    c.operand = &e.operand;
    switch (e.kind) {
      case Expr::kAnd:
        for (const Expr& child : e.children) CollectConditions(child.children, out);
        continue;
      case Expr::kEq:
        c.op = C::kEq;
        break;
      case Expr::kLt:
        c.op = C::kLt;
        break;
      case Expr::kLte:
        c.op = C::kLte;
        break;
      case Expr::kGt:
        c.op = C::kGt;
        break;
      case Expr::kGte:
        c.op = C::kGte;
        break;
      case Expr::kIn:
        c.op = C::kIn;
        c.operand = nullptr;
        c.set = &e.set;
        break;
      case Expr::kOr:
        // An empty set means no field is fixed by every branch, so the $or says nothing about a
        // single field.
        if (e.set.empty()) continue;
        c.op = C::kIn;
        c.operand = nullptr;
        c.set = &e.set;
        break;
      case Expr::kNot: {
        // Only the negation of one comparison has bounds worth taking.
        if (e.children.size() != 1) continue;
        // With two operators neither negation holds alone: 7 matches {$not: {$gt: 1, $lt: 5}}
        // although it is greater than 1. The kNot kinds stay apart from the opposite comparison
        // because {$not: {$lt: 5}} also matches missing fields and other types, which $gte: 5 does
        // not.
        const Expr& inner = e.children[0];
        c.operand = &inner.operand;
        if (inner.kind == Expr::kLt) {
          c.op = C::kNotLt;
        } else if (inner.kind == Expr::kLte) {
          c.op = C::kNotLte;
        } else if (inner.kind == Expr::kGt) {
          c.op = C::kNotGt;
        } else if (inner.kind == Expr::kGte) {
          c.op = C::kNotGte;
        } else {
          continue;
        }
        break;
      }
      default:
        continue;
    }
    out->push_back(c);
  }
}

}  // namespace

// Defined here, where Expr is complete, because destroying the unique_ptr to it needs the full
// type.
Matcher::Matcher() = default;
Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

// Builds into a local matcher and moves it out at the end, so `*out` is unchanged when parsing
// fails.
Status Matcher::Parse(const bson_t& filter, int64_t now_ms, Matcher* out) {
  Matcher m;
  m.now_ms_ = now_ms;
  m.filter_ = leaseq::BsonCopy(&filter);
  m.root_ = std::make_unique<Expr>();
  m.root_->kind = Expr::kAnd;
  // Parses the copy, not the caller's document, since the tree keeps pointers into the bytes it
  // was parsed from.
  Status s = ParseFilter(DocumentValue(*m.filter_), &m.root_->children);
  if (!s.ok()) return s;
  *out = std::move(m);
  return {};
}

bool Matcher::Matches(const bson_t& doc) const {
  // A default-constructed matcher has no tree and matches every document.
  if (!root_) return true;
  if (!status_.ok()) return false;
  return Eval(*root_, DocumentValue(doc), EvalContext{now_ms_, &status_});
}

// Looks at the shape only: {$and: [{}]} also matches every document but has a child, so the answer
// is false.
bool Matcher::MatchesEverything() const { return !root_ || root_->children.empty(); }

std::vector<Matcher::Condition> Matcher::Conditions() const {
  std::vector<Condition> out;
  if (root_) CollectConditions(root_->children, &out);
  return out;
}

bool Matcher::IsIdLookup(bson_value_t* id) const {
  if (!root_ || root_->children.size() != 1) return false;
  const Expr& e = root_->children[0];
  // The whole filter must be that one condition ($comment aside).
  bson_iter_t it;
  int fields = 0;
  bson_iter_init(&it, filter_.get());
  while (bson_iter_next(&it)) fields += Key(it) == "$comment" ? 0 : 1;
  // {_id: {$eq: 5}} qualifies too, as it parses to the same node, but {$and: [{_id: 5}]} does not,
  // its only child being a kAnd.
  if (fields != 1 || e.kind != Expr::kEq || e.dotted != "_id") return false;
  // An array never equals a stored "_id" as a whole, but one of its elements might.
  if (e.operand.value_type == BSON_TYPE_ARRAY) return false;
  *id = e.operand;
  return true;
}

// The values point into the matcher's filter and must not outlive it. After a failure `out` may
// hold the pairs gathered so far.
Status Matcher::EqualityFields(std::vector<std::pair<std::string, bson_value_t>>* out) const {
  out->clear();
  if (!root_) return {};
  return CollectEqualities(root_->children, out);
}

}  // namespace memdb
