// A blocking TCP connection with a read buffer: the transport under the HTTP and
// the beanstalkd clients. One connection belongs to one thread. After UseTls, every
// connection made speaks TLS (OpenSSL) over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct ssl_st;

namespace leaseq::bench {

class Conn {
 public:
  // Every later Dial does a TLS handshake, verifying the server against the PEM CAs in
  // `ca_file` and the address dialled. Once, before any thread dials; false with *err.
  static bool UseTls(const std::string& ca_file, std::string* err);

  Conn() = default;
  ~Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to host:port (numeric IPv4 or IPv6 address) with TCP_NODELAY set.
  // Every later send or receive fails after timeout_seconds without progress, a
  // guard against a hung server rather than a measurement limit.
  // On failure the connection stays closed and *err says why.
  bool Dial(const std::string& host, uint16_t port, int timeout_seconds, std::string* err);
  bool IsOpen() const { return fd_ >= 0; }
  // For poll(2) over many connections; -1 when closed.
  int fd() const { return fd_; }
  // Whether bytes already read from the socket wait in the buffer.
  bool Buffered() const;
  void Close();

  bool WriteAll(std::string_view data, std::string* err);
  // Reads one line ending in CRLF; *line receives it without the CRLF.
  bool ReadLine(std::string* line, std::string* err);
  // Appends exactly n bytes to *out.
  bool ReadExact(size_t n, std::string* out, std::string* err);
  // Appends everything up to the peer's close to *out.
  bool ReadToEnd(std::string* out, std::string* err);

 private:
  bool Fill(std::string* err);  // false on error or end of stream
  bool Handshake(const std::string& host, std::string* err);

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace leaseq::bench
