// "/api/v1/redrive": puts dead tasks of the queue named by the "queue" header back as new:
// body {"id": "<id>"} for one, {"all": true} for every one. Answers {"moved":N}.
#include <optional>
#include <string>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/outcome.h"
#include "json/encode.h"

namespace leaseq::api {

void Redrive(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  std::string id;
  std::optional<bool> all;
  json::RecordDecoder decoder;
  decoder.BindString("id", &id, kIdKeep);
  decoder.BindOptionalBool("all", &all);
  if (DecodeBody(r, decoder) != json::DecodeStatus::kOk) {
    w.WriteHeader(400);
    return;
  }
  // Exactly one of the two, so that a typo never moves more than was meant.
  const bool every = all.value_or(false);
  if (every == !id.empty()) {
    w.WriteHeader(400);
    return;
  }
  RedriveResult result =
      s.store.MoveDeadBack(queue, every ? std::nullopt : std::optional<std::string_view>(id));
  if (!result.error.ok()) {
    w.WriteHeader(HttpStatusOf(result.error));
    return;
  }
  json::Writer out;
  out.BeginObject();
  out.Key("moved");
  out.Int64(result.moved);
  out.EndObject();
  w.WriteHeader(200);
  w.Write(out.str());
}

}  // namespace leaseq::api
