/*
 * Turns the raw bytes of a request into a checked head, decides from it how the body is delimited,
 * and decodes that body. HeadParser::Parse is called with the growing input until it stops
 * answering kIncomplete; ReadFraming then reads the finished head, and its result goes to
 * BodyParser::Start before any body bytes. Between calls HeadParser remembers offsets, not
 * pointers, so the input may move in memory; the method, target and finished fields are copies.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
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

// A table of the bytes that are letters, digits or in `others`.
struct CharSet {
  explicit constexpr CharSet(std::string_view others) {
    for (int c = '0'; c <= '9'; ++c) in[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) in[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) in[c] = true;
    for (char c : others) in[static_cast<unsigned char>(c)] = true;
  }
  bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
  bool in[256] = {};
};

constexpr CharSet kTokenChar("!#$%&'*+-.^_`|~");
constexpr CharSet kHostChar("!$%&'()*+,-.:;=[]_~");

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kTokenChar(c)) return false;
  }
  return true;
}

// Visible characters, space, tab and anything from 0x80 on.
bool IsFieldValue(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Parse strips one CR before the LF, so a CR anywhere else in a value gets here and is
    // refused.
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
    if (!kHostChar(c)) return false;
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

// Reads on from pos_, a line at a time; a field is stored only when the next line shows that it is
// not continued. Not to be called again after kComplete: it would take the bytes behind the head
// for more fields.
HeadParser::Status HeadParser::Parse(std::string_view data, bool at_end) {
  if (!started_) {
    // Counted anew on each call, as nothing is consumed until started_ is set. Of five LFs four
    // are dropped, and the fifth makes an empty, hence bad, request line.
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
      // Input that ended before any request, blank bytes aside, is no error; a head cut short is.
      return pos_ == data.size() && !line_seen_ ? Status::kIncomplete : Status::kBad;
    }
    // Skipped blank bytes count too. With a limit of 10 the last newline may be at index 9, which
    // makes a head of 10 bytes.
    if (eol >= limit_) return Status::kTooLarge;
    std::string_view line = data.substr(pos_, eol - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = eol + 1;
    if (!line_seen_) {
      if (!RequestLine(line)) return Status::kBad;
      line_seen_ = true;
    } else if (line.empty()) {
      return !field_ || EndField(data) ? Status::kComplete : Status::kBad;
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!field_) return Status::kBad;  // the first field cannot continue anything
      // A field is copied here only once it is continued: "X: a" followed by "  b" becomes "X: a
      // b".
      if (folded_.empty()) folded_.assign(data.substr(field_at_, field_size_));
      folded_ += ' ';
      folded_ += TrimOws(line);
    } else {
      if (field_ && !EndField(data)) return Status::kBad;
      // The name cannot be folded onto a later line.
      if (line.find(':') == std::string_view::npos) return Status::kBad;
      const std::string_view field = TrimOws(line);
      field_ = true;
      field_at_ = static_cast<size_t>(field.data() - data.data());
      field_size_ = field.size();
      folded_.clear();
    }
  }
}

// Cuts at the first two spaces; a third ends up in the version and fails there, so "GET /a b
// HTTP/1.1" is bad.
bool HeadParser::RequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!IsToken(method) || !ParseVersion(line.substr(sp2 + 1), major_, minor_)) return false;
  const std::optional<std::string_view> path = TargetPath(method, target);
  if (!path) return false;
  method_.assign(method);
  target_.assign(target);
  path_at_ = static_cast<size_t>(path->data() - target.data());
  path_size_ = path->size();
  return true;
}

bool HeadParser::EndField(std::string_view data) {
  const std::string_view field =
      folded_.empty() ? data.substr(field_at_, field_size_) : std::string_view(folded_);
  // Parse has made sure of a colon in the first line. Only the first one divides: "Host: h:80"
  // keeps "h:80".
  const size_t colon = field.find(':');
  const std::string_view name = field.substr(0, colon);
  const std::string_view value = field.substr(colon + 1);
  // The name is not trimmed, so "Host :" fails as a token.
  if (!IsToken(name) || !IsFieldValue(value)) return false;
  if (fields_.empty()) fields_.reserve(8);
  fields_.emplace_back(std::string(name), std::string(TrimOws(value)));
  return true;
}

// Callers must look at refusal first: the other members may be half set, as for the length "5x",
// where f.length is already 5.
Framing ReadFraming(const HeadParser& head) {
  Framing f;
  const bool http11 = head.Major() > 1 || (head.Major() == 1 && head.Minor() >= 1);
  if (const size_t codings = head.Count("Transfer-Encoding"); codings > 0) {
    if (!http11) {
      f.close_after = true;
    } else if (codings > 1 || !EqualsIgnoreCase(*head.Field("Transfer-Encoding"), "chunked")) {
      // The whole value must be "chunked", so "gzip, chunked" gets 501 as well.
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
    // Compared as text: "5" twice passes, "5" with "05" does not.
    if (length && *length != value) {
      f.refusal = 400;
      return f;
    }
    length = value;
  }
  if (length) {
    const char* end = length->data() + length->size();
    const auto [ptr, ec] = std::from_chars(length->data(), end, f.length);
    // from_chars stops at the first non-digit, so "5, 5" ends early and is refused. The upper
    // bound keeps the length representable as a signed 64-bit number.
    if (length->empty() || !IsDigit(length->front()) || ec != std::errc() || ptr != end ||
        f.length > static_cast<uint64_t>(INT64_MAX)) {
      f.refusal = 400;
      return f;
    }
    f.kind = Framing::Kind::kLength;
  }
  return f;
}

// Lifts Beast's own body limit, which would otherwise fail a large request.
BodyParser::BodyParser() { body_limit(boost::none); }

void BodyParser::Start(const Framing& framing) {
  if (framing.kind == Framing::Kind::kNone ||
      (framing.kind == Framing::Kind::kLength && framing.length == 0)) {
    none_ = true;
    return;
  }
  static constexpr std::string_view kChunked =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  static constexpr std::string_view kLength = "POST / HTTP/1.1\r\nContent-Length: ";
  // Enough for both heads: the one with a length takes 33 bytes, at most 20 digits and 4 bytes of
  // line ends, 57 in all.
  char head[80];
  size_t n = kChunked.size();
  if (framing.kind == Framing::Kind::kChunked) {
    kChunked.copy(head, n);
  } else {
    n = kLength.copy(head, kLength.size());
    n = static_cast<size_t>(std::to_chars(head + n, head + sizeof head - 4, framing.length).ptr -
                            head);
    n += std::string_view("\r\n\r\n").copy(head + n, 4);
  }
  error_code ec;
  put(boost::asio::buffer(head, n), ec);
}

size_t BodyParser::on_body_impl(string_view body, error_code& ec) {
  // With 4 bytes of space and 10 of body, 4 are copied, and the return value tells the parser that
  // 6 are still unread.
  const size_t n = std::min(space_, body.size());
  // After ClearSink() sink_ is null, which memcpy must not get even for no bytes.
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

// Beast has already taken off the chunk framing, so chunked data fills the sink just as plain data
// does.
size_t BodyParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace leaseq::http
