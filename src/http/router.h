#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace leaseq::http {

// Routes by exact path. A request path is split at "/" and each segment is percent-decoded
// before it is compared, with regard to case, to the segments of the registered paths; the
// query and the host play no part, nor does the method. An encoded slash ("%2F") therefore
// stays inside its segment and never matches a separator. A path that is not in clean form
// (an empty segment other than a trailing slash, a "." or ".." segment, also when written
// with escapes) is first answered with 301 to its cleaned form, the query kept; so is an
// empty path (an absolute-form target without one), to "/", but for CONNECT, whose
// authority-form target no route serves (404). A target that is not an absolute path or
// holds a malformed escape gets 400 (the server already refuses such requests before
// routing).
class Router {
 public:
  // `path` is written unencoded, e.g. "/api/v1/take". A later registration of the same path
  // replaces the earlier one.
  void Handle(std::string path, Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  std::map<std::vector<std::string>, Handler> routes_;
  // The same routes by their segments joined with "/": the key of a request path that has
  // no escapes and is already clean, the common case, found without splitting it.
  std::map<std::string, const Handler*, std::less<>> plain_;
};

}  // namespace leaseq::http
