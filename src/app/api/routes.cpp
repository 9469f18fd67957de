#include <optional>
#include <string_view>
#include <utility>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/metered.h"
#include "app/api/reasons.h"

namespace leaseq::api {

void RegisterRoutes(http::Router& router, const Service& service) {
  using QueueHandlerFn =
      void (*)(const Service&, http::ResponseWriter&, http::Request&, std::string_view);
  using HandlerFn = void (*)(const Service&, http::ResponseWriter&, http::Request&);
  const Service* s = &service;
  auto route = [&router, s](const char* path, HandlerFn handler) {
    router.Handle(
        path, Metered(path, WithReasons([s, handler](http::ResponseWriter& w, http::Request& r) {
                        handler(*s, w, r);
                      })));
  };
  // Before anything else, so that no endpoint ever stores, looks up or waits on a name
  // that it would not take.
  auto queued = [&router, s](const char* path, QueueHandlerFn handler) {
    router.Handle(
        path, Metered(path, WithReasons([s, handler](http::ResponseWriter& w, http::Request& r) {
                        const std::optional<std::string_view> queue = QueueOf(r);
                        if (!queue) {
                          Explain("bad_queue");
                          w.WriteHeader(400);
                          return;
                        }
                        handler(*s, w, r, *queue);
                      })));
  };
  queued("/api/v1/take", Take);
  route("/api/v1/finish", Finish);
  queued("/api/v1/put", Put);
  route("/api/v1/extend", Extend);
  route("/api/v1/release", Release);
  route("/api/v1/fail", Fail);
  queued("/api/v1/dead", Dead);
  queued("/api/v1/redrive", Redrive);
  queued("/api/v1/stats", Stats);
  queued("/api/v1/batch/put", BatchPut);
  queued("/api/v1/batch/take", BatchTake);
  route("/api/v1/batch/finish", BatchFinish);
  route("/api/v1/batch/extend", BatchExtend);
  route("/api/v1/batch/release", BatchRelease);
  route("/api/v1/queues", Queues);
  queued("/api/v1/peek", Peek);
  queued("/api/v1/task", TaskById);
  queued("/api/v1/purge", Purge);
  queued("/api/v1/pause", Pause);
  queued("/api/v1/resume", Resume);
  route("/healthz", Healthz);
  route("/readyz", Readyz);
  route("/metrics", Metrics);
}

}  // namespace leaseq::api
