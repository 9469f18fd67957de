/*
 * Binds each service path to its handler, wrapped for metrics.
 */
#include "app/routers/metered.h"
#include "app/routers/routers.h"

namespace leaseq {

void RegisterRoutes(http::Router& router) {
  using HandlerFn = void (*)(http::ResponseWriter&, http::Request&);
  // One string is both the path and the metrics route, so they cannot differ. A handler registered
  // without this helper would count under "other".
  auto route = [&router](const char* path, HandlerFn handler) {
    router.Handle(path, Metered(path, handler));
  };
  route("/api/v1/take", Take);
  route("/api/v1/finish", Finish);
  route("/api/v1/put", Put);
  route("/api/v1/extend", Extend);
  route("/api/v1/release", Release);
  route("/api/v1/dead", Dead);
  route("/api/v1/redrive", Redrive);
  route("/api/v1/stats", Stats);
  route("/healthz", Healthz);
  route("/readyz", Readyz);
  route("/metrics", Metrics);
}

}  // namespace leaseq
