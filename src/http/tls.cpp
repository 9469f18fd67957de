#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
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
#include <vector>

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

constexpr size_t kMaxFile = 1 << 20;  // far above any certificate chain or key

// A file's bytes, wiped when dropped: a key file's are the key.
struct FileBytes {
  std::string bytes;
  ~FileBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Reads the regular file `path` whole, once, so that what is checked is what is used; else
// `reason` says why not. Opened without waiting: a FIFO nobody writes is refused, not
// waited on.
bool ReadFile(const std::string& path, FileBytes& out, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) reason = "cannot be read: not a regular file";
  if (ok && st.st_size > static_cast<off_t>(kMaxFile)) {
    ok = false;
    reason = "cannot be read: larger than 1 MiB";
  }
  if (ok) {
    out.bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (ok && got < out.bytes.size()) {
      const ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        reason = std::string("cannot be read: ") + (n < 0 ? std::strerror(errno) : "it shrank");
      } else {
        got += static_cast<size_t>(n);
      }
    }
  }
  ::close(fd);
  return ok;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

BioPtr MemoryBio(const FileBytes& f) {
  return BioPtr(BIO_new_mem_buf(f.bytes.data(), static_cast<int>(f.bytes.size())), BIO_free);
}

// Every PEM certificate in `f`, in order; empty when there is none or one is malformed.
std::vector<X509Ptr> Certificates(const FileBytes& f) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemoryBio(f);
  if (!bio) return out;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) break;
    out.push_back(std::move(cert));
  }
  // The end of the input is how the loop ends; anything else is a malformed certificate.
  const unsigned long last = ERR_peek_last_error();
  if (out.empty() || (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM &&
                                     ERR_GET_REASON(last) == PEM_R_NO_START_LINE))) {
    out.clear();
  } else {
    ERR_clear_error();
  }
  return out;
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
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "leaseq socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
    }
    return m;
  }();
  return kMethod;
}

// Names HTTP/1.1 when the client offers it among its protocols (ALPN), so that a client
// that would rather speak HTTP/2 knows it may not; offered nothing it knows, the handshake
// goes on without naming one, as with a client that offers none.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  static constexpr unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11 - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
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

  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectProtocol, nullptr);

  std::string reason;
  FileBytes cert_file, key_file;
  if (!ReadFile(files.cert, cert_file, reason)) return fail(TlsError::File::kCert, reason);
  std::vector<X509Ptr> chain = Certificates(cert_file);
  if (chain.empty()) {
    return fail(TlsError::File::kCert, "no usable PEM certificate: " + OpenSslReason());
  }
  if (!ReadFile(files.key, key_file, reason)) return fail(TlsError::File::kKey, reason);
  KeyPtr key(nullptr, EVP_PKEY_free);
  if (BioPtr bio = MemoryBio(key_file)) {
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  }
  if (!key) {
    return fail(TlsError::File::kKey, "no usable unencrypted PEM private key: " + OpenSslReason());
  }
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    return fail(TlsError::File::kKey, "the key does not match the certificate");
  }
  if (SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return fail(TlsError::File::kCert, "cannot be used: " + OpenSslReason());
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) != 1) {
      return fail(TlsError::File::kCert, "cannot be used: " + OpenSslReason());
    }
  }
  if (!files.client_ca.empty()) {
    FileBytes ca_file;
    if (!ReadFile(files.client_ca, ca_file, reason)) {
      return fail(TlsError::File::kClientCa, reason);
    }
    std::vector<X509Ptr> cas = Certificates(ca_file);
    if (cas.empty()) {
      return fail(TlsError::File::kClientCa, "no usable PEM certificate: " + OpenSslReason());
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const X509Ptr& ca : cas) {
      // Named to clients as the CAs their certificate must chain to.
      if (X509_STORE_add_cert(store, ca.get()) != 1 ||
          SSL_CTX_add_client_CA(ctx.get(), ca.get()) != 1) {
        return fail(TlsError::File::kClientCa, "cannot be used: " + OpenSslReason());
      }
    }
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
