// "/api/v1/fail": ends the lease named by "id" and "attempt" as a failed attempt: the task
// is free again after its retry's backoff, and keeps "error" (at most 4 KiB) as last_error.
#include <optional>
#include <string>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/lease.h"
#include "app/api/reasons.h"

namespace leaseq::api {

void Fail(const Service& s, http::ResponseWriter& w, http::Request& r, const QueueScope& scope) {
  LeaseToken token;
  // A string member is bound to a plain string: "absent" is told apart by a sentinel that
  // no decoded text can be (the decoder never keeps more than kMaxErrorBytes + 1 bytes).
  const std::string unset(kMaxErrorBytes + 2, '\0');
  std::string error = unset;
  json::RecordDecoder decoder;
  BindLeaseToken(decoder, &token);
  decoder.BindString("error", &error, kMaxErrorBytes + 1);
  if (DecodeBody(r, decoder) != json::DecodeStatus::kOk || !ReleaseValid(token, std::nullopt)) {
    w.WriteHeader(400);
    return;
  }
  if (error != unset && error.size() > kMaxErrorBytes) {
    Explain("error_too_long", "error");
    w.WriteHeader(400);
    return;
  }
  std::optional<std::string> kept;
  if (error != unset) kept = std::move(error);
  AnswerLease(w, s.store.FailLease(token.id, *token.attempt, std::move(kept), scope));
}

}  // namespace leaseq::api
