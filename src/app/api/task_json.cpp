/*
 * Writes tasks, counts and cursors as members of JSON answers. Apart from WriteTask, which opens
 * and closes its own object, these functions expect the caller to have one open.
 */
#include "app/api/task_json.h"

#include "app/api/trace_context.h"

namespace leaseq::api {

bool WritePayload(const BsonPtr& payload, json::Writer& out) {
  out.Key("payload");
  if (payload == nullptr) {
    out.Null();
    return true;
  }
  return out.BsonDocument(payload.get());
}

bool WriteTask(const Task& task, json::Writer& out, bool with_trace) {
  out.BeginObject();
  out.Key("id");
  out.String(HexId(task.Id));
  out.Key("attempt");
  out.Int64(task.Attempts);
  // On false the object stays open, so the caller must drop what `out` holds and answer without
  // it.
  if (!WritePayload(task.Payload, out)) return false;
  if (with_trace) {
    // A stored value that does not validate is left out, and the task is still written.
    if (const std::optional<std::string_view> trace = ValidTraceparent(task.Traceparent)) {
      out.Key(kTraceparent);
      out.String(*trace);
    }
  }
  out.EndObject();
  return true;
}

void WriteCounts(std::string_view queue, const QueueStats& c, json::Writer& out) {
  out.Key("queue");
  out.String(queue);
  out.Key("ready");
  out.Int64(c.ready);
  out.Key("delayed");
  out.Int64(c.delayed);
  out.Key("leased");
  out.Int64(c.leased);
  out.Key("dead");
  out.Int64(c.dead);
  out.Key("oldest_ready_seconds");
  out.Double(c.oldest_ready_seconds);
}

void WriteNext(const std::optional<std::string>& next, json::Writer& out) {
  out.Key("next");
  if (next) {
    out.String(*next);
  } else {
    out.Null();
  }
}

void WriteNext(const std::optional<bson_oid_t>& next, json::Writer& out) {
  WriteNext(next ? std::optional<std::string>(HexId(*next)) : std::nullopt, out);
}

}  // namespace leaseq::api
