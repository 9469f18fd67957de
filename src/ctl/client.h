// The HTTP side of leaseqctl: one request to the service, one answer, a deadline on both.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status/status.h"

namespace leaseq::ctl {

// Where the service is: http[s]://HOST[:PORT][/PREFIX], the port 1239 unless named.
struct Url {
  bool tls = false;    // https: the service's certificate is checked against HOST
  std::string host;    // without the brackets of an IPv6 address
  std::string port;    // digits
  std::string prefix;  // "" or "/something", before each endpoint's path
  std::string host_header;
};

// Sets `url`; InvalidArgument saying what is wrong for anything else.
Status ParseUrl(std::string_view text, Url* url);

// For https: the CAs to trust (the system's when empty) and a client certificate, if any.
struct TlsFiles {
  std::string ca_file;
  std::string cert_file;  // PEM chain, own certificate first
  std::string key_file;   // its private key, unencrypted PEM
};

struct Request {
  std::string path;  // "/api/v1/take"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // for the whole exchange, connecting included
};

// The service's answer, or why there was none (`status` 0, `error` set: Unavailable, or
// InvalidArgument for TLS files that cannot be used).
struct Reply {
  int status = 0;
  std::string body;
  Status error;
};

// A header value fit to send as it is: no CR, LF or NUL, which would end the header early.
bool SafeHeaderValue(std::string_view value);

Reply Call(const Url& url, const Request& request, const TlsFiles& tls = {});

}  // namespace leaseq::ctl
