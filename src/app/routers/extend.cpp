// "/api/v1/extend": the lease named by "id" and "attempt" now ends "seconds" from now.
#include "app/routers/body.h"
#include "app/routers/lease.h"
#include "app/routers/routers.h"

namespace leaseq {

void Extend(http::ResponseWriter& w, http::Request& r) {
  LeaseToken token;
  std::optional<int64_t> seconds;
  json::RecordDecoder decoder;
  BindLeaseToken(decoder, &token);
  decoder.BindOptionalInt64("seconds", &seconds);
  if (DecodeBody(r, decoder) != json::DecodeStatus::kOk || !token.attempt || *token.attempt < 0 ||
      !seconds || *seconds < 0) {
    w.WriteHeader(400);
    return;
  }
  AnswerLease(w, Extend(token.id, *token.attempt, *seconds));
}

}  // namespace leaseq
