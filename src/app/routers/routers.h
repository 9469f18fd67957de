// The HTTP handlers, one file each. A handler sets the status and writes the body.
#pragma once

#include "http/router.h"

namespace leaseq {

// Every path of the service on `router`, each counted and timed for "/metrics". The
// server's handler is then MeteredRoot (app/routers/metered.h) around the router.
void RegisterRoutes(http::Router& router);

void Put(http::ResponseWriter& w, http::Request& r);
void Take(http::ResponseWriter& w, http::Request& r);
void Finish(http::ResponseWriter& w, http::Request& r);

// "/healthz": 200 "ok" while the process serves.
void Healthz(http::ResponseWriter& w, http::Request& r);
// "/readyz": 200 "ok" when the database answers a ping within 2 s, else 503 and the reason
// in one line.
void Readyz(http::ResponseWriter& w, http::Request& r);
// "/metrics": the Prometheus text format.
void Metrics(http::ResponseWriter& w, http::Request& r);
// "/api/v1/stats": the counts of the queue named by the "queue" header.
void Stats(http::ResponseWriter& w, http::Request& r);

}  // namespace leaseq
