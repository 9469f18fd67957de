// The server's behaviour around handlers, seen from a client over a real socket.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "support/case_name.h"
#include "support/raw_client.h"
#include "test_server.h"

namespace leaseq::http {
namespace {

using rawhttp::Response;

// Searches the whole target for the first "n=", as plain text, so "/write?n=2048" gives 2048 and a
// target without "n=" gives 0. The handlers /write and /code both take their number from here.
size_t QueryNumber(const Request& r) {
  const std::string_view t = r.Target();
  const size_t eq = t.find("n=");
  // Skipping two characters passes over the "n=" itself. std::stoul stops at the first character
  // that is no digit, and it throws when no digit follows at all, so requests in the tables give a
  // number whenever they write "n=".
  return eq == std::string_view::npos ? 0 : std::stoul(std::string(t.substr(eq + 2)));
}

// Answers "len=<bytes read>", or 400 when the body broke off.
void ReadAll(ResponseWriter& w, Request& r) {
  // Small on purpose of the reading loop: a body longer than 1000 bytes needs several ReadBody()
  // calls, and the total has to come out right across them.
  char buf[1000];
  size_t total = 0;
  for (;;) {
    const BodyChunk c = r.ReadBody(buf, sizeof buf);
    // The error is looked at before the count, because a broken body must not pass for a finished
    // one. Nothing has been written yet at this point, so the status can still be chosen.
    if (c.error) {
      w.WriteHeader(400);
      return;
    }
    // Zero bytes without an error is the end of the body.
    if (c.n == 0) break;
    total += c.n;
  }
  // Written only after the whole body has been read, so "len=5" tells the client that all five
  // bytes arrived and that the framing ended properly.
  w.Write("len=" + std::to_string(total));
}

// Writes n=<N> bytes of 'a' in pieces of 1000.
void WriteN(ResponseWriter& w, Request& r) {
  // For n=2049 the loop writes 1000, 1000 and 49 bytes, so the response buffer fills up over
  // several calls rather than in one. With n=0 or no number nothing is written.
  size_t left = QueryNumber(r);
  while (left > 0) {
    const size_t n = std::min<size_t>(left, 1000);
    // A false result means that the answer can no longer be delivered, so producing the rest would
    // be wasted work.
    if (!w.Write(std::string(n, 'a'))) return;
    left -= n;
  }
}

// Gives each test a running server of its own with a small set of routes. The constructor fills
// the router, SetUp() starts the server, and each request then goes through the lambda to the
// router and on to a handler. Tests that need a special handler add a route in their own body,
// before their first client connects, so no request is being looked up while the route table
// changes.
class ServerTest : public ::testing::Test {
 protected:
  // The lambda asks router_ anew for each request instead of holding on to a handler, which is why
  // routes registered after Start() are found too.
  ServerTest() : server_([this](ResponseWriter& w, Request& r) { router_.ServeHTTP(w, r); }) {
    router_.Handle("/len", ReadAll);
    router_.Handle("/x/len", ReadAll);
    router_.Handle("/write", WriteN);
    router_.Handle("/status", [this](ResponseWriter& w, Request&) {
      // Counts handler runs, so that a test can tell a request that was refused before the handler
      // from one that was handled.
      ++status_hits_;
      w.WriteHeader(202);
    });
    // Neither a status nor a body is set, so what the client sees here, 200 with "Content-Length:
    // 0", is supplied by the server alone.
    router_.Handle("/nothing", [](ResponseWriter&, Request&) {});
    router_.Handle("/code", [](ResponseWriter& w, Request& r) {
      // Lets a request choose the status: "/code?n=599" answers 599, which shows the reason phrase
      // used for a code without a standard one.
      w.WriteHeader(static_cast<int>(QueryNumber(r)));
    });
    router_.Handle("/json", [](ResponseWriter& w, Request&) { w.Write(R"({"task":null})"); });
    // The leading newline and space and the upper-case tag are there for the type sniffing, which
    // has to look past white space and ignore case to arrive at text/html.
    router_.Handle("/html", [](ResponseWriter& w, Request&) { w.Write("\n <HTML><p>hi"); });
    router_.Handle("/typed", [](ResponseWriter& w, Request&) {
      // The body would look like HTML to the sniffing, so the test only passes if a type set by
      // the handler takes precedence.
      w.SetHeader("Content-Type", "application/json");
      w.Write("<b>");
    });
    // Reads the body first, so that a trailer would be seen if it were taken for a header.
    router_.Handle("/header", [](ResponseWriter& w, Request& r) {
      char buf[1000];
      // Each turn assigns the new chunk first, then tests its error and then its count, so the
      // loop ends on a broken body as well as on a complete one. The bytes themselves are dropped.
      for (BodyChunk c; !(c = r.ReadBody(buf, sizeof buf)).error && c.n > 0;) {
      }
      // The lookup uses a spelling that none of the requests use, so it only succeeds when case is
      // ignored. The brackets make leftover white space visible: "[v1]" would differ from "[v1 ]".
      // A missing header gives "[(none)]", which an empty value would not.
      w.Write("[" + std::string(r.Header("x-Probe").value_or("(none)")) + "]");
    });
  }

  // Starting here rather than in the constructor lets a failure inside Start() count as a fatal
  // failure of SetUp(), after which GoogleTest skips the test body instead of running it against a
  // server that is not there.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(server_.Start()); }

