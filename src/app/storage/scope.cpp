/*
 * Tells which queue names a scope covers, as a direct test, as sorted ranges for a query, and as a
 * text key for comparing scopes. A prefix becomes a half-open range whose upper end is computed by
 * code point, not by byte, so that it stays valid UTF-8.
 */
#include "app/storage/scope.h"

#include <algorithm>
#include <cstdint>

namespace leaseq {

bool QueueScope::Allows(std::string_view queue) const {
  if (all) return true;
  for (const std::string& e : exact) {
    if (queue == e) return true;
  }
  for (const std::string& p : prefixes) {
    if (queue.starts_with(p)) return true;
  }
  return false;
}

std::vector<NameRange> QueueScope::Ranges() const {
  if (all) return {NameRange{"", std::nullopt, false}};
  std::vector<NameRange> ranges;
  for (const std::string& e : exact) ranges.push_back({e, e, true});
  for (const std::string& p : prefixes) ranges.push_back(PrefixRange(p));
  // A name and a prefix with the same text have equal `lo` and may come in either order.
  std::sort(ranges.begin(), ranges.end(),
            [](const NameRange& a, const NameRange& b) { return a.lo < b.lo; });
  return ranges;
}

std::string QueueScope::Key() const {
  if (all) return "";
  std::string key = "scope";
  // Lengths keep the boundaries apart whatever the names contain: {"ab", "c"} gives 2:ab1:c, {"a",
  // "bc"} gives 1:a2:bc.
  for (const auto* list : {&exact, &prefixes}) {
    key += list == &exact ? "\ne" : "\np";
    for (const std::string& s : *list) key += std::to_string(s.size()) + ":" + s;
  }
  return key;
}

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// "ab" gives "ac". The result may be longer than the prefix: U+007F is raised to U+0080, which
// takes two bytes.
std::string PrefixEnd(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty()) {
    // The start of the last code point: the last byte that is not a continuation byte.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data() + start);
    const size_t len = s.size() - start;
    // Relies on valid UTF-8, where a code point has at most four bytes; the masks strip the length
    // and continuation bits.
    uint32_t cp = len == 1   ? b[0]
                  : len == 2 ? ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu)
                  : len == 3 ? ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu)
                             : ((b[0] & 0x07u) << 18) | ((b[1] & 0x3Fu) << 12) |
                                   ((b[2] & 0x3Fu) << 6) | (b[3] & 0x3Fu);
    s.resize(start);
    // U+10FFFF is the highest code point, so it is dropped and the one before is raised: "a"
    // followed by it gives "b".
    if (cp >= 0x10FFFF) continue;
    ++cp;
    // U+D7FF is followed by U+E000, as surrogates have no valid UTF-8 form.
    if (cp == 0xD800) cp = 0xE000;
    appendUtf8(s, cp);
    return s;
  }
  return s;
}

NameRange PrefixRange(std::string_view prefix) {
  std::string end = PrefixEnd(prefix);
  return {std::string(prefix),
          end.empty() ? std::nullopt : std::optional<std::string>(std::move(end)), false};
}

}  // namespace leaseq
