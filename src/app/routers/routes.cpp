#include <optional>
#include <string_view>
#include <utility>

#include "app/routers/body.h"
#include "app/routers/metered.h"
#include "app/routers/routers.h"

namespace leaseq {

void RegisterRoutes(http::Router& router) {
  using QueueHandlerFn = void (*)(http::ResponseWriter&, http::Request&, std::string_view);
  auto route = [&router](const char* path, http::Handler handler) {
    router.Handle(path, Metered(path, std::move(handler)));
  };
  // Before anything else, so that no endpoint ever stores, looks up or waits on a name
  // that it would not take.
  auto queued = [](QueueHandlerFn handler) {
    return [handler](http::ResponseWriter& w, http::Request& r) {
      const std::optional<std::string_view> queue = QueueOf(r);
      if (!queue) {
        w.WriteHeader(400);
        return;
      }
      handler(w, r, *queue);
    };
  };
  route("/api/v1/take", queued(Take));
  route("/api/v1/finish", Finish);
  route("/api/v1/put", queued(Put));
  route("/api/v1/extend", Extend);
  route("/api/v1/release", Release);
  route("/api/v1/dead", queued(Dead));
  route("/api/v1/redrive", queued(Redrive));
  route("/api/v1/stats", queued(Stats));
  route("/healthz", Healthz);
  route("/readyz", Readyz);
  route("/metrics", Metrics);
}

}  // namespace leaseq
