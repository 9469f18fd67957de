// "/metrics": the process's counts in the Prometheus text format.
#include <string>

#include "app/api/api.h"
#include "app/utils/metrics.h"

namespace leaseq::api {

void Metrics(const Service&, http::ResponseWriter& w, http::Request&) {
  const std::string text = metrics::Render();
  w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  w.Write(text);
}

}  // namespace leaseq::api
