#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace leaseq::http {

namespace {

// TLS 1.2 suites with forward secrecy and an AEAD; TLS 1.3 has only such suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr unsigned char kSessionContext[] = "leaseq";

// The oldest error OpenSSL queued, which names the cause; the queue is emptied.
std::string OpenSslReason() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return text;
}

// Whether `path` is a regular file that can be read; else `reason` says why. Looked at
// without waiting: OpenSSL's own open would wait for ever on a FIFO nobody writes.
bool Readable(const std::string& path, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) reason = "cannot be read: not a regular file";
  return regular;
}

// The socket's BIO for OpenSSL, but sending with MSG_NOSIGNAL: a client gone would otherwise
// end the process with SIGPIPE.
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  for (;;) {
    const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  for (;;) {
    const ssize_t n = ::recv(fd, data, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "leaseq socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
    }
    return m;
  }();
  return method;
}

// An encrypted key would otherwise make OpenSSL ask for its passphrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

std::shared_ptr<ssl_ctx_st> MakeContext(const TlsFiles& files, TlsError& error) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  auto fail = [&](TlsError::File file, std::string reason) {
    error = {file, std::move(reason)};
    ERR_clear_error();
    return nullptr;
  };
  if (!ctx || !SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) ||
      !SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) ||
      !SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1)) {
    return fail(TlsError::File::kCert, "cannot set up TLS: " + OpenSslReason());
  }
  // No tickets: a read then never has to write. A client that closes without close_notify
  // ends the stream as a plain close would.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                     SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                     SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  // Writes go on from where the socket stopped taking bytes, from a buffer that may have
  // moved; an idle connection keeps no buffers.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_passwd_cb(ctx.get(), NoPassphrase);

  std::string reason;
  if (!Readable(files.cert, reason)) return fail(TlsError::File::kCert, reason);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()) != 1) {
    return fail(TlsError::File::kCert, "no usable PEM certificate: " + OpenSslReason());
  }
  if (!Readable(files.key, reason)) return fail(TlsError::File::kKey, reason);
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    const std::string why = OpenSslReason();
    // OpenSSL checks the pair as it takes the key.
    if (why.find("key values mismatch") != std::string::npos) {
      return fail(TlsError::File::kKey, "the key does not match the certificate");
    }
    return fail(TlsError::File::kKey, "no usable unencrypted PEM private key: " + why);
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return fail(TlsError::File::kKey, "the key does not match the certificate");
  }
  if (!files.client_ca.empty()) {
    if (!Readable(files.client_ca, reason)) return fail(TlsError::File::kClientCa, reason);
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.client_ca.c_str());
    if (names == nullptr ||
        SSL_CTX_load_verify_locations(ctx.get(), files.client_ca.c_str(), nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      return fail(TlsError::File::kClientCa, "no usable PEM certificate: " + OpenSslReason());
    }
    SSL_CTX_set_client_CA_list(ctx.get(), names);  // takes `names`
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::Load(const TlsFiles& files, TlsError& error) {
  auto tls = std::make_shared<TlsContext>(files);
  if (!tls->Reload(error)) return nullptr;
  return tls;
}

bool TlsContext::Reload(TlsError& error) {
  std::shared_ptr<SSL_CTX> ctx = MakeContext(files_, error);
  if (!ctx) return false;
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
  return true;
}

std::unique_ptr<TlsConnection> TlsContext::Accept(int fd) const {
  std::shared_ptr<SSL_CTX> ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  SSL* ssl = SSL_new(ctx.get());  // holds the context as long as it lives
  if (ssl == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  BIO* bio = SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // the connection owns it
  SSL_set_accept_state(ssl);
  try {
    return std::make_unique<TlsConnection>(ssl);
  } catch (...) {
    SSL_free(ssl);
    return nullptr;
  }
}

TlsConnection::~TlsConnection() { SSL_free(ssl_); }

long TlsConnection::Result(int ret) {
  if (ret > 0) return ret;
  const int err = SSL_get_error(ssl_, ret);
  // The queue is per thread and other code shares the thread: leave nothing in it.
  ERR_clear_error();
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      broken_ = true;
      return kFailed;
  }
}

long TlsConnection::Handshake() {
  std::lock_guard lock(mu_);
  if (broken_) return kFailed;
  ERR_clear_error();
  return Result(SSL_do_handshake(ssl_));
}

long TlsConnection::Read(char* buf, size_t cap) {
  std::lock_guard lock(mu_);
  if (broken_) return kFailed;
  ERR_clear_error();
  return Result(SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(cap, INT_MAX))));
}

long TlsConnection::Write(const char* data, size_t size) {
  std::lock_guard lock(mu_);
  if (broken_) return kFailed;
  ERR_clear_error();
  return Result(SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX))));
}

void TlsConnection::Shutdown() {
  std::lock_guard lock(mu_);
  if (broken_ || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace leaseq::http
