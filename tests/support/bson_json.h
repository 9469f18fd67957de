// Documents written as extended JSON in a test's source, and read back as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bson/owned.h"

namespace leaseq::test {

// The document `json` (relaxed or canonical extended JSON) describes; aborts the test
// binary on a typo, as neither a fixture nor a test can go on without it.
leaseq::BsonPtr Bson(std::string_view json);

// Canonical extended JSON, for comparing documents with their types and order.
std::string CanonicalJson(const bson_t& doc);

// Relaxed extended JSON, for documents whose numbers are compared as written.
std::string RelaxedJson(const bson_t& doc);

// The element `key` of `doc` alone, as a document in canonical extended JSON ("{ }" when
// `doc` has none), for comparing one stored field with its type.
std::string ElementJson(const bson_t& doc, const char* key);

// A datetime of `ms` milliseconds since the epoch, and a 64-bit integer, in extended JSON.
std::string Date(int64_t ms);
std::string Long(int64_t v);

}  // namespace leaseq::test
