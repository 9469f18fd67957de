// "/api/v1/batch/put", "/api/v1/batch/finish", "/api/v1/batch/extend" and
// "/api/v1/batch/release": many requests in one, {"<name>": [<a body>, ...]}, each item
// read and answered as its own request would be, and the items sent to the database
// together. "/api/v1/batch/take" lives beside the take (take.cpp).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/lease.h"
#include "app/api/outcome.h"
#include "app/api/trace_context.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "app/waiting/take_lines.h"
#include "json/encode.h"
#include "json/items.h"

namespace leaseq::api {
namespace {

// Hands each item's text to a decoder of its own, made and bound by `bind`, and its
// verdict to `done`.
class ItemDecoder : public json::ItemSplitter::Sink {
 public:
  using Bind = std::function<void(json::RecordDecoder&)>;
  using Done = std::function<void(json::DecodeStatus)>;
  ItemDecoder(Bind bind, Done done) : bind_(std::move(bind)), done_(std::move(done)) {}

  void Item(std::string_view text) override {
    if (!decoder_) {
      decoder_ = std::make_unique<json::RecordDecoder>();
      bind_(*decoder_);
      ApplyStrictness(*decoder_, nullptr);
      complete_ = false;
    }
    if (!complete_ && !text.empty()) complete_ = decoder_->Feed(text);
  }
  void End() override {
    if (!decoder_) Item({});
    done_(decoder_->Finish());
    decoder_.reset();
  }

