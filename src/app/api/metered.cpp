#include "app/api/metered.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "app/utils/metrics.h"

namespace leaseq::api {
namespace {

// The route a request reached, set by its Metered handler on the handler's thread.
thread_local metrics::RouteStats* current = nullptr;

// What is known of one request for its count: where it went, when it came, its status.
struct Meter {
  metrics::RouteStats* route = nullptr;
  std::chrono::steady_clock::time_point start;
  int status = 0;

  void Record() const {
    route->Record(status == 0 ? 200 : status, std::chrono::steady_clock::now() - start);
  }
};

// Passes everything on and remembers the status the client gets.
class StatusWriter final : public http::ResponseWriter {
 public:
  StatusWriter(http::ResponseWriter& inner, Meter& meter) : inner_(inner), meter_(meter) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    inner_.SetHeader(name, value);
  }
  void WriteHeader(int status) override {
    if (meter_.status == 0 && status >= 200 && status <= 999) meter_.status = status;
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    if (meter_.status == 0) meter_.status = 200;
    return inner_.Write(data);
  }

 private:
  http::ResponseWriter& inner_;
  Meter& meter_;
};

// An answer left for later is counted once its last step is done.
class MeteredDeferred final : public http::Deferred {
 public:
  MeteredDeferred(std::shared_ptr<http::Deferred> inner, std::shared_ptr<Meter> meter)
      : inner_(std::move(inner)), meter_(std::move(meter)) {}

  void Resume(http::Step step) override {
    inner_->Resume(
        [step = std::move(step), meter = meter_](http::ResponseWriter& w, http::Request& r) {
          StatusWriter sw(w, *meter);
          const bool done = step(sw, r);
          if (done) meter->Record();
          return done;
        });
  }
  void OnClientGone(std::function<void()> gone) override { inner_->OnClientGone(std::move(gone)); }

 private:
  std::shared_ptr<http::Deferred> inner_;
  std::shared_ptr<Meter> meter_;
};

// Passes everything on; tells whether the handler deferred its answer.
class MeteredRequest final : public http::Request {
 public:
  MeteredRequest(http::Request& inner, std::shared_ptr<Meter> meter)
      : inner_(inner), meter_(std::move(meter)) {}

  std::string_view Method() const override { return inner_.Method(); }
  std::string_view Target() const override { return inner_.Target(); }
  std::string_view Path() const override { return inner_.Path(); }
  std::optional<std::string_view> Header(std::string_view name) const override {
    return inner_.Header(name);
  }
  http::BodyChunk ReadBody(char* buf, size_t cap) override { return inner_.ReadBody(buf, cap); }
  bool ClientClosed() const override { return inner_.ClientClosed(); }
  bool BodyTooLarge() const override { return inner_.BodyTooLarge(); }
  std::shared_ptr<http::Deferred> Defer() override {
    std::shared_ptr<http::Deferred> d = inner_.Defer();
    if (!d) return d;
    deferred_ = true;
    return std::make_shared<MeteredDeferred>(std::move(d), meter_);
  }

  bool Deferred() const { return deferred_; }

 private:
  http::Request& inner_;
  std::shared_ptr<Meter> meter_;
  bool deferred_ = false;
};

}  // namespace

http::Handler Metered(std::string_view route, http::Handler h) {
  metrics::RouteStats* stats = &metrics::Route(route);
  return [h = std::move(h), stats](http::ResponseWriter& w, http::Request& r) {
    current = stats;
    h(w, r);
  };
}

http::Handler MeteredRoot(http::Handler h) {
  metrics::RouteStats* other = &metrics::Route("other");
  return [h = std::move(h), other](http::ResponseWriter& w, http::Request& r) {
    auto meter = std::make_shared<Meter>();
    meter->start = std::chrono::steady_clock::now();
    StatusWriter sw(w, *meter);
    MeteredRequest mr(r, meter);
    current = other;
    h(sw, mr);
    // The server answers so in the handler's place.
    if (r.BodyTooLarge()) meter->status = 413;
    // Before any step can run: those start only once this handler has returned.
    meter->route = current;
    if (!mr.Deferred()) meter->Record();
  };
}

void ServerMetrics::ConnectionOpened() noexcept { metrics::OpenConnections().Add(); }

void ServerMetrics::ConnectionClosed() noexcept { metrics::OpenConnections().Sub(); }

void ServerMetrics::Refused(int status) noexcept { metrics::Refused(status).Add(); }

}  // namespace leaseq::api
