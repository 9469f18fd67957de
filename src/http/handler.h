#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace leaseq::http {

// Called once per request, on the connection's own thread; handlers of different
// connections run at the same time. Must not throw.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace leaseq::http
