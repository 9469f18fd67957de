// Parsed forms kept by the bytes they were parsed from. Clients send the same few
// expressions and pipelines again and again (a service its claim, say), and parsing one
// costs several times what evaluating it does. Only for what is parsed from its bytes
// alone and only read after, from any thread. Bounded: a large form is not kept, and a
// full cache starts afresh.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace memdb {

template <typename T>
class ParseCache {
 public:
  std::shared_ptr<const T> Find(std::string_view bytes) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(bytes);
    return it == entries_.end() ? nullptr : it->second;
  }

  void Add(std::string_view bytes, std::shared_ptr<const T> parsed) {
    if (bytes.size() > kMaxBytes) return;
    std::unique_lock lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(std::string(bytes), std::move(parsed));
  }

 private:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxBytes = 16 * 1024;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const T>, Hash, std::equal_to<>> entries_;
};

}  // namespace memdb
