// Documents from JSON and a database state as one comparable text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "memdb/journal/format.h"

namespace memdb_journal_test {

inline leaseq::BsonPtr Doc(const std::string& json) {
  bson_error_t error;
  leaseq::BsonPtr doc(
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &error));
  EXPECT_TRUE(doc) << json << ": " << error.message;
  return doc ? std::move(doc) : leaseq::NewBson();
}

inline std::string Json(const bson_t& doc) {
  leaseq::BsonString s(bson_as_canonical_extended_json(&doc, nullptr));
  return s ? s.get() : "<invalid>";
}

// Every collection with its documents (seq: document) and index definitions.
inline std::string Dump(const memdb::journal::State& state) {
  std::string out;
  for (const auto& [ns, c] : state.collections) {
    out += ns + "\n";
    for (const auto& [seq, doc] : c.docs)
      out += "  " + std::to_string(seq) + " " + Json(*doc) + "\n";
    for (const auto& def : c.indexes) out += "  index " + Json(*def) + "\n";
  }
  return out;
}

// A whole file: its header and then `records`.
inline std::vector<uint8_t> File(memdb::journal::FileKind kind, uint64_t generation,
                                 const memdb::journal::Records& records) {
  std::vector<uint8_t> file = memdb::journal::FileHeader(kind, generation);
  file.insert(file.end(), records.bytes().begin(), records.bytes().end());
  return file;
}

}  // namespace memdb_journal_test
