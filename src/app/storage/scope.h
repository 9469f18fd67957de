// The queues a write by task id may touch: finish, extend and release name no queue, so
// the caller's rights travel into the write's filter, and a task outside them is treated
// as one that does not exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace leaseq {

// Names from `lo` up to `hi` in the server's binary order of UTF-8: [lo, hi] or [lo, hi),
// or every name from lo on when `hi` is none.
struct NameRange {
  std::string lo;
  std::optional<std::string> hi;
  bool hi_included = false;
};

struct QueueScope {
  bool all = true;                    // every queue, whatever `exact` and `prefixes` hold
  std::vector<std::string> exact;     // names
  std::vector<std::string> prefixes;  // every name starting with one of these

  static QueueScope All() { return {}; }
  static QueueScope None() { return {false, {}, {}}; }

  bool Allows(std::string_view queue) const;
  // The names it covers, as ranges in the order of `lo`: [e, e] for each name, the
  // PrefixRange of each prefix, every name for all. They may overlap (a name and a prefix of
  // it).
  std::vector<NameRange> Ranges() const;
  // The same text for the same scope and different text for different ones: operations
  // batched together must share their scope.
  std::string Key() const;
};

// The least string greater than every string starting with `prefix` (valid UTF-8), in
// the server's binary order of UTF-8: the prefix with its last code point raised by one
// (past the surrogates), dropping code points that cannot be raised. Empty when there is
// none (an empty prefix, or one of U+10FFFF only): the range is then open above.
std::string PrefixEnd(std::string_view prefix);
// The names starting with `prefix`: [prefix, PrefixEnd(prefix)), open above without an end.
NameRange PrefixRange(std::string_view prefix);

}  // namespace leaseq
