// A compact typed rendering of BSON for test expectations: int32 as 1, int64 as 1L,
// double as 1d (shortest digits), decimal128 as its text and "m" (1E+40m), strings quoted
// with bytes >= 0x80 as \xNN, members in stored order. Array keys are checked to be "0",
// "1", ... on the way.
#pragma once

#include <bson/bson.h>

#include <charconv>
#include <cstdio>
#include <string>

namespace leaseq::json::testing {

inline std::string DumpString(const char* s, uint32_t len) {
  std::string out = "\"";
  for (uint32_t i = 0; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      out += static_cast<char>(b);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    }
  }
  return out + "\"";
}

inline std::string DumpIter(bson_iter_t* it, bool array) {
  std::string out = array ? "[" : "{";
  int index = 0;
  bool first = true;
  while (bson_iter_next(it)) {
    if (!first) out += ',';
    first = false;
    if (array) {
      if (std::string(bson_iter_key(it)) != std::to_string(index++)) return "<bad array key>";
    } else {
      out += DumpString(bson_iter_key(it), bson_iter_key_len(it)) + ":";
    }
    switch (bson_iter_type(it)) {
      case BSON_TYPE_INT32:
        out += std::to_string(bson_iter_int32(it));
        break;
      case BSON_TYPE_INT64:
        out += std::to_string(bson_iter_int64(it)) + "L";
        break;
      case BSON_TYPE_DOUBLE: {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, bson_iter_double(it));
        out += std::string(buf, r.ptr) + "d";
        break;
      }
      case BSON_TYPE_UTF8: {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(it, &len);
        out += DumpString(s, len);
        break;
      }
      case BSON_TYPE_DECIMAL128: {
        bson_decimal128_t dec;
        char buf[BSON_DECIMAL128_STRING];
        bson_iter_decimal128(it, &dec);
        bson_decimal128_to_string(&dec, buf);
        out += std::string(buf) + "m";
        break;
      }
      case BSON_TYPE_BOOL:
        out += bson_iter_bool(it) ? "true" : "false";
        break;
      case BSON_TYPE_NULL:
        out += "null";
        break;
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (!bson_iter_recurse(it, &child)) return "<bad child>";
        out += DumpIter(&child, bson_iter_type(it) == BSON_TYPE_ARRAY);
        break;
      }
      default:
        out += "<type " + std::to_string(bson_iter_type(it)) + ">";
    }
  }
  return out + (array ? "]" : "}");
}

// "null" for a null document.
inline std::string Dump(const bson_t* doc) {
  if (doc == nullptr) return "null";
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return "<bad document>";
  return DumpIter(&it, false);
}

}  // namespace leaseq::json::testing
