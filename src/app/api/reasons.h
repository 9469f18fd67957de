// Reasons for refusals, for callers that ask: a 400 or 500 that a handler answers with an
// empty body gets {"error": "<code>"(, "detail": "<text>")} instead, as
// application/json, when the request has the header "error-reasons: 1" or the setting
// LEASEQ_ERROR_REASONS=1 is on. Everything else stays as it is. A take that waits and
// fails later answers as always.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace leaseq::api {

// LEASEQ_ERROR_REASONS: at start, before serving.
void SetErrorReasons(bool always);

// The reason of the refusal the handler on this thread is about to write: a short code in
// lower snake case, and what it concerns (a member's name, say). Without one, the code is
// "bad_request" for a 400 and "internal_error" for a 500. Copied at once.
void Explain(std::string_view code, std::string_view detail = {});

// `h`, its refusals explained to those who ask.
http::Handler WithReasons(http::Handler h);

}  // namespace leaseq::api
