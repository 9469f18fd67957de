// The administration of queues: "/api/v1/queues", "/api/v1/peek", "/api/v1/task",
// "/api/v1/purge", "/api/v1/pause" and "/api/v1/resume". Nothing here claims a task.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/outcome.h"
#include "app/api/reasons.h"
#include "app/api/task_json.h"
#include "app/storage/pauses.h"
#include "json/encode.h"

namespace leaseq::api {
namespace {

// Both directions of the "state" field rest on these strings: writeView prints them and stateNamed
// compares a request's text against them, so changing one changes what clients send as well as
// what they read.
const char* nameOf(TaskState s) {
  switch (s) {
    case TaskState::kReady:
      return "ready";
    case TaskState::kDelayed:
      return "delayed";
    case TaskState::kLeased:
      return "leased";
  }
  return "";
}

// Tries each listed state and compares its printed name, so reading and writing cannot drift
// apart. The match is exact: "leased" is found, "Leased" gives nullopt. A state added to the enum
// must be added to this list too, or Peek answers it with "bad_state".
std::optional<TaskState> stateNamed(std::string_view name) {
  for (TaskState s : {TaskState::kReady, TaskState::kDelayed, TaskState::kLeased}) {
    if (name == nameOf(s)) return s;
  }
  return std::nullopt;
}

// {"id","attempt","payload","state","free_at","seconds_to_execute"(,"max_attempts")}. The
// attempt is the one a worker holding the task has: a leased task's current lease, else
// the next take's. False when the payload cannot be written.
bool writeView(const TaskView& v, json::Writer& out) {
  const Task& t = v.task;
  out.BeginObject();
  out.Key("id");
  out.String(HexId(t.Id));
  out.Key("attempt");
  // With Attempts at 3, a leased task shows 2 and a ready or delayed one shows 3. The test for
  // more than 0 keeps a leased task with a count of 0 from showing -1.
  out.Int64(v.state == TaskState::kLeased && t.Attempts > 0 ? t.Attempts - 1 : t.Attempts);
  // Leaving here keeps the task's object open in `out`, so after a false the writer holds broken
  // JSON and the caller must drop it and answer 500.
  if (!WritePayload(t.Payload, out)) return false;
  out.Key("state");
  out.String(nameOf(v.state));
  out.Key("free_at");
  if (!out.DateTime(v.free_at_ms)) out.Null();  // a lease too long for any calendar
  out.Key("seconds_to_execute");
  out.Int64(t.SecondsToExecute);
  if (t.MaxAttempts) {
    out.Key("max_attempts");
    out.Int64(*t.MaxAttempts);
  }
  out.EndObject();
  return true;
}

// The handlers build their whole document in memory and send the 200 only from here, which leaves
// them free to answer another status when a later step fails.
void answerJson(http::ResponseWriter& w, const json::Writer& out) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out.str());
  if (out.str().size() >= kLargeRequest) ReturnFreedMemory();
}

// Closes a page's list, adds its "next" and answers it.
template <typename Cursor>
void answerPage(http::ResponseWriter& w, const std::optional<Cursor>& next, json::Writer& out) {
  // Expects the array and the object around it to be open still. The array has to end first, so
  // that "next" becomes a member of the outer object and not an element of the list.
  out.EndArray();
  WriteNext(next, out);
  out.EndObject();
  answerJson(w, out);
}

// A body that may be left out: false (and 400 written) when it is there and cannot be read.
bool readOptional(http::Request& r, http::ResponseWriter& w, json::RecordDecoder& decoder) {
  bool empty = false;
  // A status other than kOk passes when `empty` is set, which is how a missing body is told from a
  // broken one.
  if (DecodeOptionalBody(r, decoder, &empty) != json::DecodeStatus::kOk && !empty) {
    w.WriteHeader(400);
    return false;
  }
  return true;
}

// True means that the 400 is already written and the caller must only return. An absent limit
// passes, as do 1 and `most`; 0 and `most` + 1 are refused.
bool badLimit(const std::optional<int64_t>& limit, int64_t most, http::ResponseWriter& w) {
  if (!limit || (*limit >= 1 && *limit <= most)) return false;
  Explain("bad_limit");
  w.WriteHeader(400);
  return true;
}

}  // namespace

void Queues(const Service& s, http::ResponseWriter& w, http::Request& r, const QueueScope& scope) {
  std::optional<int64_t> limit;
  std::optional<std::string> after;
  json::RecordDecoder decoder;
  decoder.BindOptionalInt64("limit", &limit);
  decoder.BindOptionalString("after", &after, kMaxQueueBytes + 1);
  // The order matters: `limit` holds the request's value only after decoding, and the short
  // circuit keeps a second 400 from being written after the first.
  if (!readOptional(r, w, decoder) || badLimit(limit, kMaxQueueLimit, w)) return;
  QueuePage page = s.store.ListQueues(after, limit.value_or(kDefaultQueueLimit), scope);
  if (!page.error.ok()) {
    w.WriteHeader(HttpStatusOf(page.error));
    return;
  }
  json::Writer out;
  out.BeginObject();
  out.Key("queues");
  out.BeginArray();
  for (const QueueName& q : page.queues) {
    // One store call for each queue listed, so the page limit also bounds these calls. The counts
    // are taken one after another, after the listing, and are no single snapshot. One failure
    // gives up the whole page.
    StatsResult counted = s.store.CountTasks(q.queue);
    if (!counted.error.ok()) {
      w.WriteHeader(HttpStatusOf(counted.error));
      return;
    }
    out.BeginObject();
    WriteCounts(q.queue, counted.stats, out);
    out.Key("paused");
    out.Bool(q.paused);
    out.EndObject();
  }
  answerPage(w, page.next, out);
}

