#include "app/api/metered.h"

#include <chrono>
#include <utility>

#include "app/utils/metrics.h"

namespace leaseq::api {
namespace {

// The route a request reached, set by its Metered handler on the connection's thread.
thread_local metrics::RouteStats* current = nullptr;

// Passes everything on and remembers the status the client gets.
class StatusWriter final : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& inner) : inner_(inner) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    inner_.SetHeader(name, value);
  }
  void WriteHeader(int status) override {
    if (status_ == 0 && status >= 200 && status <= 999) status_ = status;
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return inner_.Write(data);
  }
  int Status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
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
    const auto start = std::chrono::steady_clock::now();
    StatusWriter sw(w);
    current = other;
    h(sw, r);
    current->Record(sw.Status(), std::chrono::steady_clock::now() - start);
  };
}

void ServerMetrics::ConnectionOpened() noexcept { metrics::OpenConnections().Add(); }

void ServerMetrics::ConnectionClosed() noexcept { metrics::OpenConnections().Sub(); }

void ServerMetrics::Refused(int status) noexcept { metrics::Refused(status).Add(); }

}  // namespace leaseq::api
