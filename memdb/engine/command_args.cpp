/*
 * Turns the fields of a command document into checked C++ values, or into a Status that carries a
 * database error code and a message naming what was refused. The Parse functions read one field
 * through an iterator and build on WholeNumber and the error builders, while GenericField handles
 * the options that are common to all commands. View and Key borrow the bytes of the document they
 * look at, so that document must outlive them.
 */
#include "memdb/engine/command_args.h"

#include <algorithm>

#include "memdb/engine/value.h"

namespace memdb {

// Points into the iterator's document; nothing is copied.
std::string_view Key(const bson_iter_t& it) { return {bson_iter_key(&it), bson_iter_key_len(&it)}; }

void AppendUtf8(bson_t* b, const char* key, std::string_view s) {
  // The explicit size means `s` needs no terminating NUL, whereas -1 makes libbson measure `key`,
  // which does need one.
  bson_append_utf8(b, key, -1, s.data(), static_cast<int>(s.size()));
}

namespace {
constexpr uint8_t kEmptyDocument[5] = {5, 0, 0, 0, 0};
}  // namespace

// A default View reads as an empty document, so it can be iterated like any other. Its bytes are
// static and cannot dangle.
View::View() : View(kEmptyDocument, sizeof kEmptyDocument) {}

View::View(const uint8_t* data, uint32_t len) { bson_init_static(&b_, data, len); }

View::View(const bson_iter_t& it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  // BSON stores arrays and documents in the same layout, so one View serves for both, but libbson
  // has a separate accessor for each.
  if (BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_array(&it, &len, &data);
  } else {
    bson_iter_document(&it, &len, &data);
  }
  bson_init_static(&b_, data, len);
}

// Sets up a fresh bson_t over the same bytes, so both Views borrow one buffer and neither owns it.
View::View(const View& o) : View(bson_get_data(&o.b_), o.b_.len) {}

View& View::operator=(const View& o) {
  bson_init_static(&b_, bson_get_data(&o.b_), o.b_.len);
  return *this;
}

// Joins command and field with a dot: "find" and "limit" give a message that starts "BSON field
// 'find.limit'".
Status WrongType(std::string_view cmd, std::string_view field, const bson_iter_t& it,
                 std::string_view expected) {
  return Status::Database(code::kTypeMismatch,
                          "BSON field '" + std::string(cmd) + "." + std::string(field) +
                              "' is the wrong type '" + std::string(TypeName(bson_iter_type(&it))) +
                              "', expected type '" + std::string(expected) + "'");
}

Status UnknownField(std::string_view cmd, std::string_view field) {
  return Status::Database(
      code::kIdlUnknownField,
      "BSON field '" + std::string(cmd) + "." + std::string(field) + "' is an unknown field.");
}

Status MissingField(std::string_view cmd, std::string_view field) {
  return Status::Database(code::kIdlMissingField, "BSON field '" + std::string(cmd) + "." +
                                                      std::string(field) +
                                                      "' is missing but a required field");
}

Status Unsupported(std::string_view cmd, std::string_view field) {
  return Status::Database(code::kBadValue, "memdb does not support the " + std::string(cmd) +
                                               " option '" + std::string(field) + "'");
}

// Whole numbers of any numeric type, as the server accepts them for counts.
bool WholeNumber(const bson_iter_t& it, int64_t* out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      *out = bson_iter_int32(&it);
      return true;
    case BSON_TYPE_INT64:
      *out = bson_iter_int64(&it);
      return true;
    case BSON_TYPE_DOUBLE: {
      double d = bson_iter_double(&it);
      // The range test comes first because converting an out-of-range double to int64_t is
      // undefined; 9.2e18 lies just below 2^63. Written as a negated "within", it turns away NaN
      // as well. Then 2.0 survives the trip through int64_t and is taken, while 2.5 comes back as
      // 2 and is refused.
      if (!(d >= -9.2e18 && d <= 9.2e18) || d != static_cast<double>(static_cast<int64_t>(d))) {
        return false;
      }
      *out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

Status ParseCount(std::string_view cmd, std::string_view field, const bson_iter_t& it, int64_t* out,
                  bool allow_negative) {
  if (!WholeNumber(it, out)) return WrongType(cmd, field, it, "long");
  // A negative count has already been written to `out` by now, so callers must go by the status
  // and not by the value.
  if (*out < 0 && !allow_negative) {
    return Status::Database(code::kIdlBadValue, "BSON field '" + std::string(field) +
                                                    "' value must be >= 0, actual value '" +
                                                    std::to_string(*out) + "'");
  }
  return {};
}

Status ParseBool(std::string_view cmd, std::string_view field, const bson_iter_t& it, bool* out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_BOOL:
      *out = bson_iter_bool(&it);
      return {};
    // Numbers count as booleans: zero is false, anything else true.
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
      *out = bson_iter_as_bool(&it);
      return {};
    default:
      return WrongType(cmd, field, it, "bool");
  }
}

namespace {

// Accepts only what a single server can honour. The value of `w` is checked; the other known
// fields pass whatever they hold, and an unknown name is an error. An empty document is accepted.
Status ParseWriteConcern(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return WrongType("", "writeConcern", it, "object");
  bson_iter_t f;
  bson_iter_recurse(&it, &f);
  while (bson_iter_next(&f)) {
    std::string_view k = Key(f);
    if (k == "w") {
      int64_t w;
      // `w` is compared only after WholeNumber has set it. A double 1.0 passes like the integer 1,
      // while 2 is refused.
      bool ok =
          (WholeNumber(f, &w) && (w == 0 || w == 1)) ||
          (BSON_ITER_HOLDS_UTF8(&f) && std::string_view(bson_iter_utf8(&f, nullptr)) == "majority");
      if (!ok) {
        return Status::Database(
            code::kBadValue,
            "memdb is a standalone server: write concern w must be 0, 1 or \"majority\"");
      }
    } else if (k != "j" && k != "wtimeout" && k != "fsync" && k != "provenance") {
      return Status::Database(code::kFailedToParse,
                              "unrecognized write concern field: " + std::string(k));
    }
  }
  return {};
}

}  // namespace

namespace {

Status ParseReadConcern(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return WrongType("", "readConcern", it, "object");
  bson_iter_t f;
  bson_iter_recurse(&it, &f);
  while (bson_iter_next(&f)) {
    std::string_view k = Key(f);
    // A level that is not the string "local" falls through to the error below, as does an unknown
    // field.
    if (k == "level" && BSON_ITER_HOLDS_UTF8(&f) &&
        std::string_view(bson_iter_utf8(&f, nullptr)) == "local") {
      continue;
    }
    if (k == "provenance") continue;
    return Status::Database(code::kBadValue, "memdb supports only read concern level \"local\"");
  }
  return {};
}

}  // namespace

// Fields any command may carry. Returns false when `field` is not one of them.
bool GenericField(const bson_iter_t& it, Status* status) {
  std::string_view k = Key(it);
  static constexpr std::string_view kIgnored[] = {
      "$db",     "lsid",      "$readPreference", "$clusterTime",         "txnNumber",
      "comment", "maxTimeMS", "apiVersion",      "apiDeprecationErrors", "apiStrict"};
  // These fields are accepted without a look at their values, so maxTimeMS, for one, sets no limit
  // here.
  if (std::find(std::begin(kIgnored), std::end(kIgnored), k) != std::end(kIgnored)) {
    *status = {};
    return true;
  }
  // True means the field was recognised, not that it was valid: the caller must still look at
  // `status`, which holds the parser's error if there was one. When the function returns false,
  // `status` is left untouched.
  if (k == "writeConcern") {
    *status = ParseWriteConcern(it);
    return true;
  }
  if (k == "readConcern") {
    *status = ParseReadConcern(it);
    return true;
  }
  // Refused by name alone, whatever the value.
  if (k == "autocommit" || k == "startTransaction") {
    *status = Status::Database(code::kBadValue, "memdb does not support transactions");
    return true;
  }
  return false;
}

namespace {

bool ValidDbName(std::string_view db) {
  // Allows 1 to 63 bytes. NUL needs a search of its own, since the string literal given to
  // find_first_of ends at its first NUL.
  return !db.empty() && db.size() < 64 && db.find_first_of("/\\. \"$") == std::string_view::npos &&
         db.find('\0') == std::string_view::npos;
}

}  // namespace

// The namespace "db.collection" named by the command's first field.
Status ParseNamespace(std::string_view db, const bson_iter_t& first, std::string* ns) {
  if (!BSON_ITER_HOLDS_UTF8(&first)) {
    return Status::Database(
        code::kInvalidNamespace,
        "collection name has invalid type " + std::string(TypeName(bson_iter_type(&first))));
  }
  uint32_t len;
  const char* s = bson_iter_utf8(&first, &len);
  // Built with the stored length so that a NUL inside the name stays visible to the check below,
  // instead of cutting the name short.
  std::string_view coll(s, len);
  std::string full = std::string(db) + "." + std::string(coll);
  // "app" and "tasks" give "app.tasks". A dot inside the collection name is fine, but one at its
  // start is refused. `ns` is written only on success.
  if (!ValidDbName(db) || coll.empty() || coll.find('$') != std::string_view::npos ||
      coll.find('\0') != std::string_view::npos || coll[0] == '.') {
    return Status::Database(code::kInvalidNamespace, "Invalid namespace specified '" + full + "'");
  }
  *ns = std::move(full);
  return {};
}

// Leaves `it` on the first field, the one ParseNamespace expects. `cmd` must have at least one
// field, because the result of bson_iter_next is not passed on.
void FirstField(const bson_t& cmd, bson_iter_t* it) {
  bson_iter_init(it, &cmd);
  bson_iter_next(it);
}

}  // namespace memdb