 private:
  Bind bind_;
  Done done_;
  std::unique_ptr<json::RecordDecoder> decoder_;
  bool complete_ = false;
};

// Reads the body of `r` as {"<name>": [...]}; false when it is not such an object, or when
// `stop` says so after an item.
bool readItems(http::Request& r, std::string_view name, json::ItemSplitter::Sink& sink,
               const std::function<bool()>& stop = {}) {
  json::ItemSplitter splitter(name, kMaxBatchItems);
  char buf[16 * 1024];
  for (;;) {
    const http::BodyChunk chunk = r.ReadBody(buf, sizeof buf);
    if (chunk.error) return false;
    if (chunk.n == 0) return splitter.Finish() == json::ItemSplitter::Status::kDone;
    switch (splitter.Feed({buf, chunk.n}, sink)) {
      case json::ItemSplitter::Status::kInvalid:
        return false;
      case json::ItemSplitter::Status::kDone:
        return true;
      case json::ItemSplitter::Status::kMore:
        break;
    }
    if (stop && stop()) return false;
  }
}

// `added` (when given) holds, for each item of status 202 that asked, what its put did.
void answerResults(http::ResponseWriter& w, const std::vector<int>& statuses,
                   const std::vector<std::optional<AddResult>>* added = nullptr) {
  json::Writer out;
  out.BeginObject();
  out.Key("results");
  out.BeginArray();
  for (size_t i = 0; i < statuses.size(); ++i) {
    out.BeginObject();
    out.Key("status");
    out.Int64(statuses[i]);
    if (added != nullptr && (*added)[i]) WriteAdded(*(*added)[i], out);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
  w.WriteHeader(200);
  w.Write(out.str());
}

struct PutItem {
  json::PutBody body;
  std::string traceparent;  // the item's own; else the request's header
  std::optional<Retry> retry;
  json::DecodeStatus status = json::DecodeStatus::kInvalid;
};

// The status a put of `item` gets before it reaches the database; 0 when it goes there.
// Reads the item's retry on the way.
int putStatus(PutItem& item) {
  switch (item.status) {
    case json::DecodeStatus::kOk:
      return PutFault(item.body, &item.retry) != nullptr ? 400 : 0;
    case json::DecodeStatus::kInvalid:
      return 400;
    case json::DecodeStatus::kPayloadTooLarge:
      return 500;
  }
  return 400;
}

void batchPut(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  std::deque<PutItem> items;  // stays where it is while later items are added
  MemoryBudget::Reservation reservation(&s.put_memory);
  // What the documents read so far hold, twice: the database client copies each one.
  size_t held = 0;
  ItemDecoder decoder(
      [&](json::RecordDecoder& d) {
        PutItem& item = items.emplace_back();
        reservation.SetBase(held);
        BindPut(d, &item.body, &reservation);
        d.BindString(kTraceparent, &item.traceparent, kMaxTraceparentBytes + 1);
      },
      [&](json::DecodeStatus status) {
        PutItem& item = items.back();
        item.status = status;
        if (status == json::DecodeStatus::kOk && item.body.payload.doc) {
          held += 2 * (item.body.payload.doc->len + queue.size());
        }
        reservation.SetBase(0);
        reservation.Reserve(held);
      });
  if (!readItems(r, "tasks", decoder, [&] { return held > kMaxBatchDocumentBytes; })) {
    w.WriteHeader(held > kMaxBatchDocumentBytes ? 413 : 400);
    return;
  }
  std::vector<int> statuses(items.size());
  std::vector<bool> wants_id(items.size());
  std::vector<InsertedTask> tasks;
  std::vector<size_t> sent;  // the item of each task
  const Instant now = std::chrono::system_clock::now();
  // An invalid value is ignored, as if it were not there.
  const std::optional<std::string_view> header = r.Header(kTraceparent);
  const std::optional<std::string_view> request_trace =
      header ? ValidTraceparent(*header) : std::nullopt;
  for (size_t i = 0; i < items.size(); ++i) {
    PutItem& item = items[i];
    statuses[i] = putStatus(item);
    if (statuses[i] != 0) continue;
    wants_id[i] = WantsId(r, item.body.key);
    InsertedTask& task =
        tasks.emplace_back(TaskOf(std::move(item.body), item.retry, queue, now, now));
    if (const std::optional<std::string_view> own = ValidTraceparent(item.traceparent)) {
      task.Traceparent = std::string(*own);
    } else if (request_trace) {
      task.Traceparent = std::string(*request_trace);
    }
    sent.push_back(i);
  }
  const std::vector<AddResult> results =
      tasks.empty() ? std::vector<AddResult>() : s.store.InsertOrFindMany(std::move(tasks));
  std::vector<std::optional<AddResult>> added(items.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    statuses[sent[k]] = k < results.size() ? HttpStatusOf(results[k].error, 202) : 500;
    const bool stored = statuses[sent[k]] == 202;
    if (stored && wants_id[sent[k]]) added[sent[k]] = results[k];
    // A delayed task is found by the waiters' own checks once its time comes.
    if (stored && results[k].created && !items[sent[k]].body.delay) NotifyTaskFree(queue);
  }
  answerResults(w, statuses, &added);
  if (reservation.held() >= kLargeRequest) {
    reservation.Release();
    ReturnFreedMemory();
  }
}

struct LeaseItem {
  LeaseToken token;
  std::optional<int64_t> seconds;  // extend: "seconds"; release: "delay_seconds"
  json::DecodeStatus status = json::DecodeStatus::kInvalid;
};

// Reads {"leases": [...]}, binding `extra` (when given) besides the token; false when the
// body is not such an object.
bool readLeases(http::Request& r, const char* extra, std::vector<LeaseItem>* items) {
  ItemDecoder decoder(
      [&](json::RecordDecoder& d) {
        LeaseItem& item = items->emplace_back();
        BindLeaseToken(d, &item.token);
        if (extra != nullptr) d.BindOptionalInt64(extra, &item.seconds);
      },
      [&](json::DecodeStatus status) { items->back().status = status; });
  return readItems(r, "leases", decoder);
}

bool validToken(const LeaseItem& item) {
  return item.status == json::DecodeStatus::kOk &&
         (!item.token.attempt || *item.token.attempt >= 0);
}

}  // namespace

void BatchPut(const Service& s, http::ResponseWriter& w, http::Request& r, std::string_view queue) {
  batchPut(s, w, r, queue);
}

void BatchFinish(const Service& s, http::ResponseWriter& w, http::Request& r,
                 const QueueScope& scope) {
  std::vector<LeaseItem> items;
  if (!readLeases(r, nullptr, &items)) {
    w.WriteHeader(400);
    return;
  }
  std::vector<int> statuses(items.size(), 400);
  std::vector<std::string_view> plain;
  std::vector<size_t> plain_at;
  std::vector<std::pair<std::string_view, int64_t>> fenced;
  std::vector<size_t> fenced_at;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!validToken(items[i])) continue;
    if (items[i].token.attempt) {
      fenced.emplace_back(items[i].token.id, *items[i].token.attempt);
      fenced_at.push_back(i);
    } else {
      plain.push_back(items[i].token.id);
      plain_at.push_back(i);
    }
  }
  // As a finish answers: a malformed id is 500 too.
  const std::vector<Status> deleted =
      plain.empty() ? std::vector<Status>() : s.store.DeleteByIds(plain, scope);
  for (size_t k = 0; k < plain_at.size(); ++k) {
    statuses[plain_at[k]] =
        k < deleted.size() ? HttpStatusOf(deleted[k], 202, MalformedId::kFailure) : 500;
  }
  const std::vector<LeaseResult> leased =
      fenced.empty() ? std::vector<LeaseResult>() : s.store.DeleteLeasedMany(fenced, scope);
  for (size_t k = 0; k < fenced_at.size(); ++k) {
    statuses[fenced_at[k]] =
        k < leased.size()
            ? HttpStatusOf(leased[k].error, leased[k].outcome == LeaseOutcome::kDone ? 202 : 409,
                           MalformedId::kFailure)
            : 500;
  }
  answerResults(w, statuses);
}

namespace {

// Extends or releases each lease, one write each: a write of many could not tell which of
// its updates matched.
void batchMove(const Service& s, http::ResponseWriter& w, http::Request& r, const QueueScope& scope,
               bool extend) {
  std::vector<LeaseItem> items;
  if (!readLeases(r, extend ? "seconds" : "delay_seconds", &items)) {
    w.WriteHeader(400);
    return;
  }
  std::vector<int> statuses(items.size(), 400);
  for (size_t i = 0; i < items.size(); ++i) {
    const LeaseItem& item = items[i];
    const bool valid =
        item.status == json::DecodeStatus::kOk &&
        (extend ? ExtendValid(item.token, item.seconds) : ReleaseValid(item.token, item.seconds));
    if (!valid) continue;
    statuses[i] = LeaseStatus(
        extend ? s.store.ExtendLease(item.token.id, *item.token.attempt, *item.seconds, scope)
               : s.store.ReleaseLease(item.token.id, *item.token.attempt, item.seconds, scope));
  }
  answerResults(w, statuses);
}

}  // namespace

void BatchExtend(const Service& s, http::ResponseWriter& w, http::Request& r,
                 const QueueScope& scope) {
  batchMove(s, w, r, scope, true);
}

void BatchRelease(const Service& s, http::ResponseWriter& w, http::Request& r,
                  const QueueScope& scope) {
  batchMove(s, w, r, scope, false);
}

}  // namespace leaseq::api
