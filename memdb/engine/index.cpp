/*
 * Checks index specifications and turns them into definitions, then keeps and scans the sorted
 * entries of each index. ParseIndexDef fills an IndexDef; an Index built from it orders its
 * entries by key and then by sequence number. Keys are views into the stored documents, so an
 * entry must be removed or repointed before its document goes away. Documents with an array on an
 * indexed path get no entry and are merely counted. Uniqueness checks, lookups and IndexCursor
 * find their place with lower_bound, the cursor by turning bounds into cuts between entries.
 */
#include "memdb/engine/index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "memdb/engine/command_args.h"
#include "memdb/engine/value.h"

namespace memdb {

namespace {

// The value `path` reaches in `doc`, null when it is missing. False when the path
// meets an array; `*array_path` then is the dotted path of that array.
bool ScalarAt(const bson_value_t& doc, const Path& path, bson_value_t* out,
              std::string* array_path) {
  // Walks one component at a time. For path a.b.c, {a: {b: [1]}} stops at the array with "a.b",
  // while {a: 5} ends at null because 5 has no fields. An absent field, a scalar in the way and a
  // stored null thus give the same key. An array at the last component is refused too.
  bson_value_t v = doc;
  std::string prefix;
  for (const std::string& component : path) {
    bson_value_t next;
    if (v.value_type != BSON_TYPE_DOCUMENT || !FindField(v, component, &next)) {
      *out = bson_value_t{};
      out->value_type = BSON_TYPE_NULL;
      return true;
    }
    if (!prefix.empty()) prefix += '.';
    prefix += component;
    if (next.value_type == BSON_TYPE_ARRAY) {
      if (array_path) *array_path = prefix;
      return false;
    }
    v = next;
  }
  *out = v;
  return true;
}

// Whether `x` lies on the inner side of a lower bound. With the value 5, x = 5 passes only if the
// bound is inclusive. The bracket kinds compare types alone: kBracketStart lets in the whole type
// and what sorts after it, kBracketEnd just what sorts after it.
bool AboveLow(const bson_value_t& x, const Bound& b) {
  switch (b.kind) {
    case Bound::kMin:
      return true;
    case Bound::kBracketStart:
      return CanonicalType(x.value_type) >= b.bracket;
    case Bound::kValue: {
      int c = CompareValues(x, b.value);
      return c > 0 || (c == 0 && b.inclusive);
    }
    case Bound::kBracketEnd:
      return CanonicalType(x.value_type) > b.bracket;
    case Bound::kMax:
      return false;
  }
  return false;
}

// The mirror of AboveLow for an upper bound: kBracketEnd takes in the whole type, kBracketStart
// stops short of it. An inclusive value passes both tests at equality, so the interval from 5 to 5
// holds exactly the value 5.
bool AtOrBelowHigh(const bson_value_t& x, const Bound& b) {
  switch (b.kind) {
    case Bound::kMin:
      return false;
    case Bound::kBracketStart:
      return CanonicalType(x.value_type) < b.bracket;
    case Bound::kValue: {
      int c = CompareValues(x, b.value);
      return c < 0 || (c == 0 && b.inclusive);
    }
    case Bound::kBracketEnd:
      return CanonicalType(x.value_type) <= b.bracket;
    case Bound::kMax:
      return true;
  }
  return false;
}

Status CannotCreate(std::string msg) {
  return Status::Database(code::kCannotCreateIndex, std::move(msg));
}

// A key pattern value: a non-zero number gives the direction; strings name the
// special index types memdb does not build.
Status ParseDirection(const bson_iter_t& it, int* direction) {
  // bson_iter_value wants a mutable iterator, hence the copy.
  bson_iter_t at = it;
  const bson_value_t v = *bson_iter_value(&at);
  double d = 0;
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      d = v.value.v_int32;
      break;
    case BSON_TYPE_INT64:
      // Rounding a large integer does no harm, since just the sign and being non-zero matter.
      d = static_cast<double>(v.value.v_int64);
      break;
    case BSON_TYPE_DOUBLE:
      d = v.value.v_double;
      break;
    case BSON_TYPE_DECIMAL128: {
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&v.value.v_decimal128, text);
      d = std::strtod(text, nullptr);
      break;
    }
    case BSON_TYPE_UTF8:
      return Status::Database(code::kBadValue, "memdb does not build " +
                                                   std::string(v.value.v_utf8.str) +
                                                   " indexes, only ascending and descending ones");
    default:
      return CannotCreate("Values in v:2 index key pattern cannot be of type " +
                          std::string(TypeName(v.value_type)) +
                          ". Only numbers > 0, numbers < 0, and strings are allowed.");
  }
  // NaN needs its own test: it is neither equal to 0 nor above it, so it would pass for
  // descending. Other numbers shrink to their sign, 2.5 to 1 and -3 to -1.
  if (std::isnan(d) || d == 0) {
    return CannotCreate("Values in v:2 index key pattern cannot be of type " +
                        std::string(TypeName(v.value_type)) +
                        " with value 0. Only numbers > 0, numbers < 0, and strings are allowed.");
  }
  *direction = d > 0 ? 1 : -1;
  return {};
}

