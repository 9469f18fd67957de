/*
 * Moves bytes over a blocking socket, through OpenSSL when a TLS context has been set and plainly
 * otherwise. Dial opens the socket and runs Handshake if needed; from then on ssl_ being null or
 * not selects the path in WriteAll and Fill. Fill is the one place that receives, appending to
 * buf_, and the readers consume from pos_ onwards, so bytes received past the end of one read stay
 * for the next. A failed read or write leaves the connection open, and closing it is up to the
 * caller.
 */
#include "conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace leaseq::bench {

namespace {
constexpr size_t kReadChunk = 64 * 1024;
constexpr const char* kClosed = "connection closed by peer";

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

SSL_CTX* tls_ctx = nullptr;  // set by UseTls

std::string TlsText(const char* what) {
  char text[256] = "unknown error";
  // ERR_get_error takes the oldest queued error; the rest are cleared below so that they do not
  // show up as the cause of a later failure on this thread.
  if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}
}  // namespace

bool Conn::UseTls(const std::string& ca_file, std::string* err) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    *err = TlsText("TLS CA file");
    SSL_CTX_free(ctx);
    return false;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // OpenSSL writes with write(2): a server that closes would end the process.
  signal(SIGPIPE, SIG_IGN);
  tls_ctx = ctx;
  return true;
}

bool Conn::Handshake(const std::string& host, std::string* err) {
  ssl_ = SSL_new(tls_ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    *err = TlsText("TLS");
    return false;
  }
  // Makes verification also match the dialled address against the certificate; the CA check alone
  // would accept a certificate issued for another server.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  if (SSL_connect(ssl_) != 1) {
    *err = TlsText("TLS handshake");
    return false;
  }
  return true;
}

bool Conn::Buffered() const {
  // Polling the socket misses bytes that OpenSSL has already taken from it and decrypted, so
  // SSL_pending counts too.
  return pos_ < buf_.size() || (ssl_ != nullptr && SSL_pending(ssl_) > 0);
}

Conn::~Conn() { Close(); }

// Leaving -1 and null behind keeps the source's destructor from closing what now belongs to this
// object.
Conn::Conn(Conn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      buf_(std::move(other.buf_)),
      pos_(other.pos_) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    ssl_ = std::exchange(other.ssl_, nullptr);
    buf_ = std::move(other.buf_);
    pos_ = other.pos_;
  }
  return *this;
}

void Conn::Close() {
  // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
  // separately.
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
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
  // Set before Handshake, which attaches fd_ to the TLS session, and so that Close releases both
  // if the handshake fails.
  fd_ = fd;
  if (tls_ctx != nullptr && !Handshake(host, err)) {
    Close();
    return false;
  }
  return true;
}

bool Conn::WriteAll(std::string_view data, std::string* err) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) {
        *err = TlsText("TLS write");
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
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
  if (ssl_ != nullptr) {
    n = SSL_read(ssl_, chunk, sizeof(chunk));
    if (n <= 0 && SSL_get_error(ssl_, static_cast<int>(n)) != SSL_ERROR_ZERO_RETURN) {
      *err = TlsText("TLS read");
      return false;
    }
    // A TLS close notification becomes 0, the value recv gives at end of stream, so both paths
    // report kClosed below.
    n = std::max<ssize_t>(n, 0);
  } else {
    do {
      n = ::recv(fd_, chunk, sizeof(chunk), 0);
    } while (n < 0 && errno == EINTR);
  }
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
      // "ab\r\n" and "ab\n" both give "ab". The nl > pos_ test keeps an empty line from looking at
      // a byte that was already consumed.
      size_t end = (nl > pos_ && buf_[nl - 1] == '\r') ? nl - 1 : nl;
      line->assign(buf_, pos_, end - pos_);
      pos_ = nl + 1;
      return true;
    }
    // Counted from pos_ because Fill may erase the consumed prefix and reset pos_, which would
    // make an absolute index stale.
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
    // Fill returns false for an orderly end as well as for an error, and only the text tells them
    // apart. On success *err therefore still holds kClosed.
    if (!Fill(err)) return *err == kClosed;
  }
}

}  // namespace leaseq::bench
