/*
 * Converts between extended JSON text and BSON through libbson, so that tests can write fixtures
 * as text and compare documents as strings. Parsing stops the process on bad input, while printing
 * falls back to a fixed text.
 */
#include "support/bson_json.h"

#include <cstdio>
#include <cstdlib>

namespace leaseq::test {

leaseq::BsonPtr Bson(std::string_view json) {
  bson_error_t error;
  leaseq::BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                         static_cast<ssize_t>(json.size()), &error));
  if (!doc) {
    // A string_view need not end in a null byte, so the length is passed along.
    std::fprintf(stderr, "bad test JSON %.*s: %s\n", static_cast<int>(json.size()), json.data(),
                 error.message);
    std::abort();
  }
  return doc;
}

std::string CanonicalJson(const bson_t& doc) {
  leaseq::BsonString s(bson_as_canonical_extended_json(&doc, nullptr));
  return s ? std::string(s.get()) : std::string("<not a document>");
}

std::string RelaxedJson(const bson_t& doc) {
  leaseq::BsonString s(bson_as_relaxed_extended_json(&doc, nullptr));
  return s ? std::string(s.get()) : std::string("<not a document>");
}

std::string ElementJson(const bson_t& doc, const char* key) {
  leaseq::BsonPtr one = leaseq::NewBson();
  bson_iter_t it;
  // The -1 lets libbson measure `key`; without a match `one` stays empty.
  if (bson_iter_init_find(&it, &doc, key)) bson_append_iter(one.get(), key, -1, &it);
  return CanonicalJson(*one);
}

// The number is quoted, as canonical form wants: 5 gives {"$date": {"$numberLong": "5"}}.
std::string Date(int64_t ms) {
  return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + R"("}})";
}

std::string Long(int64_t v) { return R"({"$numberLong": ")" + std::to_string(v) + R"("})"; }

}  // namespace leaseq::test