// Appends to `out->fields` in pattern order, which is the sort order of the index, so `out` must
// come in with no fields.
Status ParseKeyPattern(const bson_iter_t& key, IndexDef* out) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&key)) {
    return Status::Database(code::kTypeMismatch, "The field 'key' must be an object, but got " +
                                                     std::string(TypeName(bson_iter_type(&key))));
  }
  View pattern(key);
  bson_iter_t f;
  bson_iter_init(&f, &*pattern);
  while (bson_iter_next(&f)) {
    std::string_view name = Key(f);
    KeyField field;
    field.dotted = std::string(name);
    field.path = SplitPath(name);
    if (name.empty()) return CannotCreate("Index keys cannot be an empty field.");
    // Catches paths such as "a..b" or "a.". Emptiness is tested first because the next check reads
    // the first character.
    for (const std::string& c : field.path) {
      if (c.empty()) return CannotCreate("Index keys cannot contain an empty field.");
      if (c[0] == '$') {
        return CannotCreate(
            "Index key contains an illegal field name: field name starts with '$'.");
      }
    }
    Status s = ParseDirection(f, &field.direction);
    if (!s.ok()) return s;
    // Whole dotted names are compared, so a and a.b may stand in one pattern, while a second a is
    // refused whatever its direction.
    for (const KeyField& other : out->fields) {
      if (other.dotted == field.dotted) {
        return CannotCreate("Index key contains duplicate field: " + field.dotted);
      }
    }
    out->fields.push_back(std::move(field));
  }
  if (out->fields.empty()) return CannotCreate("Index keys cannot be empty.");
  if (out->fields.size() > 32) {
    return CannotCreate("Index key pattern has more than 32 fields");
  }
  // The pattern is kept as written beside the parsed fields: Describe and DefaultIndexName's
  // callers see {a: 5} where `fields` holds direction 1.
  out->key_pattern = leaseq::BsonCopy(&*pattern);
  return {};
}

// Options may come as numbers: 0 and 0.0 count as false here, as does null.
bool False(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_BOOL(&it) ? !bson_iter_bool(&it) : !bson_iter_as_bool(&it);
}

Status Unsupported(std::string_view what) {
  return Status::Database(code::kCannotCreateIndex,
                          "unsupported expression in partial index: " + std::string(what));
}

// The conditions of one field: a value (equality), or operators of which a partial
// filter takes $eq, $lt, $lte, $gt, $gte, $type and $exists: true.
Status CheckFieldCondition(std::string_view path, const bson_iter_t& it, bool* exists_only) {
  // The caller sets `*exists_only` to true beforehand; it stays so only if the condition is made
  // of $exists operators and nothing else. A plain value is an equality and clears it.
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
    *exists_only = false;
    return {};
  }
  View cond(it);
  bson_iter_t op;
  bson_iter_init(&op, &*cond);
  // The first key decides: {a: {x: 1}} is an equality with a document, {a: {$gt: 1}} a list of
  // operators. An empty document is an equality too.
  if (!bson_iter_next(&op) || Key(op).empty() || Key(op)[0] != '$') {
    *exists_only = false;  // an embedded document, compared whole
    return {};
  }
  // Started over, because the look at the first key has already consumed it.
  bson_iter_init(&op, &*cond);
  while (bson_iter_next(&op)) {
    std::string_view name = Key(op);
    if (name == "$exists") {
      // $exists: false is a negation, which is not among the accepted forms; the message words it
      // that way.
      if (False(op)) return Unsupported("$not\n    " + std::string(path) + " exists");
      continue;
    }
    *exists_only = false;
    if (name == "$eq" || name == "$lt" || name == "$lte" || name == "$gt" || name == "$gte" ||
        name == "$type") {
      continue;
    }
    return Unsupported(std::string(path) + " " + std::string(name));
  }
  return {};
}

