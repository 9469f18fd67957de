// memdb's one-pass walks over document bytes against libbson: whatever the wire's check
// calls plainly sound, libbson's validation must accept, nested no deeper than the wire's
// bound; and on any document libbson accepts, the engine's nesting depth must be its own.
#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "memdb/engine/value.h"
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
    // libbson's validation lets a container too short to be a document pass; it counts
    // as one level.
    bson_t child;
    int levels = bson_init_static(&child, data, len) ? Levels(child) : 1;
    if (levels > deepest) deepest = levels;
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool plain = memdb::PlainlySound(std::span<const uint8_t>(data, size));
  bson_t doc;
  const bool valid =
      bson_init_static(&doc, data, size) && bson_validate(&doc, BSON_VALIDATE_NONE, nullptr);
  if (plain && !valid) abort();
  if (!valid) return 0;
  const int levels = Levels(doc);
  if (plain && levels > memdb::kMaxBsonDepth) abort();
  constexpr int kLimit = 200;
  const int depth = memdb::NestingDepth(data, static_cast<uint32_t>(size), kLimit);
  if (levels - 1 <= kLimit ? depth != levels - 1 : depth <= kLimit) abort();
  return 0;
}
