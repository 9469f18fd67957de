/*
 * Formats the short texts a server puts on the wire and in its log, and works out the wait between
 * failed accepts. StatusLine takes its phrase from ReasonPhrase and falls back to the bare number,
 * while HttpDateNow wraps HttpDate in a cache. That cache is the one piece of state kept between
 * calls, and each thread has its own, so the functions need no lock and no order of calls.
 */
#include "http/wire.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace leaseq::http {

std::string_view ReasonPhrase(int status) {
  struct Reason {
    int status;
    std::string_view text;
  };
  // Must stay in ascending order of status: the lookup below is a binary search, and a row out of
  // place can make other codes unfindable.
  static constexpr Reason kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Finds the first row not below `status`, which need not be a match: 306 lands on the row for
  // 307 and 599 runs off the end. Hence both tests below.
  const auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                                   [](const Reason& r, int s) { return r.status < s; });
  return it != std::end(kReasons) && it->status == status ? it->text : std::string_view();
}

std::string StatusLine(bool http11, int status) {
  std::string line = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  line += std::to_string(status);
  line += ' ';
  if (const std::string_view reason = ReasonPhrase(status); !reason.empty()) {
    line += reason;
  } else {
    // 599 gives "HTTP/1.1 599 status code 599".
    line += "status code " + std::to_string(status);
  }
  line += "\r\n";
  return line;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names, indexed from Sunday = 0 and January = 0 as gmtime_r counts them; strftime
  // would follow the process locale, which an HTTP date must not.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

// The reference is to this thread's own string, which a later call on the same thread may rewrite;
// copy it to keep the text.
const std::string& HttpDateNow() {
  thread_local time_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != second) {
    text = HttpDate(now);
    // Stored after the text is made, so that if formatting throws, the next call tries again
    // instead of returning a stale date.
    second = secs;
  }
  return text;
}

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char out[40];
  // The trailing space is part of the result, so a message can be appended directly.
  std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::string FormatPause(std::chrono::milliseconds pause) {
  const long long ms = pause.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  // 1500 gives "1" and ".500", trimmed to "1.5s"; 1050 keeps its inner zero as "1.05s". A nonzero
  // remainder has a nonzero digit, so the trimming stops before it reaches the point.
  if (long long frac = ms % 1000; frac != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03lld", frac);
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "s";
}

std::chrono::milliseconds NextAcceptPause(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  // Starting from zero the pauses run 5, 10, 20, 40, 80, 160, 320, 640 and then 1000, since 1280
  // is capped; 1000 then repeats.
  if (previous.count() <= 0) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

}  // namespace leaseq::http
