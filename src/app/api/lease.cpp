#include "app/api/lease.h"

namespace leaseq::api {

void BindLeaseToken(json::RecordDecoder& decoder, LeaseToken* token) {
  // Only 24 characters can name a task; keeping one more still tells a longer id apart.
  decoder.BindString("id", &token->id, 25);
  decoder.BindOptionalInt64("attempt", &token->attempt);
}

void AnswerLease(http::ResponseWriter& w, const LeaseResult& result) {
  if (result.error == ErrIncorrectFormat) {
    w.WriteHeader(400);
  } else if (result.error) {
    w.WriteHeader(500);
  } else {
    w.WriteHeader(result.outcome == LeaseOutcome::kDone ? 202 : 409);
  }
}

}  // namespace leaseq::api
