/*
 * Binds a lease's id and attempt from a body, checks the decoded numbers, and answers the store's
 * result with a bare status.
 */
#include "app/api/lease.h"

#include "app/api/body.h"
#include "app/api/outcome.h"

namespace leaseq::api {

void BindLeaseToken(json::RecordDecoder& decoder, LeaseToken* token) {
  decoder.BindString("id", &token->id, kIdKeep);
  decoder.BindOptionalInt64("attempt", &token->attempt);
}

bool ExtendValid(const LeaseToken& token, const std::optional<int64_t>& seconds) {
  // Extend dereferences both optionals once this holds; 0 seconds is accepted.
  return token.attempt && *token.attempt >= 0 && seconds && *seconds >= 0;
}

bool ReleaseValid(const LeaseToken& token, const std::optional<int64_t>& delay) {
  return token.attempt && *token.attempt >= 0 && (!delay || *delay >= 0);
}

int LeaseStatus(const LeaseResult& result) {
  // The 409 shows only when the error is OK, since a failed status takes precedence.
  return HttpStatusOf(result.error, result.outcome == LeaseOutcome::kDone ? 202 : 409);
}

void AnswerLease(http::ResponseWriter& w, const LeaseResult& result) {
  w.WriteHeader(LeaseStatus(result));
}

}  // namespace leaseq::api
