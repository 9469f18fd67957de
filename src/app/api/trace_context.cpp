/*
 * Checks a traceparent by its fixed positions and returns a view of the caller's own characters,
 * valid only as long as they are.
 */
#include "app/api/trace_context.h"

#include <algorithm>

namespace leaseq::api {
namespace {

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool allZeros(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

}  // namespace

std::optional<std::string_view> ValidTraceparent(std::string_view value) {
  constexpr size_t kLength = 55;  // version 00: 2 + 1 + 32 + 1 + 16 + 1 + 2
  // At least 55 characters keep every substr and index below in range.
  if (value.size() < kLength || value.size() > kMaxTraceparentBytes) return std::nullopt;
  const std::string_view version = value.substr(0, 2), trace_id = value.substr(3, 32),
                         parent_id = value.substr(36, 16), flags = value.substr(53, 2);
  if (!lowerHex(version) || version == "ff" || value[2] != '-' || value[35] != '-' ||
      value[52] != '-' || !lowerHex(trace_id) || !lowerHex(parent_id) || !lowerHex(flags) ||
      allZeros(trace_id) || allZeros(parent_id)) {
    return std::nullopt;
  }
  // At 58 characters, version 00 fails on length, while 01 passes if value[55], the first after
  // the fixed part, is a hyphen.
  if (version == "00" ? value.size() != kLength : value.size() > kLength && value[kLength] != '-') {
    return std::nullopt;
  }
  return value;
}

}  // namespace leaseq::api
