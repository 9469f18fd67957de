/*
 * Moves bytes over a blocking socket. Dial opens it, WriteAll sends, and the three read methods
 * take bytes out of buf_, calling Fill for more when it runs short. The bytes from pos_ to the end
 * of buf_ are received but not yet handed out, so whatever follows a line stays there for the next
 * read, whichever method does it. The reads rely on pos_ not passing buf_.size(), since the
 * subtraction would wrap. Read and write failures do not close the socket; that is left to the
 * caller.
 */
#include "conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace leaseq::bench {

namespace {
constexpr size_t kReadChunk = 64 * 1024;
constexpr const char* kClosed = "connection closed by peer";

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

Conn::~Conn() { Close(); }

Conn::Conn(Conn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)), pos_(other.pos_) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    pos_ = other.pos_;
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting fd_ makes a second Close harmless, and dropping the buffer keeps leftover bytes of
  // one connection from being read as answers on the next.
  fd_ = -1;
  buf_.clear();
  pos_ = 0;
}

bool Conn::Dial(const std::string& host, uint16_t port, int timeout_seconds, std::string* err) {
  Close();
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(*v4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(*v6);
  } else {
    *err = "not a numeric address: " + host;
    return false;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = ErrnoText("socket");
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Set before connect because on Linux the send timeout also bounds the connect.
  timeval tv{};
  tv.tv_sec = timeout_seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *err = ErrnoText("connect");
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool Conn::WriteAll(std::string_view data, std::string* err) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that
    // would end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = ErrnoText("send");
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Conn::Fill(std::string* err) {
  // Drop consumed bytes once they are all read or pile up, so long sessions stay small.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > kReadChunk * 16)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Received on the stack so that thousands of idle connections keep no large buffers.
  char chunk[kReadChunk];
  ssize_t n;
  do {
    n = ::recv(fd_, chunk, sizeof(chunk), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    *err = n == 0 ? std::string(kClosed) : ErrnoText("recv");
    return false;
  }
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool Conn::ReadLine(std::string* line, std::string* err) {
  size_t scanned = 0;  // bytes after pos_ already known to hold no newline
  for (;;) {
    size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      size_t end = (nl > pos_ && buf_[nl - 1] == '\r') ? nl - 1 : nl;
      line->assign(buf_, pos_, end - pos_);
      pos_ = nl + 1;
      return true;
    }
    // Counted from pos_ rather than from the start, because Fill may erase consumed bytes and set
    // pos_ to 0.
    scanned = buf_.size() - pos_;
    if (!Fill(err)) return false;
  }
}

bool Conn::ReadExact(size_t n, std::string* out, std::string* err) {
  while (buf_.size() - pos_ < n) {
    if (!Fill(err)) return false;
  }
  out->append(buf_, pos_, n);
  pos_ += n;
  return true;
}

bool Conn::ReadToEnd(std::string* out, std::string* err) {
  for (;;) {
    out->append(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
    // An orderly close is told from an error by its text, so *err is filled even when this returns
    // true.
    if (!Fill(err)) return *err == kClosed;
  }
}

}  // namespace leaseq::bench
