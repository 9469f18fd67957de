// leaseqctl's check of a put body against the service's own decoder in strict mode: the
// check names an unknown member exactly when the strict service would refuse the body for
// one, so the client folds member names as the service does. A body the check refuses is
// one the service refuses too.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/put_check.h"
#include "json/decode.h"

namespace {

leaseq::json::DecodeStatus Decode(std::string_view body, bool strict) {
  leaseq::json::RecordDecoder d;
  leaseq::json::Payload payload;
  int64_t seconds = 0;
  std::optional<int64_t> delay, maxAttempts, keyTtl, priority;
  std::optional<std::string> key;
  leaseq::json::Payload retry;
  // Every member the service's put binds, with the types it binds them as.
  d.BindPayload("payload", &payload);
  d.BindInt64("seconds_to_execute", &seconds);
  d.BindOptionalInt64("delay", &delay);
  d.BindOptionalInt64("max_attempts", &maxAttempts);
  d.BindOptionalString("key", &key, 1);
  d.BindOptionalInt64("key_ttl_seconds", &keyTtl);
  d.BindOptionalInt64("priority", &priority);
  d.BindPayload("retry", &retry);
  if (strict) d.RejectUnknownMembers();
  d.Feed(body);
  return d.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const leaseq::ctl::PutCheck check = leaseq::ctl::CheckPutBody(body);
  if (!check.error.empty()) {
    if (Decode(body, false) == leaseq::json::DecodeStatus::kOk) std::abort();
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
  const bool strictAccepts = Decode(body, true) == leaseq::json::DecodeStatus::kOk;
  if (strictAccepts == unknown) std::abort();
  return 0;
}