// The forms a 5.0 server takes for a partial filter: equalities, $exists: true, ranges and
// $type on fields, joined by an $and at the top level only.
Status CheckPartialFilter(const bson_t& filter, int depth, std::vector<std::string>* exists,
                          bool* exists_only) {
  // Both outputs build up across the fields and the recursion into $and. {a: {$exists: true}, b:
  // {$gt: 5}} leaves `exists` at [a] and `*exists_only` false, so the list alone does not describe
  // the filter.
  bson_iter_t it;
  bson_iter_init(&it, &filter);
  while (bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (k == "$and") {
      if (depth > 0) {
        return Status::Database(code::kCannotCreateIndex,
                                "$and only supported in partialFilterExpression at top level");
      }
      if (!BSON_ITER_HOLDS_ARRAY(&it)) continue;  // the matcher refuses it
      bson_iter_t e;
      bson_iter_recurse(&it, &e);
      while (bson_iter_next(&e)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&e)) continue;
        Status s = CheckPartialFilter(*View(e), depth + 1, exists, exists_only);
        if (!s.ok()) return s;
      }
    } else if (!k.empty() && k[0] == '$') {
      return Unsupported(k);
    } else {
      // A flag of its own per field: a field with any other operator must stay off the list, while
      // those before it remain on it.
      bool field_exists_only = true;
      Status s = CheckFieldCondition(k, it, &field_exists_only);
      if (!s.ok()) return s;
      if (field_exists_only) {
        exists->emplace_back(k);
      } else {
        *exists_only = false;
      }
    }
  }
  return {};
}

Status ParsePartialFilter(const bson_iter_t& it, IndexDef* out) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return Status::Database(code::kTypeMismatch,
                            "The field 'partialFilterExpression' must be an object, but got " +
                                std::string(TypeName(bson_iter_type(&it))));
  }
  View filter(it);
  auto matcher = std::make_shared<Matcher>();
  // The matcher goes first and refuses malformed filters, so CheckPartialFilter can pass over what
  // it does not recognise as a well-formed $and.
  Status s = Matcher::Parse(*filter, 0, matcher.get());
  if (!s.ok()) return s;
  std::vector<std::string> exists;
  bool exists_only = true;
  s = CheckPartialFilter(*filter, 0, &exists, &exists_only);
  if (!s.ok()) return s;
  out->partial_filter = leaseq::BsonCopy(&*filter);
  out->partial = std::move(matcher);
  // The list is published only when it says everything the filter says. An empty filter {} also
  // ends with `exists_only` true, hence the second test.
  if (exists_only && !exists.empty()) out->partial_exists = std::move(exists);
  return {};
}

Status ParseExpireAfterSeconds(const bson_iter_t& it, const std::string& shown, IndexDef* out) {
  double d = 0;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
      d = bson_iter_as_double(&it);
      break;
    default:
      return Status::Database(
          code::kTypeMismatch,
          "TTL index 'expireAfterSeconds' option must be numeric, but received a type "
          "of '" +
              std::string(TypeName(bson_iter_type(&it))) + "'. Index spec: " + shown);
  }
  // NaN fails ordinary comparisons, so it is named here. 0 is allowed.
  if (std::isnan(d) || d < 0) {
    return Status::Database(
        code::kInvalidOptions,
        "TTL index 'expireAfterSeconds' option cannot be less than 0. Index spec: " + shown);
  }
  // Keeps the value within int32, the type Describe writes it back as: 2147483647 passes,
  // 2147483648 does not.
  if (d > std::numeric_limits<int32_t>::max()) {
    return Status::Database(
        code::kInvalidOptions,
        "TTL index 'expireAfterSeconds' option must be within an acceptable range, try "
        "a lower number. Index spec: " +
            shown);
  }
  // A fraction is cut off, 3600.9 becoming 3600.
  out->expire_after_seconds = static_cast<int64_t>(d);
  return {};
}

}  // namespace

leaseq::BsonPtr IndexDef::Describe() const {
  leaseq::BsonPtr doc = leaseq::NewBson();
  BSON_APPEND_INT32(doc.get(), "v", 2);
  BSON_APPEND_DOCUMENT(doc.get(), "key", key_pattern.get());
  AppendUtf8(doc.get(), "name", name);
  // `unique` is left out for the _id index even when it is set in the definition.
  if (unique && !is_id) BSON_APPEND_BOOL(doc.get(), "unique", true);
  if (partial_filter)
    BSON_APPEND_DOCUMENT(doc.get(), "partialFilterExpression", partial_filter.get());
  if (expire_after_seconds) {
    BSON_APPEND_INT32(doc.get(), "expireAfterSeconds", static_cast<int32_t>(*expire_after_seconds));
  }
  return doc;
}

bool IndexDef::SameFilter(const IndexDef& other) const {
  // Two definitions without a filter agree; one with and one without do not.
  if (!partial_filter || !other.partial_filter) return !partial_filter && !other.partial_filter;
  const bson_t& a = *partial_filter;
  const bson_t& b = *other.partial_filter;
  return a.len == b.len &&
         CompareDocuments(bson_get_data(&a), a.len, bson_get_data(&b), b.len) == 0;
}

