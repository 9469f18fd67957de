// "/api/v1/extend": the lease named by "id" and "attempt" now ends "seconds" from now.
#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/lease.h"

namespace leaseq::api {

void Extend(const Service& s, http::ResponseWriter& w, http::Request& r, const QueueScope& scope) {
  LeaseToken token;
  std::optional<int64_t> seconds;
  json::RecordDecoder decoder;
  BindLeaseToken(decoder, &token);
  decoder.BindOptionalInt64("seconds", &seconds);
  if (DecodeBody(r, decoder) != json::DecodeStatus::kOk || !ExtendValid(token, seconds)) {
    w.WriteHeader(400);
    return;
  }
  AnswerLease(w, s.store.ExtendLease(token.id, *token.attempt, *seconds, scope));
}

}  // namespace leaseq::api
