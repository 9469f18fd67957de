#include "http/request_parser.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "http/path.h"

namespace leaseq::http {
namespace {

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                               boost::beast::string_view(b.data(), b.size()));
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
  return u < 0x80 && c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Visible characters, space, tab and anything from 0x80 on.
bool IsFieldValue(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/d.d", one digit each.
bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !IsDigit(v[5]) || v[6] != '.' ||
      !IsDigit(v[7])) {
    return false;
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Calls `fn` with each non-empty element of a comma-separated list, trimmed.
template <class Fn>
void ForEachElement(std::string_view list, Fn fn) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (const std::string_view item = TrimOws(list.substr(0, comma)); !item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

bool HasToken(std::string_view value, std::string_view token) {
  bool found = false;
  ForEachElement(value,
                 [&](std::string_view item) { found = found || EqualsIgnoreCase(item, token); });
  return found;
}

bool ValidHost(std::string_view host) {
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!alnum && (u >= 0x80 || c == '\0' || std::strchr("!$%&'()*+,-.:;=[]_~", c) == nullptr)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string_view> HeadParser::Field(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

size_t HeadParser::Count(std::string_view name) const {
  size_t count = 0;
  for (const auto& field : fields_) count += EqualsIgnoreCase(field.first, name);
  return count;
}

HeadParser::Status HeadParser::Parse(std::string_view data, bool at_end) {
  if (!started_) {
    size_t blank = 0;
    while (skip_blank_ && blank < 4 && blank < data.size() &&
           (data[blank] == '\r' || data[blank] == '\n')) {
      ++blank;
    }
    // Four bytes (or the end) tell blank lines from a request.
    if (blank == data.size() && blank < 4 && skip_blank_ && !at_end) return Status::kIncomplete;
    pos_ = blank;
    started_ = true;
  }
  for (;;) {
    const size_t eol = data.find('\n', std::max(pos_, scanned_));
    if (eol == std::string_view::npos) {
      scanned_ = data.size();  // a line sent a byte at a time is searched once
      if (data.size() > limit_) return Status::kTooLarge;
      if (!at_end) return Status::kIncomplete;
      return pos_ == data.size() && !line_seen_ ? Status::kIncomplete : Status::kBad;
    }
    if (eol >= limit_) return Status::kTooLarge;
    std::string_view line = data.substr(pos_, eol - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = eol + 1;
    if (!line_seen_) {
      if (!RequestLine(line)) return Status::kBad;
      line_seen_ = true;
    } else if (line.empty()) {
      return pending_.empty() || EndField() ? Status::kComplete : Status::kBad;
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (pending_.empty()) return Status::kBad;  // the first field cannot continue anything
      pending_ += ' ';
      pending_ += TrimOws(line);
    } else {
      if (!pending_.empty() && !EndField()) return Status::kBad;
      // The name cannot be folded onto a later line.
      if (line.find(':') == std::string_view::npos) return Status::kBad;
      pending_.assign(TrimOws(line));
    }
  }
}

bool HeadParser::RequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!IsToken(method) || !ParseVersion(line.substr(sp2 + 1), major_, minor_) ||
      !TargetPath(method, target)) {
    return false;
  }
  method_.assign(method);
  target_.assign(target);
  return true;
}

bool HeadParser::EndField() {
  const std::string_view field = pending_;
  const size_t colon = field.find(':');
  const std::string_view name = field.substr(0, colon);
  const std::string_view value = field.substr(colon + 1);
  if (!IsToken(name) || !IsFieldValue(value)) return false;
  fields_.emplace_back(std::string(name), std::string(TrimOws(value)));
  pending_.clear();
  return true;
}

Framing ReadFraming(const HeadParser& head) {
  Framing f;
  const bool http11 = head.Major() > 1 || (head.Major() == 1 && head.Minor() >= 1);
  if (const size_t codings = head.Count("Transfer-Encoding"); codings > 0) {
    if (!http11) {
      f.close_after = true;
    } else if (codings > 1 || !EqualsIgnoreCase(*head.Field("Transfer-Encoding"), "chunked")) {
      f.refusal = 501;
      return f;
    } else {
      f.kind = Framing::Kind::kChunked;
    }
  }
  if (f.kind == Framing::Kind::kChunked) {
    f.close_after = head.Count("Content-Length") > 0;
    for (const auto& [name, value] : head.Fields()) {
      if (!EqualsIgnoreCase(name, "Trailer")) continue;
      ForEachElement(value, [&](std::string_view key) {
        for (std::string_view framing : {"Transfer-Encoding", "Trailer", "Content-Length"}) {
          if (EqualsIgnoreCase(key, framing)) f.refusal = 400;
        }
      });
    }
    return f;
  }
  std::optional<std::string_view> length;
  for (const auto& [name, value] : head.Fields()) {
    if (!EqualsIgnoreCase(name, "Content-Length")) continue;
    if (length && *length != value) {
      f.refusal = 400;
      return f;
    }
    length = value;
  }
  if (length) {
    const char* end = length->data() + length->size();
    const auto [ptr, ec] = std::from_chars(length->data(), end, f.length);
    if (length->empty() || !IsDigit(length->front()) || ec != std::errc() || ptr != end ||
        f.length > static_cast<uint64_t>(INT64_MAX)) {
      f.refusal = 400;
      return f;
    }
    f.kind = Framing::Kind::kLength;
  }
  return f;
}

BodyParser::BodyParser() { body_limit(boost::none); }

void BodyParser::Start(const Framing& framing) {
  char head[80];
  int n = 0;
  switch (framing.kind) {
    case Framing::Kind::kNone:
      n = std::snprintf(head, sizeof head, "POST / HTTP/1.1\r\n\r\n");
      break;
    case Framing::Kind::kLength:
      n = std::snprintf(head, sizeof head, "POST / HTTP/1.1\r\nContent-Length: %llu\r\n\r\n",
                        static_cast<unsigned long long>(framing.length));
      break;
    case Framing::Kind::kChunked:
      n = std::snprintf(head, sizeof head, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
      break;
  }
  error_code ec;
  put(boost::asio::buffer(head, static_cast<size_t>(n)), ec);
}

size_t BodyParser::on_body_impl(string_view body, error_code& ec) {
  const size_t n = std::min(space_, body.size());
  if (n > 0) {
    std::memcpy(sink_, body.data(), n);
    sink_ += n;
    space_ -= n;
    received_ += n;
  }
  // Stops the parser here; the rest stays in the read buffer for the next call.
  if (n < body.size()) ec = boost::beast::http::error::need_buffer;
  return n;
}

size_t BodyParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace leaseq::http
