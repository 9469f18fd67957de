#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace leaseq {

inline constexpr const char* kDefaultListen = ":1239";

// Whether `addr` is ":PORT", "HOST:PORT" or "[IPv6]:PORT" with PORT a decimal from 0 to
// 65535 (0: any free port). HOST is a name or an IPv4 address; whether it resolves is
// found out only when listening.
bool IsListenAddress(std::string_view addr);

// LEASEQ_LISTEN, or kDefaultListen when it is unset or empty; none when it is malformed.
std::optional<std::string> ListenAddress();

}  // namespace leaseq
