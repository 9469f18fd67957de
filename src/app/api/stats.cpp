// "/api/v1/stats": how many tasks of the queue named by the "queue" header are ready,
// delayed, leased and dead, and how long the oldest ready one has waited.
#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/outcome.h"
#include "app/api/task_json.h"
#include "json/encode.h"

namespace leaseq::api {

void Stats(const Service& s, http::ResponseWriter& w, http::Request&, std::string_view queue) {
  const StatsResult result = s.store.CountTasks(queue);
  if (!result.error.ok()) {
    w.WriteHeader(HttpStatusOf(result.error));
    return;
  }
  json::Writer out;
  out.BeginObject();
  WriteCounts(queue, result.stats, out);
  out.EndObject();
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out.str());
}

}  // namespace leaseq::api
