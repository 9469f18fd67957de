#pragma once

#include <string_view>

namespace leaseq::http {

// How a handler answers. The server adds Date, Content-Length or chunked framing,
// Connection and, when the handler sets none, a Content-Type sniffed from the body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Sets a response header; ignored once the header has gone out, for names the server
  // owns (Date, Content-Length, Transfer-Encoding, Connection) and for names or values
  // holding CR, LF or NUL.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // The first call wins. Codes outside 200..999 are ignored.
  virtual void WriteHeader(int status) = 0;
  // Implies 200 if no status has been set. Returns false when the client is gone or the
  // status allows no body (204, 304).
  virtual bool Write(std::string_view data) = 0;
};

}  // namespace leaseq::http
