/*
 * Formats requests as ready-to-send bytes and reads back one response at a time over a Conn.
 * RoundTrip connects on demand, writes, and lets ReadResponse parse the status line, headers and
 * body; it closes the connection after a failure or when the response calls for it, so the next
 * call dials afresh. Callers that use EnsureConnected and ReadResponse directly must do that
 * closing themselves. The header set by SetBearerToken is shared by the whole process and read
 * without a lock.
 */
#include "http_client.h"

#include <strings.h>
#include <charconv>

namespace leaseq::bench {

namespace {

bool HeaderIs(std::string_view line, std::string_view name, std::string_view* value) {
  // Requiring the colon right after the name stops "Content-Length-X: 1" from matching, and
  // guarantees enough bytes for the comparison below.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  if (strncasecmp(line.data(), name.data(), name.size()) != 0) return false;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  *value = v;
  return true;
}

bool ContainsToken(std::string_view value, std::string_view token) {
  for (size_t i = 0; i + token.size() <= value.size(); ++i) {
    if (strncasecmp(value.data() + i, token.data(), token.size()) == 0) return true;
  }
  return false;
}

bool ParseSize(std::string_view text, int base, size_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  // from_chars stops at the first character that is not a digit of the base, so the chunk line
  // "1a;ext=1" gives 26 and the extension is ignored.
  return ec == std::errc() && end != text.data();
}

std::string& bearer() {
  static std::string header;
  return header;
}

}  // namespace

void SetBearerToken(std::string token) {
  bearer() = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
}

std::string FormatRequest(std::string_view method, std::string_view path, std::string_view queue,
                          std::string_view body) {
  std::string r;
  r.reserve(96 + bearer().size() + path.size() + queue.size() + body.size());
  r.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: bench\r\n");
  r.append(bearer());
  if (!queue.empty()) r.append("queue: ").append(queue).append("\r\n");
  r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  r.append(body);
  return r;
}

bool HttpClient::EnsureConnected(std::string* err) {
  return conn_.IsOpen() || conn_.Dial(host_, port_, timeout_, err);
}

bool HttpClient::RoundTrip(std::string_view request, HttpResponse* out, std::string* err) {
  if (!EnsureConnected(err)) return false;
  if (!conn_.WriteAll(request, err)) {
    conn_.Close();
    return false;
  }
  // An answer to HEAD may announce a Content-Length but carries no body, so ReadResponse must not
  // wait for one.
  bool head = request.starts_with("HEAD ");
  if (!ReadResponse(head, out, err)) {
    conn_.Close();
    return false;
  }
  if (out->close) conn_.Close();
  return true;
}

bool HttpClient::ReadResponse(bool head, HttpResponse* out, std::string* err) {
  std::string line;
  for (;;) {  // skip interim 1xx responses
    if (!conn_.ReadLine(&line, err)) return false;
    // Twelve bytes reach to the end of the code in "HTTP/1.1 200": the minor version is at index
    // 7, the digits at 9 to 11.
    if (line.size() < 12 || !line.starts_with("HTTP/1.")) {
      *err = "bad status line: " + line.substr(0, 80);
      return false;
    }
    out->status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // HTTP/1.0 closes by default and 1.1 stays open; a Connection header below can override
    // either.
    out->close = line[7] == '0';
    out->body.clear();
    size_t length = 0;
    bool has_length = false, chunked = false;
    for (;;) {
      if (!conn_.ReadLine(&line, err)) return false;
      if (line.empty()) break;
      std::string_view v;
      if (HeaderIs(line, "Content-Length", &v)) {
        if (!ParseSize(v, 10, &length)) {
          *err = "bad Content-Length";
          return false;
        }
        has_length = true;
      } else if (HeaderIs(line, "Transfer-Encoding", &v)) {
        chunked = ContainsToken(v, "chunked");
      } else if (HeaderIs(line, "Connection", &v)) {
        if (ContainsToken(v, "close")) out->close = true;
        if (ContainsToken(v, "keep-alive")) out->close = false;
      }
    }
    if (out->status >= 100 && out->status < 200) continue;
    if (head || out->status == 204 || out->status == 304) return true;
    if (chunked) {
      for (;;) {
        if (!conn_.ReadLine(&line, err)) return false;
        size_t n = 0;
        if (!ParseSize(line, 16, &n)) {
          *err = "bad chunk size";
          return false;
        }
        if (n == 0) {
          do {  // trailers end with an empty line
            if (!conn_.ReadLine(&line, err)) return false;
          } while (!line.empty());
          return true;
        }
        if (!conn_.ReadExact(n, &out->body, err)) return false;
        // Consumes the line end after the chunk's data; left in place, it would be read as the
        // next size and rejected.
        if (!conn_.ReadLine(&line, err)) return false;
      }
    }
    if (has_length) return conn_.ReadExact(length, &out->body, err);
    // With neither header the body ends only when the peer closes, so the connection cannot be
    // reused.
    out->close = true;
    return conn_.ReadToEnd(&out->body, err);
  }
}

}  // namespace leaseq::bench
