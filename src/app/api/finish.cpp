// "/api/v1/finish": deletes the task named by the body's "id"; with "attempt", only while
// that lease is the task's current one.
#include <cstdint>
#include <optional>
#include <string>

#include "app/api/api.h"
#include "app/api/body.h"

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
    w.WriteHeader(s.store.Delete(id, scope) ? 500 : 202);
    return;
  }
  LeaseResult result = s.store.DeleteLeased(id, *attempt, scope);
  if (result.error) {
    w.WriteHeader(500);  // a malformed id too, as without "attempt"
    return;
  }
  w.WriteHeader(result.outcome == LeaseOutcome::kDone ? 202 : 409);
}

}  // namespace leaseq::api
