// Path cleaning decides the 301 answers: its result must itself be clean, or a client that
// follows the redirect is redirected again, and cleaning it again must change nothing. The
// path a target yields must be one the router can take apart.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string clean = leaseq::http::CleanPath(path);
  if (clean.empty() || clean[0] != '/') abort();
  if (leaseq::http::CleanPath(clean) != clean) abort();
  if (auto segments = leaseq::http::DecodeSegments(clean)) {
    for (size_t i = 0; i < segments->size(); ++i) {
      const std::string& s = (*segments)[i];
      if (s == "." || s == "..") abort();
      if (s.empty() && i + 1 != segments->size()) abort();
    }
  }
  leaseq::http::DecodeSegments(path);
  leaseq::http::HtmlEscape(path);
  for (std::string_view method : {"GET", "CONNECT"}) {
    const auto target_path = leaseq::http::TargetPath(method, path);
    if (target_path && !target_path->empty() && *target_path != "*" &&
        !leaseq::http::DecodeSegments(*target_path)) {
      abort();
    }
  }
  return 0;
}
