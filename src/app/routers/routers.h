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
// "/metrics": the Prometheus text format.
void Metrics(http::ResponseWriter& w, http::Request& r);

}  // namespace leaseq
