// "/api/v1/take": leases the next available task of the queue named by the "queue" header;
// with the header "wait", waits up to that many seconds for one.
#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <semaphore>
#include <string>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/task_json.h"
#include "app/utils/waiters.h"
#include "json/encode.h"

namespace leaseq::api {
namespace {

using namespace std::chrono_literals;
using Clock = WaitTicket::Clock;

constexpr int kLongestWait = 60;  // seconds
constexpr auto kFirstBackoff = 10ms;
constexpr auto kLongestBackoff = 250ms;
// How often a waiter that does not lead looks whether its client is still there.
constexpr auto kClientCheck = 250ms;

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

// The database checks of waiting takes run a few at a time, so that however many wait,
// they hold only a few of the pool's connections (and the pool never grows for them).
std::counting_semaphore<>& checkSlots() {
  static std::counting_semaphore<> slots(8);
  return slots;
}

// One check: a take. The first check of a waiting take always runs, however long it queues
// for a slot, so a waiting take answers at least what a take would; a later one gives up
// at `deadline`. Nothing (and no error) when it gave up.
std::optional<TakeResult> check(Store& store, std::string_view queue, bool first,
                                Clock::time_point deadline) {
  if (first) {
    checkSlots().acquire();
  } else if (!checkSlots().try_acquire_until(deadline)) {
    return std::nullopt;
  }
  struct Release {
    ~Release() { checkSlots().release(); }
  } release;
  return store.Claim(queue);
}

// Takes, and while nothing is free and time is left, waits for a put through this process
// on `queue`, for the lead of the queue's waiters (whose checks back off from kFirstBackoff
// to kLongestBackoff), or for the client to leave (then it claims nothing more).
TakeResult takeWaiting(Store& store, std::string_view queue, std::chrono::seconds wait,
                       http::Request& r) {
  const Clock::time_point deadline = Clock::now() + wait;
  WaitTicket ticket(queue);  // before the first check: a put after it wakes us
  auto backoff = Clock::duration(kFirstBackoff);
  for (bool first = true, due = true;; first = false) {
    if (due) {
      if (r.ClientClosed()) return {};
      std::optional<TakeResult> result = check(store, queue, first, deadline);
      if (!result) return {};
      if (result->error || result->task) return std::move(*result);
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return {};
    const bool leads = ticket.Leads();
    const bool woken = ticket.Sleep(std::min(deadline, now + (leads ? backoff : kClientCheck)));
    if (woken) {
      backoff = kFirstBackoff;
    } else if (leads) {
      backoff = std::min<Clock::duration>(backoff * 2, kLongestBackoff);
    }
    due = woken || leads;
    if (!due && r.ClientClosed()) return {};
  }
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

}  // namespace

namespace {

// Returns the size of the body written.
size_t Answer(Store& store, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  std::optional<int> wait;
  if (const std::optional<std::string_view> header = r.Header("wait")) {
    wait = parseWait(*header);
    if (!wait) {
      w.WriteHeader(400);
      return 0;
    }
  }
  TakeResult result;
  if (wait) {
    try {
      result = takeWaiting(store, queue, std::chrono::seconds(*wait), r);
    } catch (const std::bad_alloc&) {
      result = {std::nullopt, ErrInternalError};
    }
  } else {
    result = store.Claim(queue);
  }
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

void BatchTake(const Service& s, http::ResponseWriter& w, http::Request& r,
               std::string_view queue) {
  std::optional<int> wait;
  if (const std::optional<std::string_view> header = r.Header("wait")) {
    wait = parseWait(*header);
    if (!wait) {
      w.WriteHeader(400);
      return;
    }
  }
  std::optional<int64_t> max;
  json::RecordDecoder decoder;
  decoder.BindOptionalInt64("max", &max);
  if (DecodeBody(r, decoder) != json::DecodeStatus::kOk || !max || *max < 1 ||
      *max > static_cast<int64_t>(kMaxBatchItems)) {
    w.WriteHeader(400);
    return;
  }
  ManyTaken taken;
  try {
    if (wait) {
      // Waits as a take does for the first task, then takes whatever else is free with it.
      TakeResult first = takeWaiting(s.store, queue, std::chrono::seconds(*wait), r);
      taken.error = first.error;
      if (first.task) {
        if (*max > 1) taken = s.store.ClaimMany(queue, static_cast<size_t>(*max - 1));
        taken.error = Error();  // the first is handed out whatever befell the rest
        taken.tasks.insert(taken.tasks.begin(), std::move(*first.task));
      }
    } else {
      taken = s.store.ClaimMany(queue, static_cast<size_t>(*max));
    }
  } catch (const std::bad_alloc&) {
    taken = {{}, ErrInternalError};
  }
  if (taken.error) {
    w.WriteHeader(500);
    return;
  }
  json::Writer out;
  out.BeginObject();
  out.Key("tasks");
  out.BeginArray();
  for (const Task& task : taken.tasks) {
    // The claims stand even when the answer cannot be written: the leases then run out.
    if (!WriteTask(task, out)) {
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

void Take(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  // Once the task and its answer are gone.
  if (Answer(s.store, w, r, queue) >= kLargeRequest) ReturnFreedMemory();
}

}  // namespace leaseq::api
