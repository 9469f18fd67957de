// The Authorization header, as any client sends it: a token is taken only in the one form,
// it is the whole rest of the value, and what is taken is looked up without harm.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/auth/tokens.h"

namespace {

const leaseq::auth::TokenSet& tokens() {
  static const leaseq::auth::TokenSet kSet = [] {
    leaseq::auth::TokenSet parsed;
    // The SHA-256 of "abc".
    if (!leaseq::auth::TokenSet::Parse(
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad put *\n", &parsed)
             .ok()) {
      abort();
    }
    return parsed;
  }();
  return kSet;
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string_view> token = leaseq::auth::BearerToken(header);
  if (!token) return 0;
  if (token->empty() || !header.ends_with(*token) || token->front() == '=') abort();
  for (char c : *token) {
    if (!tokenChar(c)) abort();
  }
  if (leaseq::auth::BearerToken("Bearer " + std::string(*token)) != *token) abort();
  const leaseq::auth::Grants* grants = tokens().Find(*token);
  if ((grants != nullptr) != (*token == "abc")) abort();
  return 0;
}
