#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace leaseq::http {

// The standard reason phrase of `status`; empty for codes without one.
std::string_view ReasonPhrase(int status);

// "HTTP/1.1 404 Not Found\r\n" (HTTP/1.0 when not `http11`); "status code 599" stands in for
// a missing reason phrase.
std::string StatusLine(bool http11, int status);

// `t` in the IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// HttpDate of the clock's current instant; formatted once per second on each thread.
const std::string& HttpDateNow();

// The local time as "2006/01/02 15:04:05 ", the prefix of the server's log lines.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

// A pause as "5ms", "640ms", "1s", "1.5s".
std::string FormatPause(std::chrono::milliseconds pause);

// The pause after an accept failure that follows a pause of `previous` (zero when the last
// accept succeeded): 5 ms, then doubling, at most 1 s.
std::chrono::milliseconds NextAcceptPause(std::chrono::milliseconds previous);

}  // namespace leaseq::http