// Leaves out the key and the name; SameKey covers the key.
bool IndexDef::SameOptions(const IndexDef& other) const {
  return unique == other.unique && SameFilter(other) &&
         expire_after_seconds == other.expire_after_seconds;
}

// Field order counts, so {a: 1, b: 1} and {b: 1, a: 1} differ. Directions were reduced to their
// sign at parsing, so {a: 1} and {a: 5} are the same key.
bool IndexDef::SameKey(const IndexDef& other) const {
  if (fields.size() != other.fields.size()) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].dotted != other.fields[i].dotted ||
        fields[i].direction != other.fields[i].direction) {
      return false;
    }
  }
  return true;
}

// Joins names and values with underscores: {a: 1, b: -1} gives "a_1_b_-1". The numbers are taken
// as written, not as directions, so {a: 5} gives "a_5".
std::string DefaultIndexName(const bson_t& key_pattern) {
  std::string name;
  bson_iter_t it;
  bson_iter_init(&it, &key_pattern);
  while (bson_iter_next(&it)) {
    if (!name.empty()) name += "_";
    name += Key(it);
    name += "_";
    const bson_value_t& v = *bson_iter_value(&it);
    switch (v.value_type) {
      case BSON_TYPE_INT32:
        name += std::to_string(v.value.v_int32);
        break;
      case BSON_TYPE_INT64:
        name += std::to_string(v.value.v_int64);
        break;
      case BSON_TYPE_UTF8:
        name += v.value.v_utf8.str;
        break;
      default:
        name += FormatValue(v);
    }
  }
  return name;
}

// Reads the options in whatever order they come, then checks the rules that involve several of
// them. The first problem is returned at once, so after a failure `out` may be half filled and
// should be dropped.
Status ParseIndexDef(const bson_iter_t& element, IndexDef* out) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&element)) {
    return Status::Database(code::kTypeMismatch,
                            "The field 'indexes." + std::string(Key(element)) +
                                "' must be an object, but got " +
                                std::string(TypeName(bson_iter_type(&element))));
  }
  View def(element);
  // Rendered before the loop because several of the messages quote the whole specification.
  const std::string shown = FormatDocument(bson_get_data(&*def), def->len);
  bool have_key = false, have_name = false;
  bson_iter_t f;
  bson_iter_init(&f, &*def);
  while (bson_iter_next(&f)) {
    std::string_view k = Key(f);
    Status s;
    if (k == "key") {
      s = ParseKeyPattern(f, out);
      have_key = true;
    } else if (k == "name") {
      if (!BSON_ITER_HOLDS_UTF8(&f)) {
        return Status::Database(code::kTypeMismatch, "The field 'name' must be a string, but got " +
                                                         std::string(TypeName(bson_iter_type(&f))));
      }
      out->name = bson_iter_utf8(&f, nullptr);
      have_name = true;
    } else if (k == "v") {
      int64_t version = 0;
      if (!WholeNumber(f, &version)) {
        return Status::Database(code::kTypeMismatch, "The field 'v' must be a number, but got " +
                                                         std::string(TypeName(bson_iter_type(&f))));
      }
      if (version != 1 && version != 2) {
        return Status::Database(code::kCannotCreateIndex,
                                "Invalid index specification " + shown +
                                    "; cannot create an index with v=" + std::to_string(version));
      }
    } else if (k == "background" || k == "ns") {
      // Ignored by the server since 4.2; ns is checked by drivers only.
    } else if ((k == "unique" || k == "sparse" || k == "hidden") && False(f)) {
      // The default, spelled out.
      if (k == "unique") out->unique = false;
    } else if (k == "unique") {
      // Only a true value gets here: the branch above took the false ones. A true `sparse` or
      // `hidden` goes on to the unsupported options below.
      out->unique = true;
    } else if (k == "partialFilterExpression") {
      s = ParsePartialFilter(f, out);
    } else if (k == "expireAfterSeconds") {
      s = ParseExpireAfterSeconds(f, shown, out);
    } else if (k == "sparse" || k == "collation" || k == "hidden" || k == "storageEngine" ||
               k == "weights" || k == "default_language" || k == "language_override" ||
               k == "textIndexVersion" || k == "2dsphereIndexVersion" || k == "bits" ||
               k == "min" || k == "max" || k == "bucketSize" || k == "wildcardProjection" ||
               k == "clustered" || k == "prepareUnique") {
      s = Status::Database(code::kBadValue,
                           "memdb does not support the index option '" + std::string(k) + "'");
    } else {
      s = Status::Database(
          code::kInvalidIndexSpecificationOption,
          "The field '" + std::string(k) +
              "' is not valid for an index specification. Specification: " + shown);
    }
    if (!s.ok()) return s;
  }
  if (!have_key) {
    return Status::Database(code::kFailedToParse,
                            "The 'key' field is a required property of an index specification");
  }
  if (!have_name) {
    return Status::Database(code::kFailedToParse,
                            "The 'name' field is a required property of an index specification");
  }
  if (out->name.empty()) return CannotCreate("The index name cannot be empty");
  if (out->name == "*") return CannotCreate("The index name '*' is not valid.");
  // Needs the parsed key, so it waits for the end of the loop. An _id key in descending order or
  // with a second field is an ordinary index.
  bool id_pattern =
      out->fields.size() == 1 && out->fields[0].dotted == "_id" && out->fields[0].direction == 1;
  // The reservation goes one way: "_id_" demands this pattern, but the pattern may come under
  // another name.
  if (out->name == "_id_" && !id_pattern) {
    return Status::Database(
        code::kBadValue,
        "The index name '_id_' is reserved for the _id index, which "
        "must have key pattern {_id: 1}, found key: " +
            FormatDocument(bson_get_data(out->key_pattern.get()), out->key_pattern->len));
  }
  if (id_pattern && (out->partial || out->expire_after_seconds)) {
    return Status::Database(code::kBadValue,
                            "memdb builds the _id index only as the server makes it");
  }
  if (out->expire_after_seconds && out->fields.size() > 1) {
    return Status::Database(code::kBadValue,
                            "memdb builds TTL indexes on one field only; the server ignores "
                            "expireAfterSeconds on a compound index");
  }
  return {};
}

