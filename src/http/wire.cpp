/*
 * Builds the short texts used in response heads and log lines, and computes the wait between
 * accept retries. The functions depend only on their arguments and the time zone, except
 * HttpDateNow, which reads the clock and keeps a per-thread cache over HttpDate.
 */
#include "http/wire.h"

#include <time.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cstdio>

namespace leaseq::http {

std::string_view ReasonPhrase(int status) {
  namespace bh = boost::beast::http;
  const auto code = static_cast<bh::status>(status);
  // A code Beast does not list, such as 299, yields an empty phrase.
  if (bh::int_to_status(static_cast<unsigned>(status)) == bh::status::unknown) return {};
  const auto text = bh::obsolete_reason(code);
  return {text.data(), text.size()};
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names keep the date independent of the locale.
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

const std::string& HttpDateNow() {
  // Per-thread, so no lock is needed and the text is rebuilt at most when the second changes. The
  // returned reference is to this string, which a later call on the same thread may overwrite.
  thread_local time_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != second) {
    text = HttpDate(now);
    second = secs;
  }
  return text;
}

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // Local time, unlike the GMT of HttpDate; the trailing space separates the stamp from the
  // message.
  localtime_r(&secs, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::string FormatPause(std::chrono::milliseconds pause) {
  const long long ms = pause.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  // 1050 ms gives ".050", trimmed to "1.05s"; a whole second skips this and gives "1s". The
  // nonzero fraction guarantees a digit that stops the trimming before the dot.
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
  // Zero or less starts the series: 5, 10, 20 and so on to 640, then 1000 from there on.
  if (previous.count() <= 0) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

}  // namespace leaseq::http