void Peek(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  std::optional<int64_t> limit;
  std::optional<std::string> state_name;
  std::string after;
  json::RecordDecoder decoder;
  decoder.BindOptionalInt64("limit", &limit);
  decoder.BindOptionalString("state", &state_name, 16);
  decoder.BindString("after", &after, kIdKeep);
  if (!readOptional(r, w, decoder) || badLimit(limit, kMaxDeadLimit, w)) return;
  // An absent state means "ready"; one that is given but unknown becomes nullopt and is refused
  // below.
  const std::optional<TaskState> state = stateNamed(state_name.value_or("ready"));
  if (!state) {
    Explain("bad_state");
    w.WriteHeader(400);
    return;
  }
  TaskPage page = s.store.ListTasks(queue, *state, limit.value_or(kDefaultDeadLimit), after);
  if (!page.error.ok()) {
    if (page.error.IsInvalidArgument()) Explain("bad_id");
    w.WriteHeader(HttpStatusOf(page.error));
    return;
  }
  json::Writer out;
  out.BeginObject();
  out.Key("tasks");
  out.BeginArray();
  for (const TaskView& v : page.tasks) {
    // A single payload that cannot be written fails the whole page, not just its own entry.
    if (!writeView(v, out)) {
      w.WriteHeader(500);
      return;
    }
  }
  answerPage(w, page.next, out);
}

void TaskById(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  std::string id;
  json::RecordDecoder decoder;
  decoder.BindString("id", &id, kIdKeep);
  if (DecodeBody(r, decoder) != json::DecodeStatus::kOk) {
    w.WriteHeader(400);
    return;
  }
  FoundTask found = s.store.FindTask(queue, id);
  if (!found.error.ok()) {
    if (found.error.IsInvalidArgument()) Explain("bad_id");
    w.WriteHeader(HttpStatusOf(found.error));
    return;
  }
  json::Writer out;
  out.BeginObject();
  out.Key("task");
  // An id that matches no task is no error: the answer is 200 with {"task": null}.
  if (found.task && !writeView(*found.task, out)) {
    w.WriteHeader(500);
    return;
  }
  if (!found.task) out.Null();
  out.EndObject();
  answerJson(w, out);
}

void Purge(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  std::optional<std::string> what, confirm;
  json::RecordDecoder decoder;
  decoder.BindOptionalString("what", &what, 8);
  decoder.BindOptionalString("confirm", &confirm, kMaxQueueBytes + 1);
  if (DecodeBody(r, decoder) != json::DecodeStatus::kOk) {
    w.WriteHeader(400);
    return;
  }
  // Checked ahead of the confirmation, so a request wrong in both gets "bad_what". Both checks
  // come before the store is touched.
  if (!what || (*what != "free" && *what != "all")) {
    Explain("bad_what");
    w.WriteHeader(400);
    return;
  }
  // The name typed again, byte for byte: a purge of the wrong queue deletes nothing.
  if (!confirm || *confirm != queue) {
    Explain("confirm_mismatch");
    w.WriteHeader(400);
    return;
  }
  // Only "free" and "all" get this far, so false here stands for "free".
  const PurgeResult result = s.store.DeleteQueueTasks(queue, *what == "all");
  if (!result.error.ok()) {
    w.WriteHeader(HttpStatusOf(result.error));
    return;
  }
  json::Writer out;
  out.BeginObject();
  out.Key("purged");
  out.Int64(result.purged);
  out.EndObject();
  answerJson(w, out);
}

namespace {

void setPaused(const Service& s, http::ResponseWriter& w, std::string_view queue, bool paused) {
  if (const Status stored = s.store.SetPaused(queue, paused); !stored.ok()) {
    w.WriteHeader(HttpStatusOf(stored));
    return;
  }
  // Updated only after the store accepted the change, so a failed write leaves the cache as it
  // was. The pointer is null when the service runs without a cache.
  if (s.pauses != nullptr) s.pauses->Set(queue, paused);
  json::Writer out;
  out.BeginObject();
  out.Key("queue");
  out.String(queue);
  out.Key("paused");
  out.Bool(paused);
  out.EndObject();
  answerJson(w, out);
}

}  // namespace

// The request is unnamed because nothing reads it: the queue comes from the route, and a body sent
// along has no effect.
void Pause(const Service& s, http::ResponseWriter& w, http::Request&, std::string_view queue) {
  setPaused(s, w, queue, true);
}

void Resume(const Service& s, http::ResponseWriter& w, http::Request&, std::string_view queue) {
  setPaused(s, w, queue, false);
}

}  // namespace leaseq::api