// ---- Index ----

bool Index::Less::operator()(const Entry& a, const Entry& b) const {
  // The direction flips the sign of the comparison: for a descending field, 7 against 3 gives c =
  // 1, times -1 is below 0, so 7 sorts first. Documents with equal keys fall back to `seq`, which
  // keeps them apart as separate entries.
  for (size_t i = 0; i < fields->size(); ++i) {
    int c = CompareValues(a.key[i], b.key[i]);
    if (c != 0) return c * (*fields)[i].direction < 0;
  }
  return a.seq < b.seq;
}

// A probe is a cut between entries: the leading values in `prefix`, then a bound on the field
// after them. The answer is true when the entry lies before the cut, so lower_bound returns the
// first entry behind it. With a bound, the prefix must be shorter than the key.
bool Index::Less::operator()(const Entry& a, const Probe& p) const {
  size_t n = p.prefix ? p.prefix->size() : 0;
  for (size_t i = 0; i < n; ++i) {
    int c = CompareValues(a.key[i], *(*p.prefix)[i]);
    if (c != 0) return c * (*fields)[i].direction < 0;
  }
  // Entries that share the prefix are not before the cut, so the search lands on the first of
  // them.
  if (!p.bound) return false;  // the start of the prefix's entries
  const bson_value_t& x = a.key[n];
  // A low cut leaves behind what is not yet inside; a high cut leaves behind what is still inside.
  // On a descending field both turn round. With keys stored as 9, 7, 5, 3, 1 and the interval from
  // 3 to 7 inclusive, the high cut falls between 9 and 7 and the low cut between 3 and 1, leaving
  // 7, 5, 3.
  bool before = p.low ? !AboveLow(x, *p.bound) : AtOrBelowHigh(x, *p.bound);
  return (*fields)[n].direction > 0 ? before : !before;
}

// A probe never ties with an entry: each entry is on one side of the cut or the other.
bool Index::Less::operator()(const Probe& p, const Entry& a) const { return !(*this)(a, p); }

// The comparator holds a pointer to def_.fields, so def_ has to be built before entries_ and must
// keep its address while they are in use.
Index::Index(IndexDef def) : def_(std::move(def)), entries_(Less{&def_.fields}) {}

// The values are views into `doc`, which must outlive the entry. Missing fields yield null, so a
// successful key has one value per field. After false the key is incomplete and must not be used.
bool Index::KeyOf(const bson_t& doc, Entry* out) const {
  out->key.clear();
  bson_value_t root = DocumentValue(doc);
  for (const KeyField& f : def_.fields) {
    bson_value_t v;
    if (!ScalarAt(root, f.path, &v, nullptr)) return false;
    out->key.push_back(v);
  }
  return true;
}

bool Index::InScope(const bson_t& doc) const { return !def_.partial || def_.partial->Matches(doc); }

