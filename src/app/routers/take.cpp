// "/api/v1/take": leases the next available task of the queue named by the "queue" header.
#include <string>

#include "app/routers/body.h"
#include "app/routers/routers.h"
#include "app/storage/mongo/collections/tasks.h"
#include "json/encode.h"

namespace leaseq {
namespace {

// {"task":null} or {"task":{"id":…,"attempt":…,"payload":…}}; false when the payload
// holds a value JSON cannot carry.
bool EncodeTakeResponse(const std::optional<Task>& task, json::Writer& out) {
  out.BeginObject();
  out.Key("task");
  if (!task) {
    out.Null();
  } else {
    out.BeginObject();
    out.Key("id");
    out.String(HexId(task->Id));
    out.Key("attempt");
    out.Int64(task->Attempts);
    out.Key("payload");
    if (task->Payload == nullptr) {
      out.Null();
    } else if (!out.BsonDocument(task->Payload.get())) {
      return false;
    }
    out.EndObject();
  }
  out.EndObject();
  return true;
}

}  // namespace

namespace {

// Returns the size of the body written.
size_t Answer(http::ResponseWriter& w, http::Request& r) {
  TakeResult result = Take(QueueOf(r));
  if (result.error) {
    w.WriteHeader(500);
    return 0;
  }
  json::Writer out;
  // The claim stands even when the answer cannot be written: the lease then simply runs out.
  if (!EncodeTakeResponse(result.task, out)) {
    w.WriteHeader(500);
    return 0;
  }
  w.WriteHeader(200);
  w.Write(out.str());
  return out.str().size();
}

}  // namespace

void Take(http::ResponseWriter& w, http::Request& r) {
  // Once the task and its answer are gone.
  if (Answer(w, r) >= kLargeRequest) ReturnFreedMemory();
}

}  // namespace leaseq
