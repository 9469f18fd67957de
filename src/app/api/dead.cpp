// "/api/v1/dead": the dead tasks of the queue named by the "queue" header, a page at a
// time: body {"limit": N, "after": "<id>"}, both optional, the body too.
#include <cstdint>
#include <optional>
#include <string>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/outcome.h"
#include "app/api/task_json.h"
#include "json/encode.h"

namespace leaseq::api {
namespace {

// {"tasks":[{"id","attempt","payload","died_at","reason"(,"read_error")(,"last_error")}...],
// "next":"<id>" or null}. A task of another program's making is listed as far as it goes: an id
// that is not an ObjectId or a string, a count that is not an integer, and a payload that is no
// document or holds what JSON cannot carry are written as null, so that no stored value
// can fail the list. False when a date cannot be written.
bool EncodeDeadPage(const DeadPage& page, json::Writer& out) {
  out.BeginObject();
  out.Key("tasks");
  out.BeginArray();
  for (const DeadTask& task : page.tasks) {
    out.BeginObject();
    out.Key("id");
    if (task.Id) {
      out.String(HexId(*task.Id));
    } else if (!task.other_id.empty()) {
      out.String(task.other_id);
    } else {
      out.Null();
    }
    out.Key("attempt");
    if (task.attempt) {
      out.Int64(*task.attempt);
    } else {
      out.Null();
    }
    out.Key("payload");
    if (json::Writer probe; task.Payload != nullptr && probe.BsonDocument(task.Payload.get())) {
      out.BsonDocument(task.Payload.get());
    } else {
      out.Null();
    }
    out.Key("died_at");
    if (!out.DateTime(task.died_at_ms)) return false;
    out.Key("reason");
    out.String(task.reason);
    if (task.read_error) {
      out.Key("read_error");
      out.String(*task.read_error);
    }
    if (task.last_error) {
      out.Key("last_error");
      out.String(*task.last_error);
    }
    out.EndObject();
  }
  out.EndArray();
  WriteNext(page.next, out);
  out.EndObject();
  return true;
}

}  // namespace

void Dead(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  std::optional<int64_t> limit;
  std::string after;
  json::RecordDecoder decoder;
  decoder.BindOptionalInt64("limit", &limit);
  decoder.BindString("after", &after, kIdKeep);
  bool empty = false;
  json::DecodeStatus status = DecodeOptionalBody(r, decoder, &empty);
  if ((!empty && status != json::DecodeStatus::kOk) || (limit && *limit <= 0)) {
    w.WriteHeader(400);
    return;
  }
  DeadPage page = s.store.ListDead(queue, limit.value_or(kDefaultDeadLimit), after);
  json::Writer out;
  if (!page.error.ok()) {
    w.WriteHeader(HttpStatusOf(page.error));
  } else if (!EncodeDeadPage(page, out)) {
    w.WriteHeader(500);
  } else {
    w.WriteHeader(200);
    w.Write(out.str());
  }
}

}  // namespace leaseq::api
