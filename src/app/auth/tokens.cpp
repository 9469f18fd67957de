/*
 * Turns the text of a token file into grants keyed by digest, and looks up the grants of a token
 * that a caller presents. Parse takes the text apart line by line and merges lines that share a
 * digest; Find hashes the token and walks the entries. Load and Reload build a complete new set
 * before anything is replaced, so a file that fails to read or parse leaves the set in use
 * untouched. Reload then swaps the set and raises a generation number under one mutex, and Current
 * takes that mutex only when its thread's copy has fallen behind.
 */
#include "app/auth/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "app/utils/diag.h"
#include "app/utils/secret.h"

namespace leaseq::auth {
namespace {

constexpr size_t kMaxFile = 16 << 20;
// As for queue names at the API: a longer or non-UTF-8 name could never match one.
constexpr size_t kMaxQueueBytes = 900;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty parts, so n separators give n + 1 parts: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty part. That is how a stray comma reaches addRights or addQueue as an empty
// item and is refused. The parts are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The value of the digit, or -1. `upper` admits A-F: digests are read without it, %XX escapes with
// it.
int hexDigit(char c, bool upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On false, `out` may already hold the first bytes. Each pair gives one byte: "a3" is 10 * 16 + 3
// = 163.
bool parseDigest(std::string_view hex, Digest* out) {
  if (hex.size() != 2 * out->size()) return false;
  for (size_t i = 0; i < out->size(); ++i) {
    const int hi = hexDigit(hex[2 * i], false), lo = hexDigit(hex[2 * i + 1], false);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    // `min` is the smallest code point that needs a sequence of this length.
    uint32_t cp = 0, min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below its minimum of 0x80), values past the end
    // of Unicode, and the surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Status addRights(std::string_view field, bool (&rights)[kRights]) {
  // In the order of the enum Right: the index found here becomes the index into Grants::scopes,
  // which Of reads by the enum's value.
  static constexpr std::string_view kNames[kRights] = {"put", "work", "admin", "metrics"};
  for (std::string_view item : split(field, ',')) {
    bool known = false;
    for (size_t r = 0; r < kRights; ++r) {
      if (item == kNames[r]) rights[r] = known = true;
    }
    if (!known) {
      return Status::InvalidArgument((item.empty()
                                          ? "an empty right in \"" + std::string(field) + "\""
                                          : "unknown right \"" + std::string(item) + "\"") +
                                     " (expected put, work, admin or metrics)");
    }
  }
  return Status::OK();
}

// Adds the queue `item` to `scope`.
Status addQueue(std::string_view item, QueueScope* scope) {
  const std::string quoted = "\"" + std::string(item) + "\"";
  if (item.empty()) {
    return Status::InvalidArgument("an empty queue (write \"\" for the queue with the empty name)");
  }
  if (item == "\"\"") {
    scope->exact.emplace_back();
    return Status::OK();
  }
  // Looked for before the escapes are decoded, so an escaped star stays part of the name: "jobs*"
  // is the prefix "jobs", while "jobs%2A" is the one queue "jobs*". A comma in a name must
  // likewise be written %2C, as the list is split earlier.
  const bool prefix = item.back() == '*';
  if (prefix) item.remove_suffix(1);
  std::string name;
  for (size_t i = 0; i < item.size(); ++i) {
    if (item[i] != '%') {
      name += item[i];
      continue;
    }
    // The bounds are tested first, so an escape cut short, as in "a%2", yields -1 instead of
    // reading past the end.
    const int hi = i + 1 < item.size() ? hexDigit(item[i + 1], true) : -1;
    const int lo = i + 2 < item.size() ? hexDigit(item[i + 2], true) : -1;
    if (hi < 0 || lo < 0) {
      return Status::InvalidArgument(
          "queue " + quoted + " holds a \"%\" that is not followed by two hexadecimal digits");
    }
    name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after decoding, so the limit counts the bytes of the name and not of its escapes. A
  // prefix must pass too, and so cannot end in the middle of a character.
  if (!validUtf8(name) || name.size() > kMaxQueueBytes) {
    return Status::InvalidArgument("queue " + quoted +
                                   " is no queue name (valid UTF-8 of at most 900 bytes)");
  }
  if (!prefix) {
    scope->exact.push_back(std::move(name));
  } else if (name.empty()) {
    scope->all = true;
  } else {
    scope->prefixes.push_back(std::move(name));
  }
  return Status::OK();
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Fetched once and a context per thread: a fetch on every request would take the
// provider store's lock, which every handler thread would then wait for.
std::optional<Digest> sha256(std::string_view text) {
  // When the fetch or a context fails, every call that needs it returns nullopt, which Find
  // answers as it does an unknown token.
  static EVP_MD* const kMd = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local DigestContext c;
  Digest d{};
  unsigned int n = 0;
  if (kMd == nullptr || c.ctx == nullptr || EVP_DigestInit_ex2(c.ctx, kMd, nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(c.ctx, d.data(), &n) != 1 || n != d.size()) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

Status TokenSet::Parse(std::string_view text, TokenSet* out) {
  TokenSet set;
  size_t number = 0;
  // Blank and comment lines are counted too, so the number in a message is the line's place in the
  // file.
  for (std::string_view line : split(text, '\n')) {
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      size_t end = 0;
      while (end < line.size() && !isBlank(line[end])) ++end;
      fields.push_back(line.substr(0, end));
      line = trim(line.substr(end));
    }
    auto fail = [&](std::string_view why) {
      return Status::InvalidArgument("line " + std::to_string(number) + ": " + std::string(why));
    };
    if (fields.size() != 3) {
      return fail("expected \"SHA256HEX RIGHTS QUEUES\", found " + std::to_string(fields.size()) +
                  (fields.size() == 1 ? " field" : " fields"));
    }
    Digest digest;
    if (!parseDigest(fields[0], &digest)) {
      return fail(
          "the first field is not the SHA-256 of a token in lowercase hex (64 digits 0-9 a-f)");
    }
    bool rights[kRights] = {};
    QueueScope queues = QueueScope::None();
    if (const Status added = addRights(fields[1], rights); !added.ok()) {
      return fail(added.message());
    }
    for (std::string_view item : split(fields[2], ',')) {
      if (const Status added = addQueue(item, &queues); !added.ok()) return fail(added.message());
    }
    Grants* grants = nullptr;
    for (auto& [d, g] : set.entries_) {
      if (d == digest) grants = &g;
    }
    // The pointer goes into the vector, and a later emplace_back may move the entries, so it is
    // looked up anew for each line.
    if (grants == nullptr) grants = &set.entries_.emplace_back(digest, Grants{}).second;
    for (size_t r = 0; r < kRights; ++r) {
      if (!rights[r]) continue;
      QueueScope& s = grants->scopes[r];
      // Merging only ever widens a grant: a line for "a" after one for "*" leaves the right on
      // every queue.
      s.all = s.all || queues.all;
      s.exact.insert(s.exact.end(), queues.exact.begin(), queues.exact.end());
      s.prefixes.insert(s.prefixes.end(), queues.prefixes.begin(), queues.prefixes.end());
    }
  }
  *out = std::move(set);
  return Status::OK();
}

const Grants* TokenSet::Find(std::string_view token) const {
  const std::optional<Digest> digest = sha256(token);
  if (!digest) return nullptr;
  const Grants* found = nullptr;
  for (const auto& [d, grants] : entries_) {
    // No early exit on a match, so the time taken does not tell where in the set the entry stands.
    // Parse keeps digests unique, so at most one matches.
    if (CRYPTO_memcmp(d.data(), digest->data(), d.size()) == 0) found = &grants;
  }
  return found;
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  static constexpr std::string_view kScheme = "bearer";
  // Strictly longer than the scheme, so `rest` below has a first character to look at.
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = authorization.substr(kScheme.size());
  if (rest.front() != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  size_t n = 0;
  auto token_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
  };
  while (n < rest.size() && token_char(rest[n])) ++n;
  if (n == 0) return std::nullopt;
  size_t end = n;
  while (end < rest.size() && rest[end] == '=') ++end;
  // Nothing may follow the padding: "ab==" passes, "ab=c" and a trailing space do not.
  if (end != rest.size()) return std::nullopt;
  return rest;
}

Status Tokens::read(std::shared_ptr<const TokenSet>* out) const {
  Secret text;
  if (const Status got = ReadSecretFile(path_, kMaxFile, &text); !got.ok()) {
    return Status::IOError("cannot read the API tokens: LEASEQ_TOKENS_FILE (" + path_ +
                           ") cannot be read: " + std::string(got.message()));
  }
  TokenSet set;
  const Status parsed = TokenSet::Parse(std::string_view(text.str().data(), text.size()), &set);
  if (!parsed.ok()) {
    return Status::InvalidArgument("invalid LEASEQ_TOKENS_FILE (" + path_ + ") " +
                                   std::string(parsed.message()));
  }
  *out = std::make_shared<const TokenSet>(std::move(set));
  return Status::OK();
}

Tokens::Tokens(std::string path)
    : path_(std::move(path)), id_([] {
        // Ids start at 1, so the owner 0 of a fresh thread copy matches no instance. An address
        // would not do, since a new instance may get that of a destroyed one.
        static std::atomic<uint64_t> next{1};
        return next++;
      }()) {}

Status Tokens::Load(std::string path, std::unique_ptr<Tokens>* out) {
  std::unique_ptr<Tokens> tokens(new Tokens(std::move(path)));
  // Needs no lock: no other thread can reach the instance yet.
  const Status read = tokens->read(&tokens->current_);
  if (read.ok()) *out = std::move(tokens);
  return read;
}

const TokenSet& Tokens::Current() const {
  struct Held {
    uint64_t owner = 0;
    uint64_t generation = 0;
    std::shared_ptr<const TokenSet> set;
  };
  // One copy per thread, shared by all instances. It keeps its set alive after a reload until this
  // thread next calls.
  thread_local Held held;
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (held.owner != id_ || held.generation != generation || !held.set) {
    std::lock_guard lock(mu_);
    // The generation is read again under the mutex, so that it belongs to the set copied with it.
    // If the load above saw 4 and a reload then made it 5, the copy is marked 5 and not fetched
    // twice.
    held = {id_, generation_.load(std::memory_order_relaxed), current_};
  }
  return *held.set;
}

void Tokens::Reload() {
  std::shared_ptr<const TokenSet> set;
  if (const Status got = read(&set); !got.ok()) {
    WriteDiagnosticBlocking(
        "tokens not reloaded, those read before stay in use: " + std::string(got.message()) + "\n");
    return;
  }
  {
    // The file was read and parsed before this point, so threads in Current wait only for the
    // swap.
    std::lock_guard lock(mu_);
    current_ = std::move(set);
    generation_.fetch_add(1, std::memory_order_release);
  }
  WriteDiagnosticBlocking("tokens reloaded from LEASEQ_TOKENS_FILE (" + path_ + ")\n");
}

}  // namespace leaseq::auth
