// One value of a reply or a stored document, found by its dotted path
// ("cursor.firstBatch.0._id", or a plain key), with a stand-in a failing check shows.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bson/owned.h"

namespace leaseq::test {

// Any number there as a 64-bit integer; `missing` when there is nothing there.
inline int64_t IntField(const bson_t& doc, const char* dotted, int64_t missing = INT64_MIN) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc) || !bson_iter_find_descendant(&it, dotted, &it)) return missing;
  return bson_iter_as_int64(&it);
}

// The string there; "<none>" when there is no string there.
inline std::string StrField(const bson_t& doc, const char* dotted) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc) || !bson_iter_find_descendant(&it, dotted, &it) ||
      !BSON_ITER_HOLDS_UTF8(&it)) {
    return "<none>";
  }
  return bson_iter_utf8(&it, nullptr);
}

inline bool HasField(const bson_t& doc, const char* dotted) {
  bson_iter_t it;
  return bson_iter_init(&it, &doc) && bson_iter_find_descendant(&it, dotted, &it);
}

// Copies of the documents of the array there ("cursor.firstBatch"); nullopt when there is
// no array there.
inline std::optional<std::vector<BsonPtr>> DocsField(const bson_t& doc, const char* dotted) {
  bson_iter_t it, elems;
  if (!bson_iter_init(&it, &doc) || !bson_iter_find_descendant(&it, dotted, &it) ||
      !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &elems)) {
    return std::nullopt;
  }
  std::vector<BsonPtr> out;
  while (bson_iter_next(&elems)) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&elems, &len, &data);
    out.push_back(BsonFromData(data, len));
  }
  return out;
}

}  // namespace leaseq::test
