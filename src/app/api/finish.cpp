// "/api/v1/finish": deletes the task named by the body's "id"; with "attempt", only while
// that lease is the task's current one.
#include <cstdint>
#include <optional>
#include <string>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/outcome.h"

namespace leaseq::api {

void Finish(const Service& s, http::ResponseWriter& w, http::Request& r, const QueueScope& scope) {
  std::string id;
  std::optional<int64_t> attempt;
  json::RecordDecoder decoder;
  decoder.BindString("id", &id, kIdKeep);
  decoder.BindOptionalInt64("attempt", &attempt);
  if (DecodeBody(r, decoder) != json::DecodeStatus::kOk || (attempt && *attempt < 0)) {
    w.WriteHeader(400);
    return;
  }
  if (!attempt) {
    w.WriteHeader(HttpStatusOf(s.store.DeleteById(id, scope), 202, MalformedId::kFailure));
    return;
  }
  LeaseResult result = s.store.DeleteLeased(id, *attempt, scope);
  w.WriteHeader(HttpStatusOf(result.error, result.outcome == LeaseOutcome::kDone ? 202 : 409,
                             MalformedId::kFailure));
}

}  // namespace leaseq::api
