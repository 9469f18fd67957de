#include "app/api/task_json.h"

#include "app/api/trace_context.h"

namespace leaseq::api {

bool WriteTask(const Task& task, json::Writer& out, bool withTrace) {
  out.BeginObject();
  out.Key("id");
  out.String(HexId(task.Id));
  out.Key("attempt");
  out.Int64(task.Attempts);
  out.Key("payload");
  if (task.Payload == nullptr) {
    out.Null();
  } else if (!out.BsonDocument(task.Payload.get())) {
    return false;
  }
  if (withTrace) {
    if (const std::optional<std::string_view> trace = ValidTraceparent(task.Traceparent)) {
      out.Key(kTraceparent);
      out.String(*trace);
    }
  }
  out.EndObject();
  return true;
}

}  // namespace leaseq::api
