// A minimal HTTP/1.1 keep-alive client: one request at a time on one connection.
// It reads Content-Length, chunked and read-to-close bodies, which is all the
// servers under test send.
#pragma once

#include <string>
#include <string_view>

#include "conn.h"

namespace leaseq::bench {

struct HttpResponse {
  int status = 0;
  std::string body;
  bool close = false;  // the server will close the connection after this response
};

// Sends "Authorization: Bearer `token`" with every request formatted from then on; set it
// before the workers start.
void SetBearerToken(std::string token);

// The bytes of one request. A non-empty `queue` is sent as the header "queue".
std::string FormatRequest(std::string_view method, std::string_view path, std::string_view queue,
                          std::string_view body);

class HttpClient {
 public:
  HttpClient(std::string host, uint16_t port, int timeout_seconds = 60)
      : host_(std::move(host)), port_(port), timeout_(timeout_seconds) {}

  // Sends the request (connecting first when needed) and reads the response.
  // A connection the server announced it would close is reopened for the next call.
  bool RoundTrip(std::string_view request, HttpResponse* out, std::string* err);

  // For callers that write the request themselves (a body streamed in pieces).
  bool EnsureConnected(std::string* err);
  Conn& conn() { return conn_; }
  const Conn& conn() const { return conn_; }
  bool ReadResponse(bool head, HttpResponse* out, std::string* err);

 private:
  std::string host_;
  uint16_t port_;
  int timeout_;
  Conn conn_;
};

}  // namespace leaseq::bench
