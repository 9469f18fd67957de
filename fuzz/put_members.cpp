// The members a put reads beyond its body's record: the "traceparent" header, kept only in
// the form a receiver may use, and "retry", a policy within its ranges or refused. Neither
// may crash on any input; what they accept must have the shape they promise.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/api.h"
#include "app/api/trace_context.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "json/decode.h"

namespace {

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<std::string_view> trace = leaseq::api::ValidTraceparent(text)) {
    if (trace->size() < 55 || trace->size() > leaseq::api::kMaxTraceparentBytes) abort();
    if (!lowerHex(trace->substr(0, 2)) || trace->substr(0, 2) == "ff") abort();
    if ((*trace)[2] != '-' || (*trace)[35] != '-' || (*trace)[52] != '-') abort();
    if (!lowerHex(trace->substr(3, 32)) || !lowerHex(trace->substr(36, 16))) abort();
  }

  // The text as a put body: a retry read from it is within its ranges.
  leaseq::json::RecordDecoder decoder;
  leaseq::json::Payload retry_member;
  decoder.BindPayload("retry", &retry_member);
  decoder.Feed(text);
  if (decoder.Finish() != leaseq::json::DecodeStatus::kOk) return 0;
  std::optional<leaseq::Retry> retry;
  if (!leaseq::api::ReadRetry(retry_member, &retry) || !retry) return 0;
  if (retry->BackoffSeconds < 0 || retry->BackoffSeconds > leaseq::lease::kMaxBackoffSeconds ||
      retry->MaxBackoffSeconds < 0 ||
      retry->MaxBackoffSeconds > leaseq::lease::kMaxBackoffSeconds ||
      !(retry->Factor >= 1 && retry->Factor <= leaseq::lease::kMaxBackoffFactor)) {
    abort();
  }
  for (int64_t e : {int64_t{0}, int64_t{1}, int64_t{64}, INT64_MAX}) {
    const int64_t ms =
        leaseq::lease::BackoffMs(true, static_cast<double>(retry->BackoffSeconds),
                                 static_cast<double>(retry->MaxBackoffSeconds), retry->Factor, e);
    if (ms < 0 || ms > retry->MaxBackoffSeconds * 1000) abort();
  }
  return 0;
}
