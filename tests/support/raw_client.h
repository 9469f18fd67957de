#pragma once
// A deliberately naive HTTP/1.x client over a raw socket: it sends exactly the bytes it is
// given and parses what comes back, so tests can send what a real client library would
// clean up first. Every blocking read is bounded by a generous hang guard.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace leaseq::rawhttp {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Whether a request says "Content-Length" when its body is empty.
enum class Length { kWithBody, kAlways };

// One request in wire form: the request line, "Host: t", `headers` in order, the
// Content-Length and the body.
inline std::string Request(std::string_view method, std::string_view path, const Headers& headers,
                           std::string_view body = "", Length length = Length::kWithBody) {
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  if (!body.empty() || length == Length::kAlways) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return req + "\r\n" + std::string(body);
}

struct Response {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // First value of `name`, matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (EqualsIgnoreCase(n, name)) return v;
    }
    return std::nullopt;
  }
  static bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
};

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept { *this = std::move(other); }
  Client& operator=(Client&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(in_, other.in_);
    return *this;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to a numeric IPv4 or IPv6 address; false on failure.
  bool Connect(const std::string& ip, uint16_t port, int guard_seconds = 30) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd_ >= 0;
    if (ok) {
      timeval tv{guard_seconds, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ok = ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    }
    ::freeaddrinfo(found);
    return ok;
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one response (an interim 1xx one included). `head_request`: the response has no
  // body whatever its headers say. nullopt when the peer closed or sent garbage first.
  std::optional<Response> ReadResponse(bool head_request = false) {
    std::optional<std::string> line = ReadLine();
    if (!line) return std::nullopt;
    Response r;
    const size_t sp1 = line->find(' ');
    if (sp1 == std::string::npos) return std::nullopt;
    r.version = line->substr(0, sp1);
    r.status = std::atoi(line->c_str() + sp1 + 1);
    const size_t sp2 = line->find(' ', sp1 + 1);
    if (sp2 != std::string::npos) r.reason = line->substr(sp2 + 1);
    for (;;) {
      line = ReadLine();
      if (!line) return std::nullopt;
      if (line->empty()) break;
      const size_t colon = line->find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line->substr(0, colon), value);
    }
    if (head_request || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (auto te = r.Header("Transfer-Encoding"); te && Response::EqualsIgnoreCase(*te, "chunked")) {
      r.chunked = true;
      for (;;) {
        line = ReadLine();
        if (!line) return std::nullopt;
        const size_t size = std::strtoul(line->c_str(), nullptr, 16);
        if (size == 0) break;
        if (!ReadExactly(size, r.body)) return std::nullopt;
        std::string crlf;
        if (!ReadExactly(2, crlf) || crlf != "\r\n") return std::nullopt;
      }
      for (;;) {  // trailers
        line = ReadLine();
        if (!line) return std::nullopt;
        if (line->empty()) break;
      }
    } else if (auto len = r.Header("Content-Length")) {
      if (!ReadExactly(std::strtoull(len->c_str(), nullptr, 10), r.body)) return std::nullopt;
    } else {
      ReadToEnd(r.body);
    }
    return r;
  }

  // True when the peer has closed: nothing more arrives and the read sees the end. Blocks
  // until then (bounded by the hang guard, after which it answers false).
  bool PeerClosed() {
    if (!in_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // Reads until `needle` has arrived, leaving it unread; false on close or error first.
  bool WaitFor(std::string_view needle) {
    while (in_.find(needle) == std::string::npos) {
      if (!Fill()) return false;
    }
    return true;
  }

  // Reads raw bytes until `n` are there; false on close or error first.
  bool ReadExactly(size_t n, std::string& out) {
    while (in_.size() < n) {
      if (!Fill()) return false;
    }
    out.append(in_, 0, n);
    in_.erase(0, n);
    return true;
  }

  // Everything the peer sends until it closes.
  void ReadToEnd(std::string& out) {
    while (Fill()) {
    }
    out += in_;
    in_.clear();
  }

  int fd() const { return fd_; }

 private:
  bool Fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::optional<std::string> ReadLine() {
    for (;;) {
      const size_t eol = in_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = in_.substr(0, eol);
        in_.erase(0, eol + 2);
        return line;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  int fd_ = -1;
  std::string in_;
};

}  // namespace leaseq::rawhttp
