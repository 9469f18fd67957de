// "/api/v1/take": leases the next available task of the queue named by the "queue" header;
// with the header "wait", waits up to that many seconds for one.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/outcome.h"
#include "app/api/reasons.h"
#include "app/api/task_json.h"
#include "app/api/trace_context.h"
#include "app/api/wait.h"
#include "app/storage/pauses.h"
#include "json/encode.h"

namespace leaseq::api {
namespace {

constexpr int kLongestWait = 60;  // seconds

// The seconds of a "wait" header: an integer from 1 to kLongestWait, digits only.
std::optional<int> parseWait(std::string_view v) {
  if (v.empty() || v.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kLongestWait) return std::nullopt;
  return n;
}

// The "wait" header's seconds, none without the header; false when it is malformed.
bool ReadWait(const http::Request& r, std::optional<int>* wait) {
  const std::optional<std::string_view> header = r.Header("wait");
  if (!header) return true;
  *wait = parseWait(*header);
  return wait->has_value();
}

// {"task":null} or {"task":{"id":…,"attempt":…,"payload":…}}; false when the payload
// holds a value JSON cannot carry.
bool EncodeTakeResponse(const std::optional<Task>& task, json::Writer& out) {
  out.BeginObject();
  out.Key("task");
  if (!task) {
    out.Null();
  } else if (!WriteTask(*task, out)) {
    return false;
  }
  out.EndObject();
  return true;
}

// Whether takes of `queue` find nothing for now; a paused queue's waits go on waiting.
bool paused(const Service& s, std::string_view queue) {
  return s.pauses != nullptr && s.pauses->Paused(queue);
}

// Answers with `result`; returns the size of the body written.
size_t Answer(http::ResponseWriter& w, const TakeResult& result) {
  if (!result.error.ok()) {
    w.WriteHeader(HttpStatusOf(result.error));
    return 0;
  }
  json::Writer out;
  // The claim stands even when the answer cannot be written: the lease then simply runs out.
  if (!EncodeTakeResponse(result.task, out)) {
    w.WriteHeader(500);
    return 0;
  }
  // The producer's trace context, so that the worker's span joins it.
  if (result.task) {
    if (const std::optional<std::string_view> trace = ValidTraceparent(result.task->Traceparent)) {
      w.SetHeader(kTraceparent, *trace);
    }
  }
  w.WriteHeader(200);
  w.Write(out.str());
  return out.str().size();
}

void AnswerAndFree(http::ResponseWriter& w, const TakeResult& result) {
  // Once the task and its answer are gone.
  if (Answer(w, result) >= kLargeRequest) ReturnFreedMemory();
}

}  // namespace

namespace {

// {"tasks":[…]}; 500 when the claim failed or a payload holds a value JSON cannot carry (the
// claims stand then: the leases run out).
void AnswerTasks(http::ResponseWriter& w, const ManyTaken& taken) {
  if (!taken.error.ok()) {
    w.WriteHeader(HttpStatusOf(taken.error));
    return;
  }
  json::Writer out;
  out.BeginObject();
  out.Key("tasks");
  out.BeginArray();
  for (const Task& task : taken.tasks) {
    if (!WriteTask(task, out, true)) {
      w.WriteHeader(500);
      return;
    }
  }
  out.EndArray();
  out.EndObject();
  w.WriteHeader(200);
  w.Write(out.str());
  if (out.str().size() >= kLargeRequest) ReturnFreedMemory();
}

}  // namespace

void BatchTake(const Service& s, http::ResponseWriter& w, http::Request& r,
               std::string_view queue) {
  std::optional<int> wait;
  if (!ReadWait(r, &wait)) {
    Explain("bad_wait");
    w.WriteHeader(400);
    return;
  }
  std::optional<int64_t> max;
  json::RecordDecoder decoder;
  decoder.BindOptionalInt64("max", &max);
  if (DecodeBody(r, decoder) != json::DecodeStatus::kOk) {
    w.WriteHeader(400);
    return;
  }
  if (!max || *max < 1 || *max > static_cast<int64_t>(kMaxBatchItems)) {
    Explain("bad_max");
    w.WriteHeader(400);
    return;
  }
  const size_t n = static_cast<size_t>(*max);
  if (!wait) {
    AnswerTasks(w, paused(s, queue) ? ManyTaken{} : s.store.ClaimMany(queue, n));
    return;
  }
  // Waits as a take does, until the first check finds any task; it takes up to n at once.
  auto found = std::make_shared<ManyTaken>();
  AwaitWork(
      w, r, queue, std::chrono::steady_clock::now() + std::chrono::seconds(*wait),
      [&s, queue, n, found] {
        if (paused(s, queue)) return false;
        *found = s.store.ClaimMany(queue, n);
        return !found->error.ok() || !found->tasks.empty();
      },
      [found](http::ResponseWriter& w2, http::Request&) { AnswerTasks(w2, *found); });
}

void Take(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  std::optional<int> wait;
  if (!ReadWait(r, &wait)) {
    Explain("bad_wait");
    w.WriteHeader(400);
    return;
  }
  if (!wait) {
    AnswerAndFree(w, paused(s, queue) ? TakeResult{} : s.store.Claim(queue));
    return;
  }
  // What the last check found; nothing when time runs out first.
  auto found = std::make_shared<TakeResult>();
  AwaitWork(
      w, r, queue, std::chrono::steady_clock::now() + std::chrono::seconds(*wait),
      [&s, queue, found] {
        if (paused(s, queue)) return false;
        *found = s.store.Claim(queue);
        return !found->error.ok() || found->task;
      },
      [found](http::ResponseWriter& w2, http::Request&) { AnswerAndFree(w2, *found); });
}

}  // namespace leaseq::api
