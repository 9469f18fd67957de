// leaseqctl's check of a put body against the service's own decoder in strict mode: the
// check names an unknown member exactly when the strict service would refuse the body for
// one, so the client folds member names as the service does. A body the check refuses is
// one the service refuses too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ctl/put_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const leaseq::ctl::PutCheck check = leaseq::ctl::CheckPutBody(body);
  if (!check.error.ok()) {
    if (leaseq::ctl::ServiceDecodes(body)) std::abort();
    return 0;
  }
  bool unknown = false, unchecked = false;
  for (const std::string& w : check.warnings) {
    if (w.starts_with("unknown member ") || w.starts_with("no \"payload\" member: ")) {
      unknown = true;
    }
    if (w.starts_with("leaseqctl cannot read this body")) unchecked = true;
  }
  if (unchecked) return 0;  // the check could not read the names
  const bool strict_accepts = leaseq::ctl::ServiceDecodes(body, true);
  if (strict_accepts == unknown) std::abort();
  return 0;
}
