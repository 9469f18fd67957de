// A token's digest as a token file holds it, for the suites that write such files.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace leaseq::test {

// SHA-256 of `text` in lower-case hex.
inline std::string Sha256Hex(std::string_view text) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : d) hex += {kHex[c >> 4], kHex[c & 15]};
  return hex;
}

}  // namespace leaseq::test
