/*
 * Decides whether BSON bytes may be used, trying a cheap test before the costly ones.
 * CheckDocument accepts at once what PlainlySound vouches for. Other bytes go through the header
 * check, then the depth walk, then libbson's validation, and the first to fail words the error.
 * DepthWithin and ChildDepthWithin call each other, one level deeper per nested value.
 */
#include "memdb/bson_check.h"

#include <string>

#include "bson/plain.h"

namespace memdb {
namespace {

bool ChildDepthWithin(const uint8_t* data, uint32_t len, int depth) {
  // Tested before the child is opened, so the mutual recursion stops at the limit: a child at
  // level 200 is walked, one at 201 is refused unread.
  if (depth > kMaxBsonDepth) return false;
  bson_t child;
  bson_iter_t it;
  if (!bson_init_static(&child, data, len) || !bson_iter_init(&it, &child)) return false;
  return DepthWithin(&it, depth);
}

}  // namespace

bool DepthWithin(bson_iter_t* it, int depth) {
  while (bson_iter_next(it)) {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    if (BSON_ITER_HOLDS_DOCUMENT(it)) {
      bson_iter_document(it, &len, &data);
    } else if (BSON_ITER_HOLDS_ARRAY(it)) {
      bson_iter_array(it, &len, &data);
    } else if (BSON_ITER_HOLDS_CODEWSCOPE(it)) {
      uint32_t code_len = 0;
      bson_iter_codewscope(it, &code_len, &len, &data);
    } else {
      // Other element types hold no nested document and add no level.
      continue;
    }
    if (data == nullptr) return true;  // malformed; bson_validate reports it
    if (!ChildDepthWithin(data, len, depth + 1)) return false;
  }
  // bson_iter_next also ends the loop at a corrupt element, so true speaks of depth alone, not of
  // validity.
  return true;
}

bool PlainlySound(std::span<const uint8_t> bytes) {
  // kMaxBsonDepth levels, the document itself among them.
  const int depth = leaseq::PlainDepth(bytes, kMaxBsonDepth - 1, true);
  return depth >= 0 && depth < kMaxBsonDepth;
}

leaseq::Status CheckDocument(std::span<const uint8_t> bytes) {
  if (PlainlySound(bytes)) return leaseq::Status::OK();
  bson_t view;
  bson_iter_t it;
  // bson_init_static wants the length prefix to equal the size of the span, so trailing bytes are
  // refused here too.
  if (!bson_init_static(&view, bytes.data(), bytes.size()) || !bson_iter_init(&it, &view)) {
    return leaseq::Status::InvalidArgument("invalid BSON document length");
  }
  if (!DepthWithin(&it, 1)) {
    return leaseq::Status::InvalidArgument("BSON document nested deeper than " +
                                           std::to_string(kMaxBsonDepth));
  }
  bson_error_t err;
  if (!bson_validate_with_error(&view, BSON_VALIDATE_NONE, &err)) {
    return leaseq::Status::InvalidArgument(std::string("invalid BSON: ") + err.message);
  }
  return leaseq::Status::OK();
}

}  // namespace memdb
