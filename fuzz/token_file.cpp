// The token file, as anyone who may edit it writes it: parsed or refused with the number
// of a line, never quoting a hash field; what it grants is sound for the writes it guards.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/auth/tokens.h"

namespace {

// Every name with the prefix lies below its end, and the end itself has not the prefix.
void checkPrefix(const std::string& p) {
  const std::string end = leaseq::PrefixEnd(p);
  if (end.empty()) return;
  if (!(p < end) || end.starts_with(p)) abort();
  if (!((p + "\xf4\x8f\xbf\xbf") < end)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  leaseq::auth::TokenSet tokens;
  const leaseq::Status parsed = leaseq::auth::TokenSet::Parse(text, &tokens);
  if (!parsed.ok()) {
    const std::string_view error = parsed.message();
    if (!error.starts_with("line ") || error.find('\n') != std::string::npos) abort();
    return 0;
  }
  const leaseq::auth::TokenSet* set = &tokens;
  // Look up each well-formed line's hash as if it were a token: a hash is not one, but
  // the lookup must take any text.
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    const std::string_view rest = text.substr(at, 64);
    const leaseq::auth::Grants* grants = set->Find(rest);
    if (grants != nullptr) {
      for (size_t r = 0; r < leaseq::auth::kRights; ++r) {
        const leaseq::QueueScope& s = grants->scopes[r];
        for (const std::string& p : s.prefixes) {
          checkPrefix(p);
          if (!s.Allows(p) || !s.Allows(p + "x")) abort();
        }
        for (const std::string& e : s.exact) {
          if (!s.Allows(e)) abort();
        }
        (void)s.Key();
      }
    }
    if (text.find('\n', at) == std::string_view::npos) break;
  }
  return 0;
}
