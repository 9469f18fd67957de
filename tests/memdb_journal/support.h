// Documents from JSON and a database state as one comparable text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "memdb/journal/format.h"
#include "support/bson_json.h"

namespace memdb_journal_test {

using leaseq::test::Bson;
using leaseq::test::CanonicalJson;

// Every collection with its documents (seq: document) and index definitions.
inline std::string Dump(const memdb::journal::State& state) {
  std::string out;
  for (const auto& [ns, c] : state.collections) {
    out += ns + "\n";
    for (const auto& [seq, doc] : c.docs)
      out += "  " + std::to_string(seq) + " " + CanonicalJson(*doc) + "\n";
    for (const auto& def : c.indexes) out += "  index " + CanonicalJson(*def) + "\n";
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
