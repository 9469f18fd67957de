// A one-pass walk over the bytes of a BSON document, for memdb's hot paths: libbson's
// iterator and validator recurse once per level and cost several passes.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace leaseq {

// How deep `bytes` nests (0 for a document without sub-documents) when it is made only
// of the common element types, each sound as libbson's iterator and validator would find
// it, and, with `ascii_only`, every key and string plain ASCII. max_depth + 1 as soon as
// it nests deeper than `max_depth` (at most 510). -1 for anything else: the caller asks
// libbson, which decides and explains.
inline int PlainDepth(std::span<const uint8_t> bytes, int max_depth, bool ascii_only) {
  constexpr int kMaxLevels = 512;
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  auto le32 = [p](size_t at) {
    return uint32_t{p[at]} | uint32_t{p[at + 1]} << 8 | uint32_t{p[at + 2]} << 16 |
           uint32_t{p[at + 3]} << 24;
  };
  auto ascii = [p](size_t at, size_t len) {
    for (size_t i = at; i < at + len; ++i) {
      if (p[i] >= 0x80) return false;
    }
    return true;
  };
  if (max_depth >= kMaxLevels - 1 || n < 5 || le32(0) != n || p[n - 1] != 0) return -1;
  size_t ends[kMaxLevels];  // offset of each open level's closing 0 byte
  int open = 0, deepest = 0;
  ends[open++] = n - 1;
  size_t off = 4;
  while (open > 0) {
    const size_t end = ends[open - 1];
    if (off == end) {
      ++off;
      --open;
      continue;
    }
    const uint8_t type = p[off];
    size_t v = off + 1;
    while (v < end && p[v] != 0) ++v;
    if (v >= end || (ascii_only && !ascii(off + 1, v - off - 1))) return -1;
    ++v;  // past the key's 0: the value
    const size_t room = end - v;
    size_t size = 0;
    switch (type) {
      case BSON_TYPE_DOUBLE:
      case BSON_TYPE_DATE_TIME:
      case BSON_TYPE_TIMESTAMP:
      case BSON_TYPE_INT64:
        size = 8;
        break;
      case BSON_TYPE_INT32:
        size = 4;
        break;
      case BSON_TYPE_OID:
        size = 12;
        break;
      case BSON_TYPE_DECIMAL128:
        size = 16;
        break;
      case BSON_TYPE_NULL:
      case BSON_TYPE_MINKEY:
      case BSON_TYPE_MAXKEY:
        break;
      case BSON_TYPE_BOOL:
        if (room < 1 || p[v] > 1) return -1;
        size = 1;
        break;
      case BSON_TYPE_UTF8: {
        if (room < 4) return -1;
        const size_t l = le32(v);
        if (l == 0 || l > room - 4 || p[v + 4 + l - 1] != 0) return -1;
        if (ascii_only && !ascii(v + 4, l - 1)) return -1;
        size = 4 + l;
        break;
      }
      case BSON_TYPE_BINARY: {
        if (room < 5) return -1;
        const size_t l = le32(v);
        if (p[v + 4] == BSON_SUBTYPE_BINARY_DEPRECATED || l > room - 5) return -1;
        size = 5 + l;
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        if (room < 5) return -1;
        const size_t l = le32(v);
        if (l < 5 || l > room || p[v + l - 1] != 0) return -1;
        if (open > max_depth) return max_depth + 1;  // the exact figure does not matter
        if (open > deepest) deepest = open;
        ends[open++] = v + l - 1;
        off = v + 4;
        continue;
      }
      default:
        return -1;
    }
    if (size > room) return -1;
    off = v + size;
  }
  return off == n ? deepest : -1;
}

}  // namespace leaseq
