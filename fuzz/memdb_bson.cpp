// memdb's one-pass document check against libbson: whatever the check calls plainly sound,
// libbson's validation must accept, and it must nest no deeper than the wire's bound.
#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "memdb/wire.h"

namespace {

// Levels of a document libbson has validated (the top one counts).
int Levels(const bson_t& doc) {
  bson_iter_t it;
  int deepest = 0;
  if (!bson_iter_init(&it, &doc)) abort();
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) continue;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_document(&it, &len, &data);
    } else {
      bson_iter_array(&it, &len, &data);
    }
    bson_t child;
    if (!bson_init_static(&child, data, len)) abort();
    int levels = Levels(child);
    if (levels > deepest) deepest = levels;
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!memdb::PlainlySound(std::span<const uint8_t>(data, size))) return 0;
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) abort();
  if (!bson_validate(&doc, BSON_VALIDATE_NONE, nullptr)) abort();
  if (Levels(doc) > memdb::kMaxBsonDepth) abort();
  return 0;
}
