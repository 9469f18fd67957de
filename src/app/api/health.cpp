// "/healthz" and "/readyz": whether the process serves, and whether its database answers.
#include <chrono>
#include <string>

#include "app/api/api.h"

namespace leaseq::api {

void Healthz(const Service&, http::ResponseWriter& w, http::Request&) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("ok");
}

void Readyz(const Service& s, http::ResponseWriter& w, http::Request&) {
  const Readiness r = s.store.Ping(std::chrono::steady_clock::now() + kPingBound);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  if (r == Readiness::kReady) {
    w.WriteHeader(200);
    w.Write("ok");
    return;
  }
  w.WriteHeader(503);
  w.Write(std::string(Describe(r)) + "\n");
}

}  // namespace leaseq::api
