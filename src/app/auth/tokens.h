// API tokens: which caller may use which endpoints on which queues. The token file names
// each token by the SHA-256 of its text, so it holds no secret; a token itself is only
// ever hashed, never kept, compared by its text, written or counted.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/storage/scope.h"
#include "status/status.h"

namespace leaseq::auth {

enum class Right { kPut, kWork, kAdmin, kMetrics };
inline constexpr size_t kRights = 4;

// For each right, the queues a token may use it on; none until a line grants some.
struct Grants {
  std::array<QueueScope, kRights> scopes{QueueScope::None(), QueueScope::None(), QueueScope::None(),
                                         QueueScope::None()};
  const QueueScope& Of(Right r) const { return scopes[static_cast<size_t>(r)]; }
};

using Digest = std::array<unsigned char, 32>;

// The tokens of one reading of the file.
class TokenSet {
 public:
  // The file's text: lines "SHA256HEX RIGHTS QUEUES" (fields apart by spaces or tabs; the
  // hash in lowercase hex; rights out of put, work, admin, metrics and queues, each list
  // comma-separated); blank lines and lines starting with "#" are skipped. A queue is a
  // name, a prefix when it ends in "*" ("*" alone: every queue), or "" for the empty name;
  // %XX stands for the byte XX. A token on several lines has the rights of all of them.
  // Sets `out`; InvalidArgument for a malformed text, saying which line and why (never
  // quoting the hash field, which may hold a token put there by mistake).
  static Status Parse(std::string_view text, TokenSet* out);

  // The grants of the token `token`, null for one not in the set. Its hash is compared with
  // every entry's, each in constant time.
  const Grants* Find(std::string_view token) const;

 private:
  std::vector<std::pair<Digest, Grants>> entries_;  // one per hash
};

// The token of an Authorization value "Bearer TOKEN" (the scheme in any case, then one or
// more spaces, then the token's characters: letters, digits and -._~+/ then any "=");
// nullopt for any other form.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// The token file named by LEASEQ_TOKENS_FILE, read at start and again on Reload.
class Tokens {
 public:
  // Reads `path` into `out`; IOError when it cannot be read, InvalidArgument when it cannot
  // be parsed, the message one line (no newline) saying so.
  static Status Load(std::string path, std::unique_ptr<Tokens>* out);

  // Reads the file again (on SIGHUP) and writes one line to standard error: that the file
  // was reloaded, or why not, and that the set read before stays in use.
  void Reload();

  // The set in use, as the calling thread holds it: valid until the same thread calls this
  // again, whatever a reload does meanwhile. Costs one atomic load while nothing changes:
  // no lock and no count shared by the threads.
  const TokenSet& Current() const;

 private:
  explicit Tokens(std::string path);
  Status read(std::shared_ptr<const TokenSet>* out) const;

  const std::string path_;
  const uint64_t id_;  // tells the instances apart in each thread's copy
  mutable std::mutex mu_;
  std::shared_ptr<const TokenSet> current_;  // guarded by mu_
  std::atomic<uint64_t> generation_{0};      // raised with each new set
};

}  // namespace leaseq::auth
