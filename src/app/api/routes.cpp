#include <optional>
#include <string_view>
#include <utility>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/metered.h"
#include "app/api/outcome.h"
#include "app/api/reasons.h"

namespace leaseq::api {
namespace {

using auth::Right;

// The caller's grants when tokens are on: null after answering 401. They stay valid while
// the handler runs on this thread (Tokens::Current), whatever a reload does meanwhile.
const auth::Grants* authenticate(const auth::Tokens& tokens, http::ResponseWriter& w,
                                 const http::Request& r) {
  const std::optional<std::string_view> header = r.Header("Authorization");
  const std::optional<std::string_view> token = header ? auth::BearerToken(*header) : std::nullopt;
  const auth::Grants* grants = token ? tokens.Current().Find(*token) : nullptr;
  if (grants == nullptr) {
    w.SetHeader("WWW-Authenticate", "Bearer");
    w.WriteHeader(401);
  }
  return grants;
}

bool anyQueue(const QueueScope& scope) {
  return scope.all || !scope.exact.empty() || !scope.prefixes.empty();
}

// The queues the caller holds `right` on: every queue when tokens are off; null after
// answering 401, or 403 for a token without it on any queue.
const QueueScope* scopeFor(const Service& s, Right right, http::ResponseWriter& w,
                           const http::Request& r) {
  static const QueueScope kAll = QueueScope::All();
  if (s.tokens == nullptr) return &kAll;
  const auth::Grants* grants = authenticate(*s.tokens, w, r);
  if (grants == nullptr) return nullptr;
  const QueueScope& scope = grants->Of(right);
  if (!anyQueue(scope)) {
    w.WriteHeader(403);
    return nullptr;
  }
  return &scope;
}

// Every route's handler as it is registered: counted, explained, guarded.
http::Handler served(const char* path, http::Handler h) {
  return Metered(path, WithReasons(AnsweringOutOfMemory(std::move(h))));
}

}  // namespace

void RegisterRoutes(http::Router& router, const Service& service) {
  using HandlerFn = void (*)(const Service&, http::ResponseWriter&, http::Request&);
  using QueueHandlerFn =
      void (*)(const Service&, http::ResponseWriter&, http::Request&, std::string_view);
  using ScopedHandlerFn =
      void (*)(const Service&, http::ResponseWriter&, http::Request&, const QueueScope&);
  const Service* s = &service;

  // Open to everyone, with or without tokens.
  auto open = [&router, s](const char* path, HandlerFn handler) {
    router.Handle(path, served(path, [s, handler](http::ResponseWriter& w, http::Request& r) {
                    handler(*s, w, r);
                  }));
  };
  // For the right on any queue: for what touches no queue's tasks.
  auto unqueued = [&router, s](const char* path, Right right, HandlerFn handler) {
    router.Handle(path,
                  served(path, [s, right, handler](http::ResponseWriter& w, http::Request& r) {
                    if (scopeFor(*s, right, w, r) != nullptr) handler(*s, w, r);
                  }));
  };
  // For the right on the queue that the header "queue" names. The name is checked before
  // anything else, so that no endpoint ever stores, looks up or waits on a name that it
  // would not take.
  auto queued = [&router, s](const char* path, Right right, QueueHandlerFn handler) {
    router.Handle(path,
                  served(path, [s, right, handler](http::ResponseWriter& w, http::Request& r) {
                    const auth::Grants* grants = nullptr;
                    if (s->tokens != nullptr) {
                      grants = authenticate(*s->tokens, w, r);
                      if (grants == nullptr) return;
                    }
                    const std::optional<std::string_view> queue = QueueOf(r);
                    if (!queue) {
                      Explain("bad_queue");
                      w.WriteHeader(400);
                      return;
                    }
                    if (grants != nullptr && !grants->Of(right).Allows(*queue)) {
                      w.WriteHeader(403);
                      return;
                    }
                    handler(*s, w, r, *queue);
                  }));
  };
  // For the right on some queue; the handler acts only within the queues the token has it
  // on (by task id, the task's own queue; a list, only those queues).
  auto scoped = [&router, s](const char* path, Right right, ScopedHandlerFn handler) {
    router.Handle(path,
                  served(path, [s, right, handler](http::ResponseWriter& w, http::Request& r) {
                    if (const QueueScope* scope = scopeFor(*s, right, w, r)) {
                      handler(*s, w, r, *scope);
                    }
                  }));
  };

  // One line a route: how it names its queue, and the right a token needs there.
  queued("/api/v1/take", Right::kWork, Take);
  scoped("/api/v1/finish", Right::kWork, Finish);
  queued("/api/v1/put", Right::kPut, Put);
  scoped("/api/v1/extend", Right::kWork, Extend);
  scoped("/api/v1/release", Right::kWork, Release);
  scoped("/api/v1/fail", Right::kWork, Fail);
  queued("/api/v1/dead", Right::kAdmin, Dead);
  queued("/api/v1/redrive", Right::kAdmin, Redrive);
  queued("/api/v1/stats", Right::kAdmin, Stats);
  queued("/api/v1/batch/put", Right::kPut, BatchPut);
  queued("/api/v1/batch/take", Right::kWork, BatchTake);
  scoped("/api/v1/batch/finish", Right::kWork, BatchFinish);
  scoped("/api/v1/batch/extend", Right::kWork, BatchExtend);
  scoped("/api/v1/batch/release", Right::kWork, BatchRelease);
  scoped("/api/v1/queues", Right::kAdmin, Queues);
  queued("/api/v1/peek", Right::kAdmin, Peek);
  queued("/api/v1/task", Right::kAdmin, TaskById);
  queued("/api/v1/purge", Right::kAdmin, Purge);
  queued("/api/v1/pause", Right::kAdmin, Pause);
  queued("/api/v1/resume", Right::kAdmin, Resume);
  open("/healthz", Healthz);
  open("/readyz", Readyz);
  unqueued("/metrics", Right::kMetrics, Metrics);
}

}  // namespace leaseq::api
