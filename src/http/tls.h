// TLS for the server over its non-blocking sockets (OpenSSL): the context made from PEM
// files, swapped whole on reload, and one connection's state.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace leaseq::http {

struct TlsFiles {
  std::string cert;       // the certificate chain, leaf first (PEM)
  std::string key;        // its private key (PEM, not encrypted)
  std::string client_ca;  // CAs that client certificates must chain to; empty: none asked
};

// What went wrong with one of the files: which one, and why (one line, no newline).
struct TlsError {
  enum class File { kCert, kKey, kClientCa } file;
  std::string reason;
};

class TlsConnection;

// TLS 1.2 and 1.3 only; no compression, no renegotiation, no session tickets. With a client
// CA, every client must present a certificate that chains to it. Thread-safe.
class TlsContext {
 public:
  // Null when a file cannot be read or used, or the key is not the certificate's: `error`
  // says which and why.
  static std::shared_ptr<TlsContext> Load(const TlsFiles& files, TlsError& error);
  // Reads the same files again; connections accepted afterwards use what they hold. On
  // failure the current ones stay and `error` says why.
  bool Reload(TlsError& error);
  // The state of a connection just accepted on `fd` (non-blocking); null when out of memory.
  std::unique_ptr<TlsConnection> Accept(int fd) const;

  explicit TlsContext(TlsFiles files) : files_(std::move(files)) {}

 private:
  const TlsFiles files_;
  mutable std::mutex mu_;
  std::shared_ptr<ssl_ctx_st> ctx_;
};

// One connection. Its calls never wait; each returns a count of bytes, or one of these.
// Callable from any thread, one call at a time (they lock).
class TlsConnection {
 public:
  static constexpr long kWantRead = -1;   // again once the socket is readable
  static constexpr long kFailed = -2;     // the connection is of no further use
  static constexpr long kWantWrite = -3;  // again once the socket is writable

  explicit TlsConnection(ssl_st* ssl) : ssl_(ssl) {}
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // 1 once the handshake is complete.
  long Handshake();
  // Bytes of the decrypted stream, 0 at its end (the client's close_notify or a close).
  long Read(char* buf, size_t cap);
  // Bytes taken of `data`. After a kWant*, the next Write must start with the same bytes.
  long Write(const char* data, size_t size);
  // Sends close_notify when the connection is sound, without waiting for the client's.
  void Shutdown();

 private:
  long Result(int ret);

  std::mutex mu_;
  ssl_st* const ssl_;
  bool broken_ = false;
};

}  // namespace leaseq::http
