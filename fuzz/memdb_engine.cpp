// Filters from the network against memdb's planner: the input is a run of BSON
// documents; the first byte says how many of them are stored, the rest are filters.
// Two engines hold the same documents, one with indexes and one without; every
// filter must count and find the same documents on both, and every reply must carry
// "ok".
#include <bson/bson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "memdb/engine/engine.h"

namespace {

// The unique partial one refuses some documents (a duplicate, an array), which the
// unindexed engine then does not get either, and serves only queries within its filter.
constexpr const char* kIndexes =
    R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a"},
                                          {"key": {"b": -1, "a": 1}, "name": "ba"},
                                          {"key": {"a.b": 1, "c": -1}, "name": "abc"},
                                          {"key": {"b": 1, "c": 1, "a": -1}, "name": "bca"},
                                          {"key": {"c": 1, "d": 1}, "name": "cd", "unique": true,
                                           "partialFilterExpression": {"d": {"$exists": true}}}]})";

leaseq::BsonPtr FromJson(const char* json) {
  return leaseq::BsonPtr(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, nullptr));
}

double Ok(const bson_t& reply) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, "ok")) abort();
  return bson_iter_as_double(&it);
}

bool HasWriteErrors(const bson_t& reply) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &reply, "writeErrors");
}

// The documents of a find's first batch, as canonical JSON, in order.
std::vector<std::string> Batch(const bson_t& reply) {
  std::vector<std::string> out;
  bson_iter_t it, batch;
  if (!bson_iter_init(&it, &reply) ||
      !bson_iter_find_descendant(&it, "cursor.firstBatch", &batch) ||
      !bson_iter_recurse(&batch, &it)) {
    return out;
  }
  while (bson_iter_next(&it)) {
    uint32_t len;
    const uint8_t* data;
    bson_iter_document(&it, &len, &data);
    out.emplace_back(reinterpret_cast<const char*>(data), len);
  }
  return out;
}

leaseq::BsonPtr Command(const char* name, const char* field, const bson_t& doc) {
  leaseq::BsonPtr cmd = leaseq::NewBson();
  BSON_APPEND_UTF8(cmd.get(), name, "c");
  if (std::string(name) == "insert") {
    bson_t docs;
    BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &docs);
    BSON_APPEND_DOCUMENT(&docs, "0", &doc);
    bson_append_array_end(cmd.get(), &docs);
  } else {
    BSON_APPEND_DOCUMENT(cmd.get(), field, &doc);
    if (std::string(name) == "find") BSON_APPEND_INT32(cmd.get(), "batchSize", 1000000);
  }
  return cmd;
}

// Shows the filter the engines disagree on, then stops.
[[noreturn]] void Disagree(const bson_t& filter, const memdb::Engine& engine) {
  (void)engine;
  char* json = bson_as_relaxed_extended_json(&filter, nullptr);
  fprintf(stderr, "indexed and unindexed engines disagree on %s\n", json);
  bson_free(json);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t stored = data[0] % 16;
  bson_reader_t* reader = bson_reader_new_from_data(data + 1, size - 1);
  memdb::Engine indexed, plain;
  leaseq::BsonPtr create = FromJson(kIndexes);
  if (Ok(*indexed.Run("createIndexes", "db", *create)) != 1.0) abort();
  const bson_t* doc;
  bool eof = false;
  for (size_t n = 0; (doc = bson_reader_read(reader, &eof)) != nullptr; ++n) {
    if (!bson_validate(doc, BSON_VALIDATE_NONE, nullptr)) break;
    if (n < stored) {
      // An "_id" of its own, or each engine would make up a different one.
      leaseq::BsonPtr with_id = leaseq::NewBson();
      if (!bson_has_field(doc, "_id")) BSON_APPEND_INT64(with_id.get(), "_id", int64_t(n));
      bson_concat(with_id.get(), doc);
      leaseq::BsonPtr cmd = Command("insert", "", *with_id);
      leaseq::BsonPtr a = indexed.Run("insert", "db", *cmd);
      // Some documents only an index refuses (two indexed arrays); keep both alike.
      if (Ok(*a) == 1.0 && !HasWriteErrors(*a)) plain.Run("insert", "db", *cmd);
      continue;
    }
    leaseq::BsonPtr count = Command("count", "query", *doc);
    leaseq::BsonPtr ca = indexed.Run("count", "db", *count);
    leaseq::BsonPtr cb = plain.Run("count", "db", *count);
    if (ca->len != cb->len || memcmp(bson_get_data(ca.get()), bson_get_data(cb.get()), ca->len))
      Disagree(*doc, indexed);
    leaseq::BsonPtr find = Command("find", "filter", *doc);
    std::vector<std::string> fa = Batch(*indexed.Run("find", "db", *find));
    std::vector<std::string> fb = Batch(*plain.Run("find", "db", *find));
    std::sort(fa.begin(), fa.end());
    std::sort(fb.begin(), fb.end());
    if (fa != fb) Disagree(*doc, indexed);
  }
  bson_reader_destroy(reader);
  return 0;
}