// `seq` is the number of the document being checked; its own entry is passed over, so a
// replacement that keeps its key does not collide with itself. Missing fields count as null, so
// two documents in scope that both lack the field are duplicates.
Status Index::CheckUnique(const bson_t& doc, uint64_t seq, const std::string& ns) const {
  if (!def_.unique || !InScope(doc)) return {};
  Entry probe;
  if (!KeyOf(doc, &probe)) return {};  // CheckDocument refuses it
  // Sequence numbers are unsigned, so 0 places the probe at or before the first entry with this
  // key.
  probe.seq = 0;
  for (auto it = entries_.lower_bound(probe); it != entries_.end(); ++it) {
    for (size_t i = 0; i < probe.key.size(); ++i) {
      // Equal keys stand side by side; the first different one ends the search.
      if (CompareValues(it->key[i], probe.key[i]) != 0) return {};
    }
    if (it->seq == seq) continue;
    std::string shown;
    leaseq::BsonPtr details = leaseq::NewBson();
    bson_t value;
    // The same facts go out twice: structured in keyPattern and keyValue, and as text such as "a:
    // 1, b: 2" in the message.
    BSON_APPEND_DOCUMENT(details.get(), "keyPattern", def_.key_pattern.get());
    bson_append_document_begin(details.get(), "keyValue", -1, &value);
    for (size_t i = 0; i < probe.key.size(); ++i) {
      const std::string& path = def_.fields[i].dotted;
      bson_append_value(&value, path.data(), static_cast<int>(path.size()), &probe.key[i]);
      shown += (i > 0 ? ", " : "") + path + ": " + FormatValue(probe.key[i]);
    }
    bson_append_document_end(details.get(), &value);
    return Status::Database(code::kDuplicateKey, "E11000 duplicate key error collection: " + ns +
                                                     " index: " + def_.name + " dup key: { " +
                                                     shown + " }")
        .WithDetails(std::shared_ptr<const bson_t>(details.release(), leaseq::BsonDeleter{}));
  }
  return {};
}

// To be called before the document is indexed: CheckUnique and Add accept an array silently and
// count on this refusal. In a unique index such a document would have no entry, and its duplicates
// could not be noticed.
Status Index::CheckDocument(const bson_t& doc) const {
  if (def_.unique && !def_.is_id && InScope(doc)) {
    Entry probe;
    if (!KeyOf(doc, &probe)) {
      return Status::Database(code::kBadValue,
                              "memdb does not keep arrays in the unique index " + def_.name);
    }
  }
  // One field meets at most one array, so there is nothing to be parallel.
  if (def_.fields.size() < 2) return {};
  bson_value_t root = DocumentValue(doc);
  std::string first_array;
  for (const KeyField& f : def_.fields) {
    // Two fields may go through one array, not through two.
    std::string array_path;
    bson_value_t v;
    // Fields a.x and a.y both stop at array a and are fine. Fields a and b that are both arrays
    // stop at different paths and are refused, naming [b] [a].
    if (ScalarAt(root, f.path, &v, &array_path)) continue;
    if (first_array.empty()) {
      first_array = array_path;
    } else if (array_path != first_array) {
      // The last component of the path. Without a dot, rfind gives npos, and npos + 1 wraps to 0,
      // which keeps the whole name.
      auto leaf = [](const std::string& p) { return p.substr(p.rfind('.') + 1); };
      return Status::Database(
          code::kCannotIndexParallelArrays,
          "cannot index parallel arrays [" + leaf(array_path) + "] [" + leaf(first_array) + "]");
    }
  }
  return {};
}

// Of several entries with the same key, the one with the lowest sequence number is returned. Null
// may also mean that `doc` has an array on an indexed path, so it does not prove that no equal
// document exists.
const Index::Entry* Index::FindEqual(const bson_t& doc) const {
  Entry probe;
  if (!KeyOf(doc, &probe)) return nullptr;
  probe.seq = 0;
  auto it = entries_.lower_bound(probe);
  if (it == entries_.end()) return nullptr;
  for (size_t i = 0; i < probe.key.size(); ++i) {
    if (CompareValues(it->key[i], probe.key[i]) != 0) return nullptr;
  }
  return &*it;
}

// Looks at the first field alone. In a compound index the answer is the first entry in index order
// that starts with `value`.
const Index::Entry* Index::FindKey(const bson_value_t& value) const {
  std::vector<const bson_value_t*> prefix{&value};
  Probe probe{&prefix, nullptr, true};
  auto it = entries_.lower_bound(probe);
  // lower_bound returns the next entry when the value is absent, so the hit has to be compared.
  if (it == entries_.end() || CompareValues(it->key[0], value) != 0) return nullptr;
  return &*it;
}

// The entry keeps the pointer `slot`, not a handle of its own, so the slot must stay where it is
// for as long as the entry does.
void Index::Add(uint64_t seq, const Doc* slot) {
  if (!InScope(**slot)) return;
  Entry e;
  e.seq = seq;
  e.doc = slot;
  if (!KeyOf(**slot, &e)) {
    // Keeps count of the documents in scope that a walk over the entries would miss.
    ++array_docs_;
    return;
  }
  entries_.insert(std::move(e));
}

