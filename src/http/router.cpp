#include "http/router.h"

#include "http/path.h"

namespace leaseq::http {
namespace {

void NotFound(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void Redirect(ResponseWriter& w, const Request& r, std::string location) {
  const std::string_view target = r.Target();
  // A bare "?" at the end is dropped, while "/a//b?x=1" redirects to "/a/b?x=1".
  if (const size_t q = target.find('?'); q != std::string_view::npos && q + 1 < target.size()) {
    location += target.substr(q);
  }
  w.SetHeader("Location", location);
  const bool get = r.Method() == "GET";
  // HEAD gets the type of the GET's body but, writing none, no Content-Length.
  if (get || r.Method() == "HEAD") w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  // The location holds text sent by the client, query included, so it is escaped before it goes
  // into the attribute.
  if (get) w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

// True for an absolute path without escapes that CleanPath leaves as it is: no empty
// segment but a trailing one, no "." or ".." segment.
bool PlainAndClean(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('%') != std::string_view::npos) return false;
  for (size_t start = 1;;) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash - start);
    if (seg == "." || seg == "..") return false;
    // Tested before the empty check, so that "/a/" passes with its empty last segment while
    // "/a//b" fails.
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;
    start = slash + 1;
  }
}

}  // namespace

void Router::Handle(std::string path, Handler handler) {
  std::vector<std::string> segments;
  std::string joined;
  for (std::string_view s : Split(path)) {
    segments.emplace_back(s);
    joined += '/';
    joined += s;
  }
  // Map nodes do not move and a repeated path is assigned in place, so pointers stored in plain_
  // stay valid.
  const auto it = routes_.insert_or_assign(std::move(segments), std::move(handler)).first;
  plain_[std::move(joined)] = &it->second;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string_view path = r.Path();
  if (path.empty()) {
    // CONNECT names an authority, which no route serves; any other target without a path
    // means the root.
    if (r.Method() == "CONNECT") {
      NotFound(w);
    } else {
      Redirect(w, r, "/");
    }
    return;
  }
  if (PlainAndClean(path)) {
    const auto it = plain_.find(path);
    if (it == plain_.end()) {
      NotFound(w);
      return;
    }
    (*it->second)(w, r);
    return;
  }
  const std::optional<std::vector<std::string>> segments = DecodeSegments(path);
  if (!segments) {
    w.WriteHeader(400);
    return;
  }
  if (std::string clean = CleanPath(path); clean != path) {
    Redirect(w, r, std::move(clean));
    return;
  }
  const auto it = routes_.find(*segments);
  if (it == routes_.end()) {
    NotFound(w);
    return;
  }
  it->second(w, r);
}

}  // namespace leaseq::http
