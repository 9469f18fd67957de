// "/healthz" and "/readyz": whether the process serves, and whether its database answers.
#include <chrono>
#include <string>

#include "app/routers/routers.h"
#include "app/storage/mongo/ping.h"

namespace leaseq {

void Healthz(http::ResponseWriter& w, http::Request&) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("ok");
}

void Readyz(http::ResponseWriter& w, http::Request&) {
  const Readiness r = Ping(std::chrono::steady_clock::now() + kPingBound);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  if (r == Readiness::kReady) {
    w.WriteHeader(200);
    w.Write("ok");
    return;
  }
  w.WriteHeader(503);
  w.Write(std::string(Describe(r)) + "\n");
}

}  // namespace leaseq