// `doc` must have the contents it was added with: scope, key and the array count are worked out
// again from it. Other contents would miss the entry or throw the count off.
void Index::Remove(uint64_t seq, const bson_t& doc) {
  if (!InScope(doc)) return;
  Entry e;
  e.seq = seq;
  if (!KeyOf(doc, &e)) {
    --array_docs_;
    return;
  }
  entries_.erase(e);
}

// `old_doc` must still be alive, since the entry found through it has a key pointing into it.
void Index::Replace(uint64_t seq, const bson_t& old_doc, const Doc* slot) {
  const bool was_in = InScope(old_doc), is_in = InScope(**slot);
  // An update can carry a document across the partial filter's edge, so at most one of the two
  // steps applies; with neither version in scope nothing happens.
  if (!was_in || !is_in) {
    if (was_in) Remove(seq, old_doc);
    if (is_in) Add(seq, slot);
    return;
  }
  Entry old_entry, new_entry;
  old_entry.seq = new_entry.seq = seq;
  new_entry.doc = slot;
  bool had_key = KeyOf(old_doc, &old_entry);
  bool has_key = KeyOf(**slot, &new_entry);
  if (had_key && has_key) {
    auto it = entries_.find(old_entry);
    bool same = true;
    for (size_t i = 0; same && i < new_entry.key.size(); ++i) {
      same = CompareValues(old_entry.key[i], new_entry.key[i]) == 0;
    }
    if (same && it != entries_.end()) {
      // Equal keys keep the entry's place; only its views move to the new document.
      it->key = new_entry.key;
      // Needed although the order is unchanged: the old key and slot would otherwise go on
      // pointing at the replaced document.
      it->doc = slot;
      return;
    }
    if (it != entries_.end()) {
      // The entry moves to its new place in its own node: no search again, no allocation.
      auto node = entries_.extract(it);
      node.value().key = std::move(new_entry.key);
      node.value().doc = slot;
      entries_.insert(std::move(node));
      return;
    }
  }
  // At least one version has an array here, or the old entry was not found. From {a: 1} to {a:
  // [1]} the entry goes and the count rises; from {a: [1]} to {a: 2} the count falls and an entry
  // is added.
  if (had_key) {
    entries_.erase(old_entry);
  } else {
    --array_docs_;
  }
  if (has_key) {
    entries_.insert(std::move(new_entry));
  } else {
    ++array_docs_;
  }
}

// With 3 inclusive below and 7 exclusive above, 3 and 6 are inside and 7 is not.
bool InInterval(const bson_value_t& v, const Interval& iv) {
  return AboveLow(v, iv.lo) && AtOrBelowHigh(v, iv.hi);
}

// ---- IndexCursor ----

IndexCursor::IndexCursor(const Index& index, const IndexBounds& bounds, bool backward)
    : index_(index), backward_(backward) {
  const std::vector<KeyField>& fields = index.def().fields;
  // Starts from one empty range, which the loop multiplies by each field's intervals. With no
  // fields it survives and means the whole index; a field with an empty interval list leaves no
  // ranges, and the cursor yields nothing. For a in {1, 2} and b from 5 to 9, the result is two
  // ranges: prefix 1 and prefix 2, both with b's interval last.
  ranges_.push_back({});
  // A skip scan's last field is not part of the product: it holds within each range.
  const size_t product = bounds.skip ? bounds.fields.size() - 1 : bounds.fields.size();
  for (size_t i = 0; i < product; ++i) {
    // Each field's intervals in index order, so that the product is in index order too.
    std::vector<const Interval*> ordered;
    for (const Interval& iv : bounds.fields[i]) ordered.push_back(&iv);
    // The lists are in ascending order of value, the reverse of how a descending field is stored.
    if (fields[i].direction < 0) std::reverse(ordered.begin(), ordered.end());
    bool last = i + 1 == product;
    std::vector<Range> next;
    for (const Range& r : ranges_) {
      for (const Interval* iv : ordered) {
        Range extended = r;
        if (last) {
          extended.last = iv;
        } else {
          // Takes just the lower value, so intervals before the last field must be single points.
          // It is a pointer into `bounds`, as `last` is, so the bounds must outlive the cursor.
          extended.prefix.push_back(&iv->lo.value);
        }
        next.push_back(std::move(extended));
      }
    }
    ranges_ = std::move(next);
  }
  if (bounds.skip) {
    std::vector<const Interval*> inner;
    for (const Interval& iv : bounds.fields.back()) inner.push_back(&iv);
    if (fields[product].direction < 0) std::reverse(inner.begin(), inner.end());
    for (Range& r : ranges_) r.inner = inner;
  }
  // The ranges are visited last to first, and Next also walks each one from its end.
  if (backward_) std::reverse(ranges_.begin(), ranges_.end());
}

