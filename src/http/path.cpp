/*
 * Cuts URL paths into segments, decodes and checks their percent escapes, brings them into clean
 * form, and escapes text for HTML. Decoding runs on segments that Split has already cut, so an
 * escaped slash can't create a new one. CleanPath compares decoded segments but emits the raw
 * ones.
 */
#include "http/path.h"

namespace leaseq::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside `s`: for "%4", i + 2 is 2 and equals the size, so it is rejected
    // before s[i + 2] is read.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the digits; decoded output is not scanned again, so "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

}  // namespace

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    // Without a further slash, substr takes the whole rest, so even "/" yields one empty segment.
    // CleanPath relies on this when it calls parts.back().
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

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

std::string CleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return "/";
  std::vector<std::string_view> kept;
  const std::vector<std::string_view> parts = Split(path);
  for (std::string_view raw : parts) {
    // A malformed escape is compared and kept as written.
    const std::string seg = Unescape(raw).value_or(std::string(raw));
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(raw);
  }
  // "/a/%2e%2e/b%20c" leaves only "b%20c" and gives "/b%20c"; "/a/.." leaves nothing and becomes
  // "/".
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  // A trailing slash names a different resource; keep it.
  if (parts.back().empty() || out.empty()) out += '/';
  return out;
}

// Works character by character, so the "&" of an added reference is not escaped again.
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
