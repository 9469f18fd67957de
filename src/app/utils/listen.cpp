/*
 * Checks the address to listen on by its form alone, without resolving or binding anything. The
 * text is split at its last colon; the port is checked first, then the host, as bracketed IPv6 or
 * a plain name.
 */
#include "app/utils/listen.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "app/utils/env.h"

namespace leaseq {
namespace {

bool isPort(std::string_view p) {
  // Five digits keep value below 100000, so it cannot overflow; "65536" gets past here and fails
  // the range check.
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool isHostName(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

bool isIPv6(std::string_view h) {
  in6_addr out{};
  return inet_pton(AF_INET6, std::string(h).c_str(), &out) == 1;
}

}  // namespace

bool IsListenAddress(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || !isPort(addr.substr(colon + 1))) return false;
  const std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[')) {
    return host.size() > 2 && host.ends_with(']') && isIPv6(host.substr(1, host.size() - 2));
  }
  // An empty host passes, since all_of is true of nothing; ":1239" relies on that.
  return isHostName(host);
}

std::optional<std::string> ListenAddress() {
  std::string addr = GetEnv("LEASEQ_LISTEN", kDefaultListen);
  if (!IsListenAddress(addr)) return std::nullopt;
  return addr;
}

}  // namespace leaseq
