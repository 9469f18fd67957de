// Counting and timing of requests for "/metrics".
#pragma once

#include <string_view>

#include "http/handler.h"
#include "http/observer.h"

namespace leaseq::api {

// `h`, counted under `route` by status and timed. Register each route's handler so.
http::Handler Metered(std::string_view route, http::Handler h);

// The router's handler `h`, which requests reach first: a request that no Metered route
// takes (not found, redirected, refused) counts under the route "other".
http::Handler MeteredRoot(http::Handler h);

// Counts open connections and the requests the server refuses itself.
class ServerMetrics final : public http::ServerObserver {
 public:
  void ConnectionOpened() noexcept override;
  void ConnectionClosed() noexcept override;
  void Refused(int status) noexcept override;
};

}  // namespace leaseq::api
