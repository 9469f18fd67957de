// Reading command fields as the server does: types, counts, the generic fields
// drivers add, namespaces; and the server's messages for what is wrong with them.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "memdb/engine/status.h"

namespace memdb {

std::string_view Key(const bson_iter_t& it);

void AppendUtf8(bson_t* b, const char* key, std::string_view s);

// A sub-document or array of the command, viewed in place. A static bson_t
// points into itself, so it is rebuilt on every copy rather than copied.
class View {
 public:
  View();
  View(const uint8_t* data, uint32_t len);
  explicit View(const bson_iter_t& it);
  View(const View& o);
  View& operator=(const View& o);
  const bson_t& operator*() const { return b_; }
  const bson_t* operator->() const { return &b_; }

 private:
  bson_t b_;
};

Status WrongType(std::string_view cmd, std::string_view field, const bson_iter_t& it,
                 std::string_view expected);
Status UnknownField(std::string_view cmd, std::string_view field);
Status MissingField(std::string_view cmd, std::string_view field);
// What the server has and memdb does not: BadValue.
Status Unsupported(std::string_view cmd, std::string_view field);

// Whole numbers of any numeric type, as the server accepts them for counts.
bool WholeNumber(const bson_iter_t& it, int64_t* out);
// A count field: a whole number, not negative unless `allow_negative`.
Status ParseCount(std::string_view cmd, std::string_view field, const bson_iter_t& it, int64_t* out,
                  bool allow_negative = false);
Status ParseBool(std::string_view cmd, std::string_view field, const bson_iter_t& it, bool* out);

// Fields any command may carry ($db, lsid, writeConcern, ...). Returns false when
// `it` is not one of them; otherwise `*status` tells whether its value is accepted.
bool GenericField(const bson_iter_t& it, Status* status);

// The namespace "db.collection" named by the command's first field.
Status ParseNamespace(std::string_view db, const bson_iter_t& first, std::string* ns);

// `it` at the command's first field. (libbson's iterator is over-aligned, so it is kept
// in locals rather than passed or returned by value.)
void FirstField(const bson_t& cmd, bson_iter_t* it);

// The fields after `first`, each handed to field(key, it, status), which sets `status`
// and returns true for a field of the command, false for one it does not have: that is
// a generic field or else an unknown one. Stops at the first failure and returns it.
template <typename Fn>
Status ParseFields(std::string_view cmd_name, const bson_iter_t& first, Fn&& field) {
  Status s;
  bson_iter_t it = first;
  while (s.ok() && bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (!field(k, it, s) && !GenericField(it, &s)) s = UnknownField(cmd_name, k);
  }
  return s;
}

// The prologue of the commands on a collection: the namespace their first field names
// into `ns`, then ParseFields over the rest.
template <typename Fn>
Status ParseCommand(std::string_view cmd_name, std::string_view db, const bson_t& cmd,
                    std::string* ns, Fn&& field) {
  bson_iter_t it;
  FirstField(cmd, &it);
  Status s = ParseNamespace(db, it, ns);
  if (!s.ok()) return s;
  return ParseFields(cmd_name, it, field);
}

}  // namespace memdb
