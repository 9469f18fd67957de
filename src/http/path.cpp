/*
 * Checks request targets, cuts the path out of them, and splits, decodes and cleans paths.
 * TargetPath takes a raw target, tells its forms apart and has the authority and the escapes
 * checked, but decodes nothing. DecodeSegments and CleanPath decode only after Split, so that an
 * escaped slash never becomes a separator. Split and TargetPath return views into their argument,
 * whose text must outlive them.
 */
#include "http/path.h"

#include <cstring>

namespace leaseq::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%4a" as 4 * 16 + 10 = 74, "J"; a "+" stays a plus, and a decoded NUL is kept.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `c` is in `set` (never for NUL).
bool OneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// A host as written in an authority: letters, digits, "-._~", sub-delimiters, the ":[]" of
// ports and IP literals (and the <>" that are let through there), any byte from 0x80 on;
// escapes only for such bytes, or "%25" (the percent of an IPv6 zone).
bool ValidHostPart(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      // A first digit below 8 means an ASCII byte, so "%41" is refused while "%c3" passes.
      if (i + 2 >= host.size() || HexValue(host[i + 1]) < 0 || HexValue(host[i + 2]) < 0 ||
          (HexValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25")) {
        return false;
      }
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80 && !IsAlpha(c) && !IsDigit(c) &&
               !OneOf(c, "-._~!$&'()*+,;=:[]<>\"")) {
      return false;
    }
  }
  return true;
}

// "[userinfo@]host[:port]", the port digits only (or nothing after the colon).
bool ValidAuthority(std::string_view authority) {
  std::string_view host = authority;
  // The last "@" divides, so "a@b@h" has the user part "a@b" and the host "h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    for (size_t i = 0; i < user.size(); ++i) {
      const char c = user[i];
      if (c == '%' &&
          (i + 2 >= user.size() || HexValue(user[i + 1]) < 0 || HexValue(user[i + 2]) < 0)) {
        return false;
      }
      if (!IsAlpha(c) && !IsDigit(c) && !OneOf(c, "-._:~!$&'()*+,;=%@")) return false;
    }
    host = authority.substr(at + 1);
  }
  size_t port = std::string_view::npos;
  if (!host.empty() && host.front() == '[') {
    // The colons inside an IP literal separate no port, so the port is looked for right after the
    // bracket: at index 5 in "[::1]:80".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    port = close + 1;
  } else {
    port = host.rfind(':');
  }
  if (port != std::string_view::npos && port < host.size()) {
    if (host[port] != ':') return false;
    for (char c : host.substr(port + 1)) {
      if (!IsDigit(c)) return false;
    }
  }
  return ValidHostPart(host);
}

// The path after an authority ("h:1/p" gives "/p", "h" gives "").
std::optional<std::string_view> AfterAuthority(std::string_view s) {
  const size_t slash = s.find('/');
  if (!ValidAuthority(s.substr(0, slash))) return std::nullopt;
  // Empty, but still pointing into the target: HeadParser::RequestLine subtracts data pointers to
  // get the path's offset, which a default view would break.
  if (slash == std::string_view::npos) return s.substr(s.size());
  const std::string_view path = s.substr(slash);
  if (!WellFormedPath(path)) return std::nullopt;
  return path;
}

}  // namespace

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  // Undefined on an empty view, so callers check for the leading slash first. "/" still gives one
  // part, an empty one, which CleanPath relies on for parts.back().
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Splitting comes before decoding: "/a%2Fb" is the one segment "a/b", not two.
std::optional<std::vector<std::string>> DecodeSegments(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string> segments;
  for (std::string_view raw : Split(path)) {
    std::optional<std::string> seg = Unescape(raw);
    if (!seg) return std::nullopt;
    segments.push_back(std::move(*seg));
  }
  return segments;
}

bool WellFormedPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // "/" is no hex digit, so an escape cut short by the end of its segment fails here too.
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 3)) {
    if (i + 2 >= path.size() || HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0) {
      return false;
    }
  }
  return true;
}

std::optional<std::string_view> TargetPath(std::string_view method, std::string_view target) {
  if (target.empty()) return std::nullopt;
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (target == "*") return target;
  // Taken before the scheme scan, which would read "h:443" as the scheme "h" with an opaque rest
  // and leave the port unchecked.
  if (method == "CONNECT" && target.front() != '/') {
    return AfterAuthority(target.substr(0, target.find('?')));
  }
  // A scheme is a letter followed by letters, digits, "+", "-" or ".", up to a colon.
  size_t i = 0;
  bool scheme = false;
  for (; i < target.size(); ++i) {
    const char c = target[i];
    if (IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      scheme = true;
    }
    break;
  }
  std::string_view rest = scheme ? target.substr(i + 1) : target;
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest.front() != '/') {
    if (scheme) return rest.substr(rest.size());  // opaque, as "urn:x": no path
    return std::nullopt;
  }
  // Only after a scheme do two slashes open an authority; a bare "//h/p" is a path and is returned
  // whole.
  if (scheme && rest.starts_with("//")) return AfterAuthority(rest.substr(2));
  if (!WellFormedPath(rest)) return std::nullopt;
  return rest;
}

std::string CleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return "/";
  std::vector<std::string_view> kept;
  // As an example, "/a/./b/../c/" keeps "a" and "c", and its empty last part restores the slash:
  // "/a/c/".
  const std::vector<std::string_view> parts = Split(path);
  for (std::string_view raw : parts) {
    // Judged decoded, so "%2e%2e" climbs like ".."; a segment with a malformed escape is judged as
    // written.
    const std::string seg = Unescape(raw).value_or(std::string(raw));
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(raw);
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  // A trailing slash names a different resource; keep it.
  if (parts.back().empty() || out.empty()) out += '/';
  return out;
}

// One pass over the input, so the "&" of a reference just written is not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace leaseq::http
