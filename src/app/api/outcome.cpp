#include "app/api/outcome.h"

namespace leaseq::api {

int HttpStatusOf(const Status& status, int success, MalformedId malformed) {
  if (status.ok()) return success;
  if (status.IsInvalidArgument() && malformed == MalformedId::kBadRequest) return 400;
  return 500;
}

}  // namespace leaseq::api
