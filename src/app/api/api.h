// The HTTP handlers of the service, one file each, bound to the store they serve. A handler
// sets the status and writes the body; when memory runs out it may throw std::bad_alloc,
// which its route answers with 500.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/auth/tokens.h"
#include "app/storage/store.h"
#include "http/router.h"
#include "json/decode.h"
#include "json/put_body.h"
#include "memory/budget.h"

namespace leaseq {
class PauseCache;
}

namespace leaseq::api {

// What the handlers share.
struct Service {
  Store& store;
  // The memory that puts may hold together for the documents they build, and the copies
  // the database client makes of them while they are sent (LEASEQ_PUT_MEMORY_MIB); a put
  // that would pass it waits for room.
  MemoryBudget& put_memory;
  // The paused queues (app/storage/pauses.h); none: takes never look, and a pause made
  // here is seen by the takes of instances that have one.
  PauseCache* pauses = nullptr;
  // LEASEQ_TOKENS_FILE; null: every endpoint is open to everyone.
  const auth::Tokens* tokens = nullptr;
};

inline constexpr size_t kDefaultPutMemory = 512u << 20;

// Every path of the service on `router`, each counted and timed for "/metrics" and bound to
// `service`, which outlives the router. The server's handler is then MeteredRoot
// (app/api/metered.h) around the router. With tokens, each route asks for its right (as
// routes.cpp declares it) before its handler runs: no or an unknown token is answered 401
// with "WWW-Authenticate: Bearer", a token without the right on the queue 403, both with
// an empty body, having read nothing from the database.
void RegisterRoutes(http::Router& router, const Service& service);

// After a request that held this much, freed memory goes back to the system.
inline constexpr size_t kLargeRequest = 1u << 20;
void ReturnFreedMemory();

// The endpoints of one queue get its name from the route (QueueOf, app/api/body.h),
// which answers 400 itself to a name that no endpoint takes.
// A put's "priority": absent, or 0 to kMaxPriority.
bool PriorityValid(const std::optional<int64_t>& priority);

// A put's "retry" as decoded (a null document: absent or null) into `out`: an object of
// "backoff_seconds" and "max_backoff_seconds" (integers from 0 to lease::kMaxBackoffSeconds)
// and "factor" (a number from 1 to lease::kMaxBackoffFactor), each optional (absent or
// null: the default of Retry). False for any other value or member.
bool ReadRetry(const json::Payload& member, std::optional<Retry>* out);
// The reason (app/api/reasons.h) that a decoded put body answers 400, checked in this
// order: "bad_max_attempts", "bad_key", "bad_priority", "bad_retry"; null when it is sound,
// with its retry read into `retry`.
const char* PutFault(const json::PutBody& body, std::optional<Retry>* retry);
// The task that a sound put `body` of `queue` stores, with `retry` as PutFault read it:
// available as its delay says from `availableNow` on, put at `putAt`. No traceparent.
InsertedTask TaskOf(json::PutBody&& body, const std::optional<Retry>& retry, std::string_view queue,
                    Instant available_now, Instant put_at);

void Put(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);
void Take(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);
void Dead(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);
void Redrive(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);
// "/api/v1/stats": the counts of the queue.
void Stats(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);

// The administration (admin.cpp), as the README describes it:
// "/api/v1/queues" the queues with their counts, a page at a time; "/api/v1/peek" the tasks
// of a queue in one state, a page at a time; "/api/v1/task" one task by id;
// "/api/v1/purge" deletes the free (or all) tasks of a queue, confirmed by its name;
// "/api/v1/pause" and "/api/v1/resume". The list holds only the queues in `scope`, those
// the caller's token may administer (every queue without tokens).
void Queues(const Service& s, http::ResponseWriter& w, http::Request& r, const QueueScope& scope);
void Peek(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);
void TaskById(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);
void Purge(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);
void Pause(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);
void Resume(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);

// "/api/v1/batch/…" (batch.cpp, take.cpp): many requests of one kind in one, each item
// answered as its own request would be, in order: {"results": [{"status": N}, ...]} (the
// take: {"tasks": [...]}). A body that is not such an object answers 400 as a whole, and
// so do more than kMaxBatchItems items; a batch of puts whose documents pass
// kMaxBatchDocumentBytes together answers 413 as a whole, having stored nothing.
inline constexpr size_t kMaxBatchItems = 1000;
inline constexpr size_t kMaxBatchDocumentBytes = 32u << 20;  // each counted twice
void BatchPut(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);
void BatchTake(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue);
// The endpoints by task id touch only tasks of a queue in `scope`, the queues the caller's
// token may work on (every queue without tokens); any other task is answered as one that
// does not exist, and stays as it is.
void BatchFinish(const Service& s, http::ResponseWriter& w, http::Request& r,
                 const QueueScope& scope);
void BatchExtend(const Service& s, http::ResponseWriter& w, http::Request& r,
                 const QueueScope& scope);
void BatchRelease(const Service& s, http::ResponseWriter& w, http::Request& r,
                  const QueueScope& scope);

void Finish(const Service& s, http::ResponseWriter& w, http::Request& r, const QueueScope& scope);
void Extend(const Service& s, http::ResponseWriter& w, http::Request& r, const QueueScope& scope);
void Release(const Service& s, http::ResponseWriter& w, http::Request& r, const QueueScope& scope);
// "/api/v1/fail": ends the lease as a failed attempt, {"id", "attempt", "error"?}.
void Fail(const Service& s, http::ResponseWriter& w, http::Request& r, const QueueScope& scope);

// "/healthz": 200 "ok" while the process serves.
void Healthz(const Service& s, http::ResponseWriter& w, http::Request& r);
// "/readyz": 200 "ok" when the database answers a ping within 2 s, else 503 and the reason
// in one line.
void Readyz(const Service& s, http::ResponseWriter& w, http::Request& r);
// "/metrics": the Prometheus text format.
void Metrics(const Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace leaseq::api
