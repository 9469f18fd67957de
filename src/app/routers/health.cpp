// "/healthz": whether the process serves.
#include "app/routers/routers.h"

namespace leaseq {

void Healthz(http::ResponseWriter& w, http::Request&) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("ok");
}

}  // namespace leaseq