  // The router and the counter are declared before server_ because members are destroyed in
  // reverse order: the server goes first, while the things its handlers use still exist.
  Router router_;
  // Atomic because handlers increment it on the server's threads while the test reads it on its
  // own.
  std::atomic<int> status_hits_{0};
  TestServer server_;
};

// Checks the form of the date and not its meaning: names of days and months, two-digit day,
// four-digit year and a literal GMT are required, but "Mon, 31 Feb 2024 99:99:99 GMT" would match
// as well.
const std::regex kImfFixdate(
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

// Marks a header in a Case that must not be in the answer. It is compared by value, so no real
// header may be expected to have this text.
const std::string kAbsent = "<absent>";

// One request as raw bytes and what the answer must look like. The rows are aggregates filled in
// by position, so a new field has to go at the end and needs a default, or the existing rows shift
// or no longer compile.
struct Case {
  std::string name;
  std::string request;
  int status;
  std::string reason;
  // Only the headers named here are checked; others in the answer are ignored. An empty list
  // therefore demands nothing.
  std::vector<std::pair<std::string, std::string>> headers;  // kAbsent: must be missing
  // No value leaves the body unchecked, while "" demands that it be empty.
  std::optional<std::string> body;
  // True demands that the server close the connection after the answer; false demands that it
  // answer another request on it.
  bool closed;
  std::string version = "HTTP/1.1";  // of the status line
};

// GoogleTest finds this by argument-dependent lookup and uses it in messages. Without it the raw
// bytes of the struct would be printed for a failing row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// `extra` has to consist of whole header lines, each with its own "\r\n", since the last "\r\n"
// added here is the blank line that ends the head. Get("/len") gives "GET /len HTTP/1.1\r\nHost:
// t\r\n\r\n".
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A GET whose request line and headers take exactly `size` bytes.
std::string HeadOfSize(size_t size) {
  // This fixed part takes 35 bytes: 19 for the request line, 9 for the Host line and 7 for "X-Pad:
  // ".
  std::string head = "GET /len HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  // The 4 bytes set aside are the "\r\n\r\n" added below. For a size of 1052672 the padding is
  // 1052672 - 35 - 4 = 1052633 bytes. A size under 39 would wrap around in the unsigned
  // subtraction.
  head += std::string(size - head.size() - 4, 'p');
  return head + "\r\n\r\n";
}

// The "&" of the query is escaped in the HTML link, while the Location header of the same answer
// carries it unescaped. The two newlines at the end belong to the expected body.
const std::string kRedirectBody = "<a href=\"/x/len?q=1&amp;r=2\">Moved Permanently</a>.\n\n";

// The rows are compared byte for byte with what the server sends. Where a limit is concerned they
// come in pairs on both sides of it: 2048 bytes still get a Content-Length and 2049 are chunked; a
// head of 1052672 bytes is served and one of 1052673 gets 431. Changing such a limit in the server
// means changing both rows.
std::vector<Case> Cases() {
  // The expected types include the charset, since the header values are compared as whole strings.
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  // HEAD rows differ from their GET counterparts in what the headers may say. A body of 100 bytes
  // fits the buffer, so HEAD reports its length; one of 3000 does not, so no length is given.
  // Where the handler wrote nothing, GET says "Content-Length: 0" and HEAD leaves the header out.
  return {
      {"get",
       Get("/len"),
       200,
       "OK",
       {{"Content-Length", "5"}, {"Content-Type", text}},
       "len=0",
       false},
      {"post_with_length",
       "POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
       200,
       "OK",
       {},
       "len=5",
       false},
      {"chunked_body_with_extension",
       "POST /len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n",
       200,
       "OK",
       {},
       "len=8",
       false},
      {"status_only",
       Get("/status"),
       202,
       "Accepted",
       {{"Content-Length", "0"}, {"Content-Type", kAbsent}, {"Transfer-Encoding", kAbsent}},
       "",
       false},
      {"status_only_head",
       "HEAD /status HTTP/1.1\r\nHost: t\r\n\r\n",
       202,
       "Accepted",
       {{"Content-Length", kAbsent}, {"Content-Type", kAbsent}},
       "",
       false},
      {"nothing_written",
       Get("/nothing"),
       200,
       "OK",
       {{"Content-Length", "0"}, {"Content-Type", kAbsent}},
       "",
       false},
      {"json_sniffs_as_text",
       Get("/json"),
       200,
       "OK",
       {{"Content-Type", text}},
       R"({"task":null})",
       false},
      {"html_sniffed", Get("/html"), 200, "OK", {{"Content-Type", html}}, std::nullopt, false},
      {"handler_type_kept",
       Get("/typed"),
       200,
       "OK",
       {{"Content-Type", "application/json"}},
       "<b>",
       false},
      {"folded_header_is_joined",
       Get("/header", "X-Probe: a\r\n b\r\n"),
       200,
       "OK",
       {},
       "[a b]",
       false},
      {"long_header_value",
       Get("/header", "X-Probe: " + std::string(200000, 'v') + "\r\n"),
       200,
       "OK",
       {},
       "[" + std::string(200000, 'v') + "]",
       false},
      {"header_lookup_ignores_case_and_trims",
       Get("/header", "X-PROBE: \t v1 \t\r\nx-probe: v2\r\n"),
       200,
       "OK",
       {},
       "[v1]",
       false},
      {"at_buffer_limit_has_length",
       Get("/write?n=2048"),
       200,
       "OK",
       {{"Content-Length", "2048"}, {"Transfer-Encoding", kAbsent}},
       std::string(2048, 'a'),
       false},
      {"over_buffer_limit_is_chunked",
       Get("/write?n=2049"),
       200,
       "OK",
       {{"Content-Length", kAbsent}, {"Transfer-Encoding", "chunked"}, {"Content-Type", text}},
       std::string(2049, 'a'),
       false},
      {"http10_long_body_ends_with_close",
       "GET /write?n=5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       200,
       "OK",
       {{"Content-Length", kAbsent}, {"Transfer-Encoding", kAbsent}, {"Connection", kAbsent}},
       std::string(5000, 'a'),
       true,
       "HTTP/1.0"},
      {"http10_closes_by_default",
       "GET /len HTTP/1.0\r\n\r\n",
       200,
       "OK",
       {{"Content-Length", "5"}, {"Connection", kAbsent}},
       "len=0",
       true,
       "HTTP/1.0"},
      {"http10_keep_alive",
       "GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       202,
       "Accepted",
       {{"Connection", "keep-alive"}, {"Content-Length", "0"}},
       "",
       false,
       "HTTP/1.0"},
      {"http11_client_closes",
       Get("/len", "Connection: close\r\n"),
       200,
       "OK",
       {{"Connection", "close"}},
       "len=0",
       true},
      {"head_gets_get_length",
       "HEAD /write?n=100 HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       "OK",
       {{"Content-Length", "100"}, {"Content-Type", text}},
       "",
       false},
      {"head_of_long_body_has_no_length",
       "HEAD /write?n=3000 HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       "OK",
       {{"Content-Length", kAbsent}, {"Transfer-Encoding", kAbsent}},
       "",
       false},
      {"doubled_slash_redirects",
       Get("/x//len?q=1&r=2"),
       301,
       "Moved Permanently",
       {{"Location", "/x/len?q=1&r=2"}, {"Content-Type", html}},
       kRedirectBody,
       false},
      {"redirect_head",
       "HEAD /x//len?q=1&r=2 HTTP/1.1\r\nHost: t\r\n\r\n",
       301,
       "Moved Permanently",
       {{"Location", "/x/len?q=1&r=2"}, {"Content-Type", html}, {"Content-Length", kAbsent}},
       "",
       false},
      {"redirect_post",
       "POST /x//len HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab",
       301,
       "Moved Permanently",
       {{"Location", "/x/len"}, {"Content-Type", kAbsent}, {"Content-Length", "0"}},
       "",
       false},
      {"dot_segment_redirects",
       Get("/./len"),
       301,
       "Moved Permanently",
       {{"Location", "/len"}},
       std::nullopt,
       false},
      {"dotdot_segment_redirects",
       Get("/x/y/../len"),
       301,
       "Moved Permanently",
       {{"Location", "/x/len"}},
       std::nullopt,
       false},
      {"escaped_dotdot_redirects",
       Get("/x/%2e%2E/len"),
       301,
       "Moved Permanently",
       {{"Location", "/len"}},
       std::nullopt,
       false},
      {"dotdot_stops_at_root",
       Get("/../../len"),
       301,
       "Moved Permanently",
       {{"Location", "/len"}},
       std::nullopt,
       false},
      {"trailing_slash_is_404", Get("/len/"), 404, "Not Found", {}, std::nullopt, false},
      {"extra_segment_is_404", Get("/len/more"), 404, "Not Found", {}, std::nullopt, false},
      {"case_matters", Get("/LEN"), 404, "Not Found", {}, std::nullopt, false},
      {"escaped_letter_matches", Get("/l%65n"), 200, "OK", {}, "len=0", false},
      {"escaped_slash_stays_in_segment",
       Get("/x%2Flen"),
       404,
       "Not Found",
       {},
       std::nullopt,
       false},
      {"query_ignored", Get("/len?a=b"), 200, "OK", {}, "len=0", false},
      {"absolute_form",
       "GET http://elsewhere:1/len?x HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       "OK",
       {},
       "len=0",
       false},
      {"not_found",
       "DELETE /nope HTTP/1.1\r\nHost: t\r\n\r\n",
       404,
       "Not Found",
       {{"X-Content-Type-Options", "nosniff"}, {"Content-Type", text}, {"Content-Length", "19"}},
       "404 page not found\n",
       false},
      {"options_star",
       "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       "OK",
       {{"Content-Length", "0"}},
       "",
       false},
      {"get_star",
       Get("*"),
       400,
       "Bad Request",
       {{"Content-Length", "0"}, {"Connection", "close"}},
       "",
       true},
      {"head_star",
       "HEAD * HTTP/1.1\r\nHost: t\r\n\r\n",
       400,
       "Bad Request",
       {{"Content-Length", kAbsent}, {"Connection", "close"}},
       "",
       true},
      {"http11_without_host",
       "GET /len HTTP/1.1\r\n\r\n",
       400,
       "Bad Request",
       {{"Connection", "close"}},
       std::nullopt,
       true},
      {"http10_without_host",
       "GET /len HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       200,
       "OK",
       {},
       "len=0",
       false,
       "HTTP/1.0"},
      {"two_hosts", Get("/len", "Host: u\r\n"), 400, "Bad Request", {}, std::nullopt, true},
      {"bad_request_line", "GARBAGE\r\n\r\n", 400, "Bad Request", {}, std::nullopt, true},
      {"malformed_header",
       Get("/len", "No colon here\r\n"),
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"bad_chunk_size",
       "POST /len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      // The coding decides the length; the connection is not trusted with another request.
      {"length_and_chunked",
       "POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       200,
       "OK",
       {{"Connection", "close"}},
       "len=0",
       true},
      {"unknown_transfer_coding",
       "POST /len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /len HTTP/1.1\r\n\r\n",
       501,
       "Not Implemented",
       {},
       std::nullopt,
       true},
      {"coding_before_chunked",
       "POST /len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       501,
       "Not Implemented",
       {},
       std::nullopt,
       true},
      {"space_in_target", Get("/a b"), 400, "Bad Request", {}, std::nullopt, true},
      {"bad_escape", Get("/len%zz"), 400, "Bad Request", {}, std::nullopt, true},
      {"relative_path", Get("len"), 400, "Bad Request", {}, std::nullopt, true},
      {"unknown_version",
       "GET /len HTTP/2.0\r\nHost: t\r\n\r\n",
       505,
       "HTTP Version Not Supported",
       {},
       std::nullopt,
       true},
      {"other_expectation",
       Get("/status", "Expect: teapot\r\n"),
       417,
       "Expectation Failed",
       {{"Content-Length", "0"}},
       "",
       true},
      {"head_at_limit", HeadOfSize(1052672), 200, "OK", {}, "len=0", false},
      {"head_over_limit",
       HeadOfSize(1052673),
       431,
       "Request Header Fields Too Large",
       {{"Connection", "close"}},
       std::nullopt,
       true},
  };
}

// Where clients differ from the common case: other versions and targets, unusual framing,
// line endings and header forms.
std::vector<Case> EdgeCases() {
  // One byte more than the 256 KiB (262144 bytes) that the server is ready to drain. The handlers
  // it is sent to, /status and /write, do not read it, so the whole of it is left to the server.
  const std::string body_past_drain(262145, 'b');
  // Follows a fold, where the line break and the space after it become a single space: "a", fold
  // and this string must come back as "a " plus the string.
  const std::string folded(5000, 'f');
  const std::string not_found = "404 page not found\n";
  // Rows for Content-Length show how strictly it is read. "3, 3" is refused, and so are the two
  // lines "3" and "03", although they name the same number; "3" twice is accepted, since only the
  // white space differs. 9223372036854775808 is 2^63, one more than a signed 64-bit number holds.
  // For "OPTIONS *" a body of 4096 bytes keeps the connection and one of 4097 closes it.
  return {
      // Versions: every 1.x is served as 1.1; of 2.0 only the preface gets through, as a
      // request for "*".
      {"h2_preface",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       400,
       "Bad Request",
       {{"Content-Length", "0"}, {"Connection", "close"}},
       "",
       true},
      {"options_star_http20",
       "OPTIONS * HTTP/2.0\r\n\r\n",
       505,
       "HTTP Version Not Supported",
       {},
       std::nullopt,
       true},
      {"minor_version_served_as_11",
       "GET /len HTTP/1.2\r\nHost: t\r\n\r\n",
       200,
       "OK",
       {{"Connection", kAbsent}},
       "len=0",
       false},
      {"minor_version_needs_host",
       "GET /len HTTP/1.9\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"version_zero",
       "GET /len HTTP/0.9\r\nHost: t\r\n\r\n",
       505,
       "HTTP Version Not Supported",
       {},
       std::nullopt,
       true},
      {"two_digit_minor",
       "GET /len HTTP/1.10\r\nHost: t\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"lower_case_version",
       "GET /len http/1.1\r\nHost: t\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      // "*": refused like an unknown resource, so an HTTP/1.0 keep-alive connection stays.
      {"get_star_http10_keep_alive",
       "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       400,
       "Bad Request",
       {{"Content-Length", "0"}, {"Connection", "keep-alive"}},
       "",
       false,
       "HTTP/1.0"},
      {"get_star_http10",
       "GET * HTTP/1.0\r\n\r\n",
       400,
       "Bad Request",
       {{"Content-Length", "0"}, {"Connection", kAbsent}},
       "",
       true,
       "HTTP/1.0"},
      {"options_star_small_body",
       "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'o'),
       200,
       "OK",
       {{"Content-Length", "0"}, {"Connection", kAbsent}},
       "",
       false},
      {"options_star_large_body",
       "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'o'),
       200,
       "OK",
       {{"Content-Length", "0"}, {"Connection", "close"}},
       "",
       true},
      // A body left unread past the drain closes the connection, and the answer says so,
      // to HTTP/1.0 too and when it is streamed.
      {"http10_keep_alive_body_past_drain",
       "POST /status HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262145\r\n\r\n" +
           body_past_drain,
       202,
       "Accepted",
       {{"Connection", "close"}},
       "",
       true,
       "HTTP/1.0"},
      {"streamed_answer_body_past_drain",
       "POST /write?n=3000 HTTP/1.1\r\nHost: t\r\nContent-Length: 262145\r\n\r\n" + body_past_drain,
       200,
       "OK",
       {{"Connection", "close"}, {"Transfer-Encoding", "chunked"}},
       std::string(3000, 'a'),
       true},
      // Reason phrases: the standard ones, and a stand-in where there is none.
      {"reason_413", Get("/code?n=413"), 413, "Request Entity Too Large", {}, "", false},
      {"reason_unknown", Get("/code?n=599"), 599, "status code 599", {}, "", false},
      // Line endings and header forms.
      {"bare_lf", "GET /len HTTP/1.1\nHost: t\n\n", 200, "OK", {}, "len=0", false},
      {"bare_lf_mixed",
       "GET /header HTTP/1.1\r\nHost: t\nX-Probe: v\r\n\n",
       200,
       "OK",
       {},
       "[v]",
       false},
      {"long_folded_value",
       Get("/header", "X-Probe: a\r\n " + folded + "\r\n"),
       200,
       "OK",
       {},
       "[a " + folded + "]",
       false},
      {"blank_line_after_post",
       "POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc\r\n",
       200,
       "OK",
       {},
       "len=3",
       false},
      {"space_in_field_name",
       Get("/len", "X Probe: v\r\n"),
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"space_before_colon",
       Get("/len", "X-Probe : v\r\n"),
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"empty_field_name", Get("/len", ": v\r\n"), 400, "Bad Request", {}, std::nullopt, true},
      {"control_byte_in_value",
       Get("/len", "X-Probe: a\x01z\r\n"),
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"lone_cr_in_value",
       Get("/len", "X-Probe: a\rz\r\n"),
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"folded_first_field",
       "GET /len HTTP/1.1\r\n Host: t\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"double_space_in_request_line",
       "GET  /len HTTP/1.1\r\nHost: t\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      // Host.
      {"host_with_space",
       "GET /len HTTP/1.1\r\nHost: a b\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"empty_host", "GET /len HTTP/1.1\r\nHost:\r\n\r\n", 200, "OK", {}, "len=0", false},
      {"http10_refusal_says_close",
       "GET /len HTTP/1.0\r\nHost: a/b\r\n\r\n",
       400,
       "Bad Request",
       {{"Connection", "close"}},
       std::nullopt,
       true},
      // Targets.
      {"connect_authority",
       "CONNECT t:443 HTTP/1.1\r\nHost: t:443\r\n\r\n",
       404,
       "Not Found",
       {},
       not_found,
       false},
      {"connect_without_host",
       "CONNECT t:443 HTTP/1.1\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"absolute_form_without_path",
       "GET http://t?q=1 HTTP/1.1\r\nHost: t\r\n\r\n",
       301,
       "Moved Permanently",
       {{"Location", "/?q=1"}},
       "<a href=\"/?q=1\">Moved Permanently</a>.\n\n",
       false},
      {"scheme_without_authority",
       "GET http:/len HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       "OK",
       {},
       "len=0",
       false},
      {"absolute_form_bad_port",
       "GET http://t:x/len HTTP/1.1\r\nHost: t\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"absolute_form_bad_host",
       "GET http://a{b/len HTTP/1.1\r\nHost: t\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"scheme_starts_with_digit",
       "GET 1http://t/len HTTP/1.1\r\nHost: t\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      // Expectations.
      {"continue_among_expectations",
       "POST /status HTTP/1.1\r\nHost: t\r\nExpect: 100-continue, later\r\n\r\n",
       202,
       "Accepted",
       {},
       "",
       false},
      {"other_expectation_http10",
       "GET /status HTTP/1.0\r\nExpect: teapot\r\n\r\n",
       417,
       "Expectation Failed",
       {{"Connection", "close"}, {"Content-Length", "0"}},
       "",
       true,
       "HTTP/1.0"},
      {"other_expectation_head",
       "HEAD /status HTTP/1.1\r\nHost: t\r\nExpect: teapot\r\n\r\n",
       417,
       "Expectation Failed",
       {{"Connection", "close"}, {"Content-Length", kAbsent}},
       "",
       true},
      // Framing.
      {"http10_ignores_transfer_coding",
       "POST /len HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
       200,
       "OK",
       {},
       "len=5",
       true,
       "HTTP/1.0"},
      {"http10_unknown_transfer_coding",
       "POST /len HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n",
       200,
       "OK",
       {{"Connection", "close"}},
       "len=0",
       true,
       "HTTP/1.0"},
      {"two_transfer_encodings",
       "POST /len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       501,
       "Not Implemented",
       {},
       std::nullopt,
       true},
      {"empty_transfer_encoding",
       "POST /len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: \r\n\r\n",
       501,
       "Not Implemented",
       {},
       std::nullopt,
       true},
      {"length_list",
       "POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 3, 3\r\n\r\nabc",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"lengths_written_differently",
       "POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 03\r\n\r\nabc",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"same_length_twice",
       "POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length:  3\r\n\r\nabc",
       200,
       "OK",
       {},
       "len=3",
       false},
      {"length_past_63_bits",
       "POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 9223372036854775808\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"empty_length",
       "POST /len HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
      {"trailer_is_no_header",
       "POST /header HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Probe: late\r\n\r\n",
       200,
       "OK",
       {},
       "[(none)]",
       false},
      {"trailer_may_not_carry_length",
       "POST /len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTrailer: "
       "Content-Length\r\n\r\n0\r\n\r\n",
       400,
       "Bad Request",
       {},
       std::nullopt,
       true},
  };
}

// Joins the fixture with a table row, so that each row runs against a fresh server and cannot be
// affected by the connections of another.
class ServerCases : public ServerTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ServerCases, Answers) {
  const Case& c = GetParam();
  rawhttp::Client client = server_.Connect();
  ASSERT_TRUE(client.Send(c.request));
  // An answer to HEAD may name a length, such as 100, and yet carries no body. The reader has to
  // be told, or it would wait for bytes that are never sent.
  const bool head = c.request.starts_with("HEAD ");
  std::optional<Response> r = client.ReadResponse(head);
  // Fatal, because everything below dereferences the response.
  ASSERT_TRUE(r) << "no response";
  EXPECT_EQ(r->version, c.version);
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->reason, c.reason);
  const std::optional<std::string> date = r->Header("Date");
  ASSERT_TRUE(date);
  EXPECT_TRUE(std::regex_match(*date, kImfFixdate)) << *date;
  for (const auto& [name, value] : c.headers) {
    const std::optional<std::string> got = r->Header(name);
    if (value == kAbsent) {
      EXPECT_FALSE(got) << name << ": " << *got;
    } else {
      // A missing header is turned into readable text, so the failure shows "<absent>" against the
      // expected value.
      EXPECT_EQ(got.value_or("<absent>"), value) << name;
    }
  }
  if (c.body) {
    EXPECT_EQ(r->body, *c.body);
  }

  // Both outcomes are tested by behaviour and not just by the Connection header, which some rows
  // do not list.
  if (c.closed) {
    EXPECT_TRUE(client.PeerClosed());
  } else {
    // The connection still serves requests.
    ASSERT_TRUE(client.Send(Get("/len")));
    // An answer of "len=0" also shows that the server had consumed the first request exactly. Body
    // bytes left behind would be read as the start of this one; in "blank_line_after_post" it is
    // the spare "\r\n" that has to be skipped first.
    const std::optional<Response> next = client.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "len=0");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ServerCases, ::testing::ValuesIn(Cases()), test::CaseName());
INSTANTIATE_TEST_SUITE_P(Edges, ServerCases, ::testing::ValuesIn(EdgeCases()), test::CaseName());

TEST_F(ServerTest, OtherExpectationNeverRunsTheHandler) {
  rawhttp::Client client = server_.Connect();
  ASSERT_TRUE(client.Send(Get("/status", "Expect: teapot\r\n")));
  ASSERT_TRUE(client.ReadResponse());
  EXPECT_TRUE(client.PeerClosed());
  // Read only after the answer and the close have been seen, when the server is finished with the
  // request, so a late handler run would not be missed.
  EXPECT_EQ(status_hits_.load(), 0);
}

TEST_F(ServerTest, ContinueIsSentWhenTheHandlerFirstReads) {
  rawhttp::Client client = server_.Connect();
  // Only the head goes out. The client holds back its five bytes until it has seen the interim
  // answer, so a server that waited for the body first would get nowhere.
  ASSERT_TRUE(client.Send(
      "POST /len HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::optional<Response> interim = client.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  EXPECT_EQ(interim->reason, "Continue");
  ASSERT_TRUE(client.Send("hello"));
  // The final answer comes as a second response on the same connection, after the interim one,
  // which has no body.
  std::optional<Response> final_response = client.ReadResponse();
  ASSERT_TRUE(final_response);
  EXPECT_EQ(final_response->status, 200);
  EXPECT_EQ(final_response->body, "len=5");
}

TEST_F(ServerTest, NoContinueWhenTheHandlerNeverReads) {
  rawhttp::Client client = server_.Connect();
  // Five bytes are announced and never sent. The handler for /status does not ask for them, so the
  // first thing to arrive has to be its own 202.
  ASSERT_TRUE(client.Send(
      "POST /status HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::optional<Response> r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);  // not 100 first
  // The body never came, so the connection cannot be reused.
  EXPECT_EQ(r->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(client.PeerClosed());
}

// A body that will not be drained is not waited for: one declared far beyond the drain, or
// one on a connection that closes anyway. The client never sends it; the hang guard of the
// raw client is all that bounds the wait.
TEST_F(ServerTest, BodiesLeftUnreadAreNotWaitedFor) {
  // The last row expects no Connection header because closing is what HTTP/1.0 does by default.
  // With keep-alive asked for, as in the second row, the close has to be spelled out.
  struct Row {
    const char* name;
    std::string head;
    bool says_close;  // "Connection: close" in the answer
  } rows[] = {
      {"far past the drain",
       "POST /status HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000000\r\n\r\n", true},
      {"far past the drain, HTTP/1.0 keep-alive",
       "POST /status HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1000000000000\r\n\r\n",
       true},
      {"client closes",
       "POST /status HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 10\r\n\r\n", true},
      {"HTTP/1.0", "POST /status HTTP/1.0\r\nContent-Length: 10\r\n\r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rawhttp::Client client = server_.Connect();
    ASSERT_TRUE(client.Send(row.head));
    std::optional<Response> r = client.ReadResponse();
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->Header("Connection").value_or("<absent>"), row.says_close ? "close" : "<absent>");
    // Expected in all four rows, whether or not the answer announced it.
    EXPECT_TRUE(client.PeerClosed());
  }
  // The rows share one server, so the count adds up to one handler run for each: the missing body
  // did not keep the handler from being called.
  EXPECT_EQ(status_hits_.load(), 4);
}

// A chunk-size line or a trailer that never ends takes a bounded buffer: the body is refused
// once that is full, long before the client stops sending.
TEST_F(ServerTest, EndlessChunkLinesAndTrailersAreRefused) {
  // 262144 bytes without a line end.
  const std::string endless(256 << 10, 'x');
  // The first body never finishes the extension of its chunk-size line. The second has its last
  // chunk and then a trailer field that goes on forever. ReadAll() turns the resulting read error
  // into the 400.
  for (const std::string& body : {"1;" + endless, "0\r\nX-Trailer: " + endless}) {
    // Only the start is shown, which is enough to tell the two apart and keeps the quarter
    // megabyte out of the failure message.
    SCOPED_TRACE(body.substr(0, 16));
    rawhttp::Client client = server_.Connect();
    ASSERT_TRUE(
        client.Send("POST /len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + body));
    std::optional<Response> r = client.ReadResponse();
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(client.PeerClosed());
  }
}

// A client that ends its side within a request's head is told the request was malformed; one
// that ends it between requests is not answered.
TEST_F(ServerTest, AHeadCutShortIsAnswered400) {
  // The cuts fall before the blank line that ends the head, inside the request line, and before
  // the first byte.
  for (const std::string sent : {"GET /len HTTP/1.1\r\nHost: t\r\n", "GET /le", ""}) {
    SCOPED_TRACE(sent);
    rawhttp::Client client = server_.Connect();
    ASSERT_TRUE(client.Send(sent));
    // Ends only the sending direction. The server sees the end of input while the client can still
    // read the answer.
    client.ShutdownWrite();
    std::optional<Response> r = client.ReadResponse();
    if (sent.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
      EXPECT_TRUE(client.PeerClosed());
    }
  }
}

// Once the handler has chosen its status, reading the body sends no "100 Continue".
TEST_F(ServerTest, NoContinueAfterTheHandlerAnswered) {
  // The status is set before the first read, which is the reverse of what ReadAll() does and the
  // point of this test.
  router_.Handle("/answer-then-read", [](ResponseWriter& w, Request& r) {
    w.WriteHeader(202);
    char buf[16];
    // Stops at the end of the body and on an error alike, since neither reports any bytes.
    while (r.ReadBody(buf, sizeof buf).n > 0) {
    }
  });
  rawhttp::Client client = server_.Connect();
  ASSERT_TRUE(
      client.Send("POST /answer-then-read HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                  "Content-Length: 5\r\n\r\nhello"));
  std::optional<Response> r = client.ReadResponse();
  ASSERT_TRUE(r);
  // The body was sent along without waiting. If a "100 Continue" were sent all the same, it would
  // be the first response read here and the status would be 100.
  EXPECT_EQ(r->status, 202);
}

TEST_F(ServerTest, UnreadBodyIsDrainedUpTo256KiB) {
  struct Row {
    std::string framing;
    size_t size;
    bool reusable;
  };
  const size_t limit = 256 << 10;
  // Tries the limit and one byte more in both framings. The limit counts the bytes of the body
  // itself: the chunked request of exactly 262144 bytes is still reusable although its chunk lines
  // make it longer on the wire.
  for (const Row& row : {Row{"length", limit, true}, Row{"length", limit + 1, false},
                         Row{"chunked", limit, true}, Row{"chunked", limit + 1, false}}) {
    SCOPED_TRACE(row.framing + " " + std::to_string(row.size));
    rawhttp::Client client = server_.Connect();
    std::string req = "POST /status HTTP/1.1\r\nHost: t\r\n";
    if (row.framing == "length") {
      req +=
          "Content-Length: " + std::to_string(row.size) + "\r\n\r\n" + std::string(row.size, 'b');
    } else {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t left = row.size; left > 0;) {
        // 262144 bytes become 26 chunks of 10000 and one of 2144, so the drain has to add up
        // across chunks.
        const size_t n = std::min<size_t>(left, 10000);
        char size[16];
        // Chunk sizes are written in hexadecimal: 10000 goes out as "2710" and 2144 as "860".
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        req += size + std::string(n, 'b') + "\r\n";
        left -= n;
      }
      // The zero chunk followed by an empty trailer ends the body; without it the server could not
      // find the start of the next request.
      req += "0\r\n\r\n";
    }
    ASSERT_TRUE(client.Send(req));
    std::optional<Response> r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    if (row.reusable) {
      // Keeping the connection is the default in HTTP/1.1, so the answer does not mention it.
      EXPECT_FALSE(r->Header("Connection"));
      ASSERT_TRUE(client.Send(Get("/len")));
      std::optional<Response> next = client.ReadResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "len=0");
    } else {
      EXPECT_EQ(r->Header("Connection").value_or(""), "close");
      EXPECT_TRUE(client.PeerClosed());
    }
  }
}

// The same after a short answer on the connection, so that the thread which gave it likely
// stays and serves the long one itself: what the socket does not take at once still goes out
// through the I/O thread.
TEST_F(ServerTest, ALongAnswerAfterAShortOneArrivesWhole) {
  // 256 blocks of 32 KiB make 8 MiB.
  constexpr int kBlocks = 256;
  router_.Handle("/long", [](ResponseWriter& w, Request&) {
    for (int i = 0; i < kBlocks; ++i) {
      // Each block is filled with one letter, which moves on by one from block to block and starts
      // again at 'a' after 26, so neighbouring blocks can be told apart.
      if (!w.Write(std::string(1 << 15, static_cast<char>('a' + i % 26)))) return;
    }
  });
  rawhttp::Client client = server_.Connect();
  // Whether the same thread stays for the long answer is a matter of timing, so the pair of
  // requests is repeated on the one connection to give it several chances.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(client.Send(Get("/json")));
    std::optional<Response> r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"task":null})");
    ASSERT_TRUE(client.Send(Get("/long")));
    r = client.ReadResponse();
    ASSERT_TRUE(r) << round;
    // Fatal, since the loop below indexes into the body. 256 << 15 is 8388608 bytes.
    ASSERT_EQ(r->body.size(), size_t{kBlocks} << 15) << round;
    for (int i = 0; i < kBlocks; ++i) {
      // Looks at one byte inside each block instead of all 8 MiB. For i = 3 that is the byte at
      // 98304 + 100, which must be 'd'; a lost, doubled or swapped block shifts the letters.
      ASSERT_EQ(r->body[(size_t{static_cast<size_t>(i)} << 15) + 100], 'a' + i % 26) << i;
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  rawhttp::Client client = server_.Connect();
  // Six requests in one send. They mix a plain GET, a body, a chunked answer, a HEAD and a 404,
  // because each needs its end found correctly before the next can be read. Only the last one asks
  // for the close.
  ASSERT_TRUE(client.Send(Get("/len") +
                          "POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" +
                          Get("/write?n=3000") + "HEAD /write?n=10 HTTP/1.1\r\nHost: t\r\n\r\n" +
                          Get("/nope") + Get("/status", "Connection: close\r\n")));
  std::optional<Response> r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "len=0");
  r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "len=3");
  r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, std::string(3000, 'a'));
  // Without this flag the reader would take the first 10 bytes of the following 404 for the body
  // that the header announces.
  r = client.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length").value_or(""), "10");
  r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_TRUE(client.PeerClosed());
}

// What follows an answer on a kept connection is served alike whether it comes at once, in
// pieces a moment apart, or long after: the thread that answered may be reading it, or may
// have handed the connection back in the middle of a head or a body.
TEST_F(ServerTest, TheNextRequestIsServedAlikeHoweverItArrives) {
  // A second request on a connection that has already had one answer, cut into the pieces in which
  // it is sent.
  struct Next {
    std::string name;
    std::vector<std::string> pieces;
    int status;
    std::string body;
    bool closed;
  };
  // The cuts are made inside the version, inside a header name, inside a body and between chunks.
  // In "body later" the first piece already carries "ab" and the second "cde", which makes the
  // five bytes announced.
  const std::vector<Next> nexts = {
      {"whole", {Get("/len")}, 200, "len=0", false},
      {"head in pieces", {"GET /len HT", "TP/1.1\r\nHo", "st: t\r\n\r\n"}, 200, "len=0", false},
      {"body later",
       {"POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab", "cde"},
       200,
       "len=5",
       false},
      {"chunked body later",
       {"POST /len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\nab\r\n",
        "0\r\n\r\n"},
       200,
       "len=2",
       false},
      {"malformed head", {"GET /len HTTP/1.1\r\n", "Host t\r\n\r\n"}, 400, "400 Bad Request", true},
      {"no host", {"GET /len HTTP/1.1\r\n\r\n"}, 400, "400 Bad Request", true},
      {"closing", {Get("/status", "Connection: close\r\n")}, 202, "", true},
  };
  // The pauses range from none to well past a short wait, to meet the server both while the
  // answering thread may still be reading and after it has given the connection back. Together
  // with the seven requests this makes 28 connections.
  for (const int pause_ms : {0, 1, 3, 30}) {
    for (const Next& next : nexts) {
      SCOPED_TRACE(next.name + ", pieces " + std::to_string(pause_ms) + " ms apart");
      rawhttp::Client client = server_.Connect();
      ASSERT_TRUE(client.Send(Get("/len")));
      std::optional<Response> r = client.ReadResponse();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
      for (const std::string& piece : next.pieces) {
        // The pause also comes before the first piece, so the gap between the answer and the next
        // request varies too.
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        ASSERT_TRUE(client.Send(piece));
      }
      r = client.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, next.status);
      EXPECT_EQ(r->body, next.body);
      if (next.closed) {
        EXPECT_TRUE(client.PeerClosed());
        // A closed connection cannot take the follow-up request below.
        continue;
      }
      // A third request shows that the pieces were consumed to the last byte and nothing was left
      // over.
      ASSERT_TRUE(client.Send(Get("/status")));
      r = client.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 202);
    }
  }
}

// The handler sees the first piece of a body while most of it has not been sent yet.
TEST_F(ServerTest, RequestBodyIsStreamed) {
  std::promise<void> first_piece;
  // Added to on a server thread and read by the test.
  std::atomic<size_t> total{0};
  router_.Handle("/stream", [&](ResponseWriter& w, Request& r) {
    std::vector<char> buf(4096);
    bool signalled = false;
    for (;;) {
      const BodyChunk c = r.ReadBody(buf.data(), buf.size());
      if (c.error || c.n == 0) break;
      total += c.n;
      // A promise can be fulfilled only once; a second set_value() would throw, hence the flag.
      if (!signalled) first_piece.set_value();
      signalled = true;
    }
    w.WriteHeader(202);
  });
  const size_t size = 64 << 20;
  rawhttp::Client client = server_.Connect();
  // Announces 64 MiB but sends just the first 1000 bytes.
  ASSERT_TRUE(client.Send("PUT /stream HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(size) + "\r\n\r\n" + std::string(1000, 'c')));
  // Nothing more is sent until the handler has reported a piece. A server that collected the whole
  // body before calling the handler would let this run into the 60 seconds.
  ASSERT_EQ(first_piece.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string block(1 << 20, 'c');
  size_t sent = 1000;
  while (sent < size) {
    // The 1000 bytes already sent make the last block shorter: after 63 full ones, 1047576 bytes
    // remain.
    const size_t n = std::min(block.size(), size - sent);
    ASSERT_TRUE(client.Send(std::string_view(block).substr(0, n)));
    sent += n;
  }
  std::optional<Response> r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  // The count starts with the early piece, so it must match the announced size exactly.
  EXPECT_EQ(total.load(), size);
}

// A long response reaches the client while the handler is still writing it.
TEST_F(ServerTest, ResponseBodyIsStreamed) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  router_.Handle("/produce", [&](ResponseWriter& w, Request&) {
    // 3012 bytes, more than the 2048 that are held back to work out a length, so this write has to
    // start a chunked answer.
    w.Write(std::string(3000, 'x') + "END-OF-FIRST");
    // Keeps the handler from finishing until the client has seen the marker. The time limit lets
    // the handler end even if the test gives up before releasing it.
    released.wait_for(std::chrono::seconds(60));
    w.Write(std::string(3000, 'y'));
  });
  rawhttp::Client client = server_.Connect();
  ASSERT_TRUE(client.Send(Get("/produce")));
  // The marker can only arrive while the handler is still blocked, since release is set on the
  // next line.
  ASSERT_TRUE(client.WaitFor("END-OF-FIRST"));
  release.set_value();
  std::optional<Response> r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  // Starts from the first byte again, so waiting for the marker did not take anything away from
  // the response.
  EXPECT_EQ(r->body, std::string(3000, 'x') + "END-OF-FIRST" + std::string(3000, 'y'));
}

TEST_F(ServerTest, WriteReportsAGoneClient) {
  std::promise<bool> result;
  router_.Handle("/endless", [&](ResponseWriter& w, Request&) {
    const std::string block(1 << 16, 'z');
    // About 6.5 GB in all, which no buffer on the way could swallow. The bound makes the loop end
    // with true, and the test fail, if the writes never report the loss.
    for (int i = 0; i < 100000; ++i) {
      if (!w.Write(block)) {
        result.set_value(false);
        return;
      }
    }
    result.set_value(true);
  });
  {
    rawhttp::Client client = server_.Connect();
    ASSERT_TRUE(client.Send(Get("/endless")));
    // Makes sure that the answer is under way before the client goes, so the failure is met in the
    // middle of writing.
    ASSERT_TRUE(client.WaitFor("zzzz"));
  }  // closes with unread data
  // The handler may have set the result already; the promise keeps the value, so it does not
  // matter that the future is taken only now.
  auto done = result.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

// An answer longer than the socket takes, written while earlier parts are still being sent:
// the server sends what came meanwhile after each send, and all of it arrives in order.
TEST_F(ServerTest, ALongAnswerArrivesWholeWhileItIsStillWritten) {
  constexpr int kBlocks = 256;
  router_.Handle("/long", [](ResponseWriter& w, Request&) {
    // Writes 8 MiB in pieces of 32 KiB, a letter per block, without waiting for the client to
    // read.
    for (int i = 0; i < kBlocks; ++i) {
      if (!w.Write(std::string(1 << 15, static_cast<char>('a' + i % 26)))) return;
    }
  });
  rawhttp::Client client = server_.Connect();
  ASSERT_TRUE(client.Send(Get("/long")));
  std::optional<Response> r = client.ReadResponse();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body.size(), size_t{kBlocks} << 15);
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(r->body[(size_t{static_cast<size_t>(i)} << 15) + 100], 'a' + i % 26) << i;
  }
  // The connection goes on.
  ASSERT_TRUE(client.Send(Get("/json")));
  // A further answer read cleanly from the same connection shows that nothing followed the end of
  // the long one.
  r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"task":null})");
}

TEST(ServerListen, ReportsErrorsAsValues) {
  Server first([](ResponseWriter&, Request&) {});
  // Port 0 lets the system choose a free port, which Port() then reports. Listening alone occupies
  // the address; Serve() is not needed for the clash below.
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  Server second([](ResponseWriter&, Request&) {});
  const Status taken = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  EXPECT_TRUE(taken.IsIOError()) << taken.ToString();
  // The message is exactly the system's own text for the error, without a prefix.
  EXPECT_EQ(taken.message(), std::make_error_code(std::errc::address_in_use).message());
  // A failed Listen() leaves no port behind.
  EXPECT_EQ(second.Port(), 0);
  // In turn: an empty string, no colon, a port that is a name, a port above 65535, and an IPv6
  // address without brackets, where the colon before the port cannot be told from those of the
  // address.
  for (const char* bad : {"", "1239", "127.0.0.1:http", "127.0.0.1:70000", "::1:80"}) {
    EXPECT_FALSE(Server([](ResponseWriter&, Request&) {}).Listen(bad).ok()) << bad;
  }
}

// Serves one GET on each of `clients` against `addr`.
void ExpectServed(const std::string& addr, const std::vector<std::string>& clients) {
  SCOPED_TRACE(addr);
  Server server([](ResponseWriter& w, Request&) { w.Write("hi"); });
  // Listening before the thread starts means that Port() is known and that clients can connect at
  // once; the system queues them until Serve() accepts.
  ASSERT_TRUE(server.Listen(addr).ok());
  std::thread serving([&] { server.Serve(); });
  for (const std::string& ip : clients) {
    rawhttp::Client client;
    ASSERT_TRUE(client.Connect(ip, server.Port())) << ip;
    ASSERT_TRUE(client.Send(Get("/")));
    std::optional<Response> r = client.ReadResponse();
    ASSERT_TRUE(r) << ip;
    EXPECT_EQ(r->body, "hi");
  }
  // Has to come before the join, which waits for Serve() to return.
  server.Stop();
  serving.join();
}

bool HostHasIpv6Loopback() {
  // Creating the socket can succeed on a host that has no IPv6 address configured, so the bind
  // below is what decides.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The port is left at zero, so the bind asks for any free one and fails only because of the
  // address, not because a port is in use.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(ServerListen, AddressForms) {
  ExpectServed("127.0.0.1:0", {"127.0.0.1"});
  if (!HostHasIpv6Loopback()) {
    // An address without a host still has to work over IPv4 when IPv6 is missing.
    ExpectServed(":0", {"127.0.0.1"});
    GTEST_SKIP() << "no IPv6 loopback on this host; IPv6 forms not checked";
  }
  ExpectServed(":0", {"127.0.0.1", "::1"});  // one socket for both families
  ExpectServed("[::1]:0", {"::1"});
}

// Uses about `kib` KiB of stack.
[[gnu::noinline]] size_t Descend(size_t kib) {
  // One frame of a kibibyte per level. Volatile keeps the compiler from dropping the array.
  volatile char frame[1024];
  frame[0] = static_cast<char>(kib);
  // Reading the frame again after the inner call keeps each level alive until the deeper ones are
  // done, so the recursion cannot be turned into a loop. The two reads cancel out and each level
  // adds 1, so Descend(600) returns 600.
  return kib == 0 ? 0 : frame[0] + Descend(kib - 1) - frame[0] + 1;
}

TEST(ServerStack, HandlersHaveRoomForDeepWork) {
  struct Row {
    size_t stack;  // 0: the default
    size_t kib;
  };
  // The default covers what storage needs for a payload nested as deep as a server accepts.
  for (const Row row : {Row{0, 600}, Row{16 << 20, 4096}}) {
    SCOPED_TRACE(row.kib);
    TestServer server(
        [&](ResponseWriter& w, Request&) { w.Write(std::to_string(Descend(row.kib))); });
    // Set before Start(), because a thread gets its stack size when it is created.
    if (row.stack != 0) server.server().SetThreadStackSize(row.stack);
    ASSERT_NO_FATAL_FAILURE(server.Start());
    rawhttp::Client client = server.Connect();
    ASSERT_TRUE(client.Send(Get("/")));
    std::optional<Response> r = client.ReadResponse();
    ASSERT_TRUE(r);
    // The number comes back only if the recursion reached the bottom and returned through all its
    // levels.
    EXPECT_EQ(r->body, std::to_string(row.kib));
  }
}

// The observer hears of every connection, opened and closed, and of the requests the server
// refuses itself; a waiting handler learns that its client has gone.
TEST(ServerObserver, CountsConnectionsAndRefusalsAndSeesAClientLeave) {
  // Declared ahead of the server, so that it is destroyed after it and can still take the last
  // callbacks. The counters are atomic because the callbacks do not come from the test's thread.
  struct Counting : ServerObserver {
    std::atomic<int> opened{0}, closed{0}, refused400{0};
    void ConnectionOpened() noexcept override { ++opened; }
    void ConnectionClosed() noexcept override { ++closed; }
    void Refused(int status) noexcept override {
      if (status == 400) ++refused400;
    }
  } counting;
  std::atomic<bool> saw_close{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/wait") {
      // Bounded: the client closes right after sending.
      for (int i = 0; i < 3000 && !r.ClientClosed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Asked once more, because the loop also ends when its turns are used up.
      saw_close = r.ClientClosed();
    }
    w.WriteHeader(202);
  });
  // Registered before the start so that the first connection is already counted.
  ts.server().SetObserver(&counting);
  ASSERT_NO_FATAL_FAILURE(ts.Start());
  {
    rawhttp::Client a = ts.Connect(), b = ts.Connect();
    ASSERT_TRUE(a.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(a.ReadResponse()->status, 202);
    ASSERT_TRUE(b.Send("GET / HTTP/1.1\r\n\r\n"));  // no Host: refused
    EXPECT_EQ(b.ReadResponse()->status, 400);
    // Checked after both answers, by which time both connections must have been accepted.
    EXPECT_EQ(counting.opened, 2);
    // This client sends its request and leaves at the end of the block without reading, while its
    // handler is polling for just that.
    rawhttp::Client c = ts.Connect();
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  // The closes are noticed by the server some time after the clients have gone, so the test waits
  // for all three counts, again for about 30 seconds at most.
  for (int i = 0; i < 3000 && counting.closed < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(counting.opened, 3);
  EXPECT_EQ(counting.closed, 3);
  EXPECT_EQ(counting.refused400, 1);
  EXPECT_TRUE(saw_close);
}

TEST(ServerObserver, APipelinedRequestIsAClientStillThere) {
  std::promise<bool> closed;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    // Only the first request may set the promise; a second set_value() would throw.
    if (r.Path() == "/first") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the second arrives
      closed.set_value(r.ClientClosed());
    }
    w.WriteHeader(202);
  });
  ASSERT_NO_FATAL_FAILURE(ts.Start());
  rawhttp::Client c = ts.Connect();
  // Both requests travel together, so the socket has unread bytes while the first handler runs.
  // These must count as input that is waiting and not as the end of the connection.
  ASSERT_TRUE(
      c.Send("GET /first HTTP/1.1\r\nHost: t\r\n\r\nGET /second HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Blocks until the first handler has reported, so its result is known before the answers are
  // read.
  EXPECT_FALSE(closed.get_future().get());
  EXPECT_EQ(c.ReadResponse()->status, 202);
  EXPECT_EQ(c.ReadResponse()->status, 202);
}

}  // namespace
}  // namespace leaseq::http
