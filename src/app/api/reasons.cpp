/*
 * Gives a handler's empty 400 or 500 a JSON body that says why. The wrapped handler writes to a
 * ReasonWriter, which holds such a status back, while Explain leaves the code and detail in a
 * thread-local record; once the handler returns, Finish joins the two. That needs all three to run
 * on one thread. A request that does not ask, with the setting off, bypasses all of this.
 */
#include "app/api/reasons.h"

#include <atomic>
#include <string>
#include <utility>

#include "json/encode.h"

namespace leaseq::api {
namespace {

std::atomic<bool> always{false};

struct Reason {
  bool active = false;  // a WithReasons handler runs on this thread
  std::string code, detail;
};
thread_local Reason current;

// Holds a 400 or 500 back until the handler is done: with no body written by then, it goes
// out with the reason.
class ReasonWriter final : public http::ResponseWriter {
 public:
  explicit ReasonWriter(http::ResponseWriter& inner) : inner_(inner) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    inner_.SetHeader(name, value);
  }
  void WriteHeader(int status) override {
    // Only the first status can be held; once one is decided or a body has begun, later calls pass
    // straight through.
    if (decided_) return inner_.WriteHeader(status);
    decided_ = true;
    if (status == 400 || status == 500) {
      held_ = status;
      return;
    }
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    decided_ = true;
    // The held status must go out ahead of the body; Finish then finds held_ at 0 and adds
    // nothing.
    FlushHeld();
    return inner_.Write(data);
  }

  // After the handler.
  void Finish() {
    if (held_ == 0) return;
    const int status = std::exchange(held_, 0);
    std::string body;
    try {
      json::Writer out;
      out.BeginObject();
      out.Key("error");
      out.String(!current.code.empty() ? current.code
                 : status == 400       ? "bad_request"
                                       : "internal_error");
      if (!current.detail.empty()) {
        out.Key("detail");
        out.String(current.detail);
      }
      out.EndObject();
      body = out.str();
    } catch (...) {
      // Without memory for the reason, the refusal goes out as it was.
    }
    if (!body.empty()) inner_.SetHeader("Content-Type", "application/json");
    inner_.WriteHeader(status);
    if (!body.empty()) inner_.Write(body);
  }

 private:
  void FlushHeld() {
    if (held_ != 0) inner_.WriteHeader(std::exchange(held_, 0));
  }

  http::ResponseWriter& inner_;
  bool decided_ = false;
  int held_ = 0;
};

}  // namespace

void SetErrorReasons(bool on) { always.store(on, std::memory_order_relaxed); }

void Explain(std::string_view code, std::string_view detail) {
  if (!current.active) return;
  try {
    current.code.assign(code);
    current.detail.assign(detail);
  } catch (...) {
    // Half a reason is dropped whole, so the answer falls back to the default code for its status.
    current.code.clear();
    current.detail.clear();
  }
}

http::Handler WithReasons(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (!always.load(std::memory_order_relaxed) && r.Header("error-reasons") != "1") {
      h(w, r);
      return;
    }
    current.active = true;
    // The strings outlive a request on this thread, so an earlier reason must not show up in this
    // answer.
    current.code.clear();
    current.detail.clear();
    ReasonWriter rw(w);
    h(rw, r);
    rw.Finish();
    current.active = false;
  };
}

}  // namespace leaseq::api
