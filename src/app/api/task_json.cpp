#include "app/api/task_json.h"

namespace leaseq::api {

bool WriteTask(const Task& task, json::Writer& out) {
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
  out.EndObject();
  return true;
}

}  // namespace leaseq::api
