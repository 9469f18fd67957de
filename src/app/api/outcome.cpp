/*
 * Maps storage results to HTTP statuses, and wraps a handler so that std::bad_alloc thrown during
 * its call becomes a 500 while other exceptions pass through.
 */
#include "app/api/outcome.h"

#include <new>
#include <utility>

namespace leaseq::api {

int HttpStatusOf(const Status& status, int success, MalformedId malformed) {
  if (status.ok()) return success;
  if (status.IsInvalidArgument() && malformed == MalformedId::kBadRequest) return 400;
  return 500;
}

http::Handler AnsweringOutOfMemory(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    try {
      h(w, r);
    } catch (const std::bad_alloc&) {
      w.WriteHeader(500);
    }
  };
}

}  // namespace leaseq::api
