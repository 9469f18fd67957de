// The HTTP handlers, one file each. A handler sets the status and writes the body.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/router.h"

namespace leaseq {

// Every path of the service on `router`, each counted and timed for "/metrics". The
// server's handler is then MeteredRoot (app/routers/metered.h) around the router.
void RegisterRoutes(http::Router& router);

// The memory that puts may hold together for the documents they build, and the copies the
// database client makes of them while they are sent (LEASEQ_PUT_MEMORY_MIB); a put that
// would pass it waits for room. 512 MiB unless set, before the first put.
inline constexpr size_t kDefaultPutMemory = 512u << 20;
void SetPutMemory(size_t bytes);

// After a request that held this much, freed memory goes back to the system.
inline constexpr size_t kLargeRequest = 1u << 20;
void ReturnFreedMemory();

// The endpoints of one queue get its name from the route (QueueOf, app/routers/body.h),
// which answers 400 itself to a name that no endpoint takes.
void Put(http::ResponseWriter& w, http::Request& r, std::string_view queue);
void Take(http::ResponseWriter& w, http::Request& r, std::string_view queue);
void Dead(http::ResponseWriter& w, http::Request& r, std::string_view queue);
void Redrive(http::ResponseWriter& w, http::Request& r, std::string_view queue);
// "/api/v1/stats": the counts of the queue.
void Stats(http::ResponseWriter& w, http::Request& r, std::string_view queue);

void Finish(http::ResponseWriter& w, http::Request& r);
void Extend(http::ResponseWriter& w, http::Request& r);
void Release(http::ResponseWriter& w, http::Request& r);

// "/healthz": 200 "ok" while the process serves.
void Healthz(http::ResponseWriter& w, http::Request& r);
// "/readyz": 200 "ok" when the database answers a ping within 2 s, else 503 and the reason
// in one line.
void Readyz(http::ResponseWriter& w, http::Request& r);
// "/metrics": the Prometheus text format.
void Metrics(http::ResponseWriter& w, http::Request& r);

}  // namespace leaseq
