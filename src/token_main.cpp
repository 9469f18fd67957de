// leaseq-token [RIGHTS QUEUES]: a new random API token on the first line of standard
// output, and on the second the line of LEASEQ_TOKENS_FILE that grants it RIGHTS on
// QUEUES (the words RIGHTS QUEUES themselves when not given, to be filled in).
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/auth/tokens.h"

namespace {

// 256 bits: far past guessing, and hashed without a salt only because nothing this long
// can be searched for.
constexpr size_t kTokenBytes = 32;

int refuse(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 2;
}

std::string base64url(const unsigned char* p, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < n; ++i) {
    bits = (bits << 8) | p[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
  return out;
}

std::string sha256Hex(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += {kHex[d[i] >> 4], kHex[d[i] & 15]};
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 && argc != 3) return refuse("usage: leaseq-token [RIGHTS QUEUES]");
  unsigned char raw[kTokenBytes];
  // The system's generator, seeded from getrandom.
  if (RAND_bytes(raw, sizeof raw) != 1) return refuse("no random bytes from the system");
  std::string token = base64url(raw, sizeof raw);
  explicit_bzero(raw, sizeof raw);
  const std::string hash = sha256Hex(token);
  if (hash.empty()) return refuse("cannot compute SHA-256");
  std::string line = hash + (argc == 3 ? std::string(" ") + argv[1] + " " + argv[2]
                                       : std::string(" RIGHTS QUEUES"));
  if (argc == 3) {
    leaseq::auth::TokenSet set;
    if (const leaseq::Status parsed = leaseq::auth::TokenSet::Parse(line, &set); !parsed.ok()) {
      // The line is this one: its number says nothing.
      const std::string_view why = parsed.message();
      return refuse("not a line of LEASEQ_TOKENS_FILE: " +
                    std::string(why.substr(why.find(": ") + 2)));
    }
  }
  std::printf("%s\n%s\n", token.c_str(), line.c_str());
  explicit_bzero(token.data(), token.size());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
