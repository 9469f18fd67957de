// How the handlers answer what a storage operation returned.
#pragma once

#include "http/handler.h"
#include "status/status.h"

namespace leaseq::api {

// Whether a route answers a malformed task id as the caller's mistake or, as finish always
// has, as a failure.
enum class MalformedId { kBadRequest, kFailure };

// The HTTP status of `status`: `success` when it is OK, 400 for a malformed id (500 with
// MalformedId::kFailure), 500 for every other failure.
int HttpStatusOf(const Status& status, int success = 200,
                 MalformedId malformed = MalformedId::kBadRequest);

// `h`, with memory running out anywhere in it answered 500 (a reason it explained first
// still explains it, inside WithReasons): every route is registered so, and no handler
// catches std::bad_alloc itself.
http::Handler AnsweringOutOfMemory(http::Handler h);

}  // namespace leaseq::api
