// Owning handles for libbson objects, shared by leaseq and memdb.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace leaseq {

struct BsonDeleter {
  void operator()(bson_t* b) const noexcept { bson_destroy(b); }
};

// A heap-allocated bson_t; moves are pointer moves, destruction is bson_destroy.
// bson_t carries an alignment attribute that a template argument drops; only the
// pointer is held, so nothing depends on it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
#pragma GCC diagnostic pop

inline BsonPtr NewBson() { return BsonPtr(bson_new()); }

// Copies `len` bytes of a BSON document; null when they are not a valid document.
inline BsonPtr BsonFromData(const uint8_t* data, size_t len) {
  return BsonPtr(bson_new_from_data(data, len));
}

inline BsonPtr BsonCopy(const bson_t* b) { return BsonPtr(bson_copy(b)); }

// Owns a bson_error_t-free JSON string produced by libbson (bson_as_*_json).
struct BsonFree {
  void operator()(char* p) const noexcept { bson_free(p); }
};
using BsonString = std::unique_ptr<char, BsonFree>;

// The length of an ObjectId as the API writes and reads it, in hexadecimal digits.
inline constexpr size_t kIdHexDigits = 24;

// An ObjectId as the API writes it: kIdHexDigits lowercase hexadecimal digits.
inline std::string HexId(const bson_oid_t& id) {
  char hex[kIdHexDigits + 1];
  bson_oid_to_string(&id, hex);
  return std::string(hex, kIdHexDigits);
}

}  // namespace leaseq