// Finds the two ends of range `i` by searching for the cuts on either side of its last interval;
// entries between them are not compared again.
bool IndexCursor::Open(size_t i) {
  const Range& r = ranges_[i];
  const Index::Entries& entries = index_.entries_;
  const Interval* iv = r.last;
  Index::Probe first{&r.prefix, nullptr, true}, second{&r.prefix, nullptr, false};
  Index::Entries::const_iterator begin, end;
  if (!iv) {
    // No bounds at all: the whole index.
    begin = entries.begin();
    end = entries.end();
  } else {
    // The field after the prefix is the one the interval applies to. If it is descending, its high
    // end comes first in the index, so the bounds swap places.
    bool ascending = index_.def().fields[r.prefix.size()].direction > 0;
    first.bound = ascending ? &iv->lo : &iv->hi;
    first.low = ascending;
    second.bound = ascending ? &iv->hi : &iv->lo;
    second.low = !ascending;
    begin = entries.lower_bound(first);
    end = entries.lower_bound(second);
  }
  if (backward_) {
    // Walking backward, it_ stands one past the next entry, and Next steps down before reading
    // until it meets `begin`.
    it_ = end;
    end_ = begin;
  } else {
    it_ = begin;
    end_ = end;
  }
  return true;
}

// The prefix here ends with the skipped field's current value, so its size is the position of the
// last field, the one the inner interval bounds.
void IndexCursor::OpenInner() {
  const Interval* iv = skipping_->inner[inner_at_];
  const bool ascending = index_.def().fields[inner_prefix_.size()].direction > 0;
  Index::Probe first{&inner_prefix_, ascending ? &iv->lo : &iv->hi, ascending};
  Index::Probe second{&inner_prefix_, ascending ? &iv->hi : &iv->lo, !ascending};
  it_ = index_.entries_.lower_bound(first);
  end_ = index_.entries_.lower_bound(second);
}

// Moves to the next inner interval of the same value, or else jumps to the next distinct value of
// the skipped field. With entries (1,4), (1,5), (2,5), (3,1) and b = 5, value 1 gives (1,5), value
// 2 gives (2,5) and value 3 opens an empty stretch. False means the skipped field's range is used
// up.
bool IndexCursor::NextInner() {
  if (++inner_at_ < skipping_->inner.size()) {
    OpenInner();
    return true;
  }
  // Past every entry holding the current value: the cut after the last field's values.
  static const Bound kMaxValue{Bound::kMax}, kMinValue{Bound::kMin};
  const bool ascending = index_.def().fields[inner_prefix_.size()].direction > 0;
  // This cut lies behind every entry with the current prefix, in either direction, so the search
  // passes them without walking through them.
  Index::Probe after{&inner_prefix_, ascending ? &kMaxValue : &kMinValue, !ascending};
  outer_ = index_.entries_.lower_bound(after);
  if (outer_ == outer_end_) return false;
  // Overwritten in place on purpose: the last pointer in inner_prefix_ refers to value_, so the
  // prefix follows without being rebuilt.
  value_ = outer_->key[skipping_->prefix.size()];
  inner_at_ = 0;
  OpenInner();
  return true;
}

// Opens ranges one at a time, as they are needed, and returns null when none is left; further
// calls return null again.
const Index::Entry* IndexCursor::Next() {
  while (true) {
    if (!open_) {
      if (next_range_ >= ranges_.size()) return nullptr;
      Open(next_range_++);
      open_ = true;
      const Range& r = ranges_[next_range_ - 1];
      // Backward, the inner bounds are dropped: the range alone is a superset of them.
      skipping_ = backward_ || r.inner.empty() || !r.last ? nullptr : &r;
      if (skipping_) {
        // [it_, end_) is the skipped field's range.
        outer_ = it_;
        outer_end_ = end_;
        // Empties the ordinary stretch, so that when the skipped field's range holds nothing the
        // loop goes straight on to the next range.
        it_ = end_ = outer_end_;
        if (outer_ != outer_end_) {
          value_ = outer_->key[r.prefix.size()];
          inner_prefix_ = r.prefix;
          // From here on the prefix looks at value_ itself, which NextInner updates.
          inner_prefix_.push_back(&value_);
          inner_at_ = 0;
          OpenInner();
        }
      }
    }
    if (it_ != end_) {
      if (backward_) {
        --it_;
        return &*it_;
      }
      return &*it_++;
    }
    // The stretch NextInner opened may be empty, so the loop tests it again instead of reading
    // from it.
    if (skipping_ && outer_ != outer_end_ && NextInner()) continue;
    open_ = false;
  }
}

}  // namespace memdb
