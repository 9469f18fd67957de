// "/api/v1/release": ends the lease named by "id" and "attempt"; the task is free again at
// once, or "delay_seconds" from now.
#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/lease.h"

namespace leaseq::api {

void Release(const Service& s, http::ResponseWriter& w, http::Request& r, const QueueScope& scope) {
  LeaseToken token;
  std::optional<int64_t> delay;
  json::RecordDecoder decoder;
  BindLeaseToken(decoder, &token);
  decoder.BindOptionalInt64("delay_seconds", &delay);
  if (DecodeBody(r, decoder) != json::DecodeStatus::kOk || !ReleaseValid(token, delay)) {
    w.WriteHeader(400);
    return;
  }
  AnswerLease(w, s.store.ReleaseLease(token.id, *token.attempt, delay, scope));
}

}  // namespace leaseq::api
