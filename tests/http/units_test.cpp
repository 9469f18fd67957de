// The server's pure helpers: targets and path cleaning, reading a head, content sniffing,
// dates, accept pauses.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/path.h"
#include "http/request_parser.h"
#include "http/sniff.h"
#include "http/wire.h"

namespace leaseq::http {
namespace {

using namespace std::string_literals;

// The cleaner judges dot segments by their decoded form, so "/a/%2e%2E/b" loses "a" and gives
// "/b". A ".." at the root is dropped rather than refused. A final slash survives only when the
// input itself ends in one: "/a/./" gives "/a/", but "/a/." and "/a/b/.." give "/a".
TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/b//", "/a/b/"},
      {"/./a", "/a"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/../..", "/"},
      {"/../a", "/a"},
      {"/a/%2E/b", "/a/b"},
      {"/a/%2e%2E/b", "/b"},
      {"/a%2F..", "/a%2F.."},  // the escaped slash keeps one segment
      {"/%7e/./x", "/%7e/x"},  // kept segments keep their escapes
      {"/..a/.b", "/..a/.b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

// The path is split at literal slashes before escapes are decoded, so "a%2Fb" comes out as the
// single segment "a/b". Decoding first would make two segments of it.
TEST(DecodeSegments, DecodesEachSegment) {
  // The root is one empty segment, not an empty list; in the same way a trailing slash adds an
  // empty last segment.
  EXPECT_EQ(DecodeSegments("/"), std::vector<std::string>{""});
  EXPECT_EQ(DecodeSegments("/a%2Fb/c%20d/"), (std::vector<std::string>{"a/b", "c d", ""}));
  // The s suffix keeps the expected segment one NUL byte long; as a plain literal it would be an
  // empty string.
  EXPECT_EQ(DecodeSegments("/%00"), std::vector<std::string>{"\0"s});
  for (const char* good : {"/", "/a%2Fb/c%20d/", "/%00", "/a/%41%42"}) {
    EXPECT_TRUE(WellFormedPath(good)) << good;
  }
  // Both functions must refuse the same inputs: a path without a leading slash, or a percent sign
  // without two hex digits in its own segment. In "/%4/1" the slash ends the escape, so the 1 is
  // not taken as its second digit.
  for (const char* bad : {"", "a/b", "/%", "/%4", "/%zz", "/ok/%g0", "/%4/1", "/a%2"}) {
    EXPECT_FALSE(DecodeSegments(bad)) << bad;
    EXPECT_FALSE(WellFormedPath(bad)) << bad;
  }
}

TEST(TargetPath, Table) {
  // A refused target gives nullopt, while a valid target that has no path gives an empty view; the
  // table keeps the two apart.
  const std::optional<std::string_view> none;
  // The method is part of the input because CONNECT reads its target as host and port: "h:443" has
  // no path under either method, but for GET that is because "h" is taken as a scheme.
  const struct {
    const char* method;
    const char* target;
    std::optional<std::string_view> path;
  } cases[] = {
      {"GET", "/a/b?q", "/a/b"},
      {"GET", "*", "*"},
      {"GET", "http://h:80/a?q", "/a"},
      {"GET", "HTTP://u:p@h/a", "/a"},
      {"GET", "http://[::1]:8080/a", "/a"},
      {"GET", "http://h", ""},
      {"GET", "http://h?q", ""},
      {"GET", "urn:x", ""},  // opaque: no path
      {"GET", "h:443", ""},  // the scheme "h", opaque
      {"GET", "http:/a", "/a"},
      {"GET", "//h/a", "//h/a"},  // no scheme: a path with an empty segment
      {"CONNECT", "h:443", ""},
      {"CONNECT", "/a", "/a"},
      {"GET", "", none},
      {"GET", "a/b", none},
      {"GET", ":x", none},
      {"GET", "1http://h/a", none},
      {"GET", "/a\x7f", none},
      {"GET", "/a%zz", none},
      {"GET", "http://h/a%2", none},
      {"GET", "http://h:8x/a", none},
      {"GET", "http://[::1/a", none},
      {"GET", "http://[::1]x/a", none},
      {"GET", "http://a{b/", none},
      {"GET", "http://a%41/", none},  // escapes in a host only for bytes past ASCII
      {"GET", "http://u^@h/", none},
      {"CONNECT", "h:x", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TargetPath(c.method, c.target), c.path) << c.method << " " << c.target;
  }
}

// However the head is cut into reads, it is read alike, and what follows it is left alone.
TEST(HeadParser, ReadsAHeadArrivingInPieces) {
  // These 60 bytes mix a bare LF line end, two folded continuation lines and an empty value. Each
  // fold, with the blanks around it, becomes one space, hence "a b c".
  const std::string head =
      "POST /p HTTP/1.1\r\nHost: h\nX-Fold: a\r\n \t b \r\n\tc\r\nX-Empty:\r\n\r\n";
  const std::string input = head + "GET / HTTP/1.1\r\n";
  // With pieces of 7, the head is still incomplete at 56 bytes and complete at 63, when 3 bytes of
  // the next request are already in view; Size() must still say 60.
  for (size_t piece : {size_t(1), size_t(7), input.size()}) {
    SCOPED_TRACE(piece);
    HeadParser parser(1 << 20, false);
    HeadParser::Status status = HeadParser::Status::kIncomplete;
    for (size_t have = piece; status == HeadParser::Status::kIncomplete; have += piece) {
      // Each call passes the whole input so far from its first byte, not just the new piece.
      status = parser.Parse(std::string_view(input).substr(0, std::min(have, input.size())), false);
      // Ends the test if the parser still reports an incomplete head after seeing the entire
      // input; the loop would otherwise not stop.
      ASSERT_LE(have, input.size() + piece);
    }
    ASSERT_EQ(status, HeadParser::Status::kComplete);
    EXPECT_EQ(parser.Size(), head.size());
    EXPECT_EQ(parser.Method(), "POST");
    EXPECT_EQ(parser.Target(), "/p");
    EXPECT_EQ(parser.Fields(), (std::vector<std::pair<std::string, std::string>>{
                                   {"Host", "h"}, {"X-Fold", "a b c"}, {"X-Empty", ""}}));
  }
}

// An end of input is bad only once part of a head has arrived; with nothing, or only skipped blank
// lines, the status stays incomplete. The four skipped are bytes, not lines: "\r\n\r\n\n" has
// five, so its last LF is read as an empty request line.
TEST(HeadParser, StatusAtTheEdges) {
  using Status = HeadParser::Status;
  const struct {
    const char* name;
    std::string data;
    bool at_end;
    bool skip_blank;
    Status status;
  } cases[] = {
      {"nothing yet", "", false, false, Status::kIncomplete},
      {"nothing at all", "", true, false, Status::kIncomplete},
      {"cut short", "GET / HTTP/1.1\r\nHo", true, false, Status::kBad},
      {"request line cut short", "GET /", true, false, Status::kBad},
      {"bad request line at once", "GARBAGE\r\n", false, false, Status::kBad},
      {"blank line first", "\r\nGET / HTTP/1.1\r\n\r\n", false, false, Status::kBad},
      {"blank lines skipped", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", false, true, Status::kComplete},
      {"at most four skipped", "\r\n\r\n\nGET / HTTP/1.1\r\n\r\n", false, true, Status::kBad},
      {"only blank lines, then the end", "\r\n", true, true, Status::kIncomplete},
      {"at the limit", "GET / HTTP/1.1\r\n" + std::string(10, 'x') + ": v\r\n\r\n", false, false,
       Status::kComplete},
      {"past the limit", "GET / HTTP/1.1\r\n" + std::string(11, 'x') + ": v\r\n\r\n", false, false,
       Status::kTooLarge},
      {"no line end past the limit", std::string(40, 'G'), false, false, Status::kTooLarge},
  };
  for (const auto& c : cases) {
    // The limit counts the whole head with its closing blank line: 16 bytes of request line, 10 of
    // name, 5 for ": v" and its line end, and 2 more make exactly 33. An 11-byte name makes 34,
    // which is too large.
    HeadParser parser(33, c.skip_blank);
    EXPECT_EQ(parser.Parse(c.data, c.at_end), c.status) << c.name;
  }
}

// Ampersands in the input are escaped, but those of the inserted references are not escaped again.
TEST(HtmlEscape, EscapesMarkup) {
  EXPECT_EQ(HtmlEscape(R"(/a?b=<"x">&c='d')"), "/a?b=&lt;&#34;x&#34;&gt;&amp;c=&#39;d&#39;");
}

TEST(SniffContentType, Table) {
  // Inputs are std::string so that NUL bytes count as data. The mp4 literal is split after \x18
  // because the "f" of "ftyp" would otherwise be read as another hex digit. In the last row "LP"
  // sits at offset 34 (4 + 30) and wins over the zip signature at the start.
  const std::pair<std::string, const char*> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {R"({"task":null})", "text/plain; charset=utf-8"},
      {"plain \xc3\xa9 text\r\n\t\x1b", "text/plain; charset=utf-8"},  // ESC is not binary
      {"a\x00b"s, "application/octet-stream"},
      {"\x01", "application/octet-stream"},
      {" \t\n<!DOCTYPE html><title>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<HtMl lang=en>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // no tag-ending byte
      {"<p>hi", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"wOFF\x00\x01"s, "font/woff"},
      {".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"\xfe\xff", "text/plain; charset=utf-8"},  // a byte order mark needs four bytes
      {"PK\x03\x04" + std::string(30, 'x') + "LP", "application/vnd.ms-fontobject"},
  };
  for (const auto& [data, type] : cases) EXPECT_EQ(SniffContentType(data), type) << data;
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  // The NUL is at index 512, just outside the examined bytes; on the next line it is at index 511,
  // the last one examined, and turns the result binary.
  EXPECT_EQ(SniffContentType(std::string(512, 'a') + "\x00"s), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType(std::string(511, 'a') + "\x00"s), "application/octet-stream");
}

TEST(HttpDate, IsImfFixdate) {
  using namespace std::chrono;
  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(HttpDate(system_clock::time_point(seconds(784111777))),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  // Fractions of a second are cut off, not rounded: 999 ms past the epoch is still second 00.
  EXPECT_EQ(HttpDate(system_clock::time_point(seconds(0)) + milliseconds(999)),
            "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(AcceptPause, DoublesFrom5msUpTo1s) {
  // Zero stands for no pause so far, and the step from it gives 5 ms. Each result is fed back in,
  // so 640 ms would double to 1280 but is held at 1000, and stays there.
  std::chrono::milliseconds pause{0};
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    pause = NextAcceptPause(pause);
    seen.push_back(FormatPause(pause));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms",
                                            "640ms", "1s", "1s"}));
  // From one second up the text switches to seconds and keeps the fraction.
  EXPECT_EQ(FormatPause(std::chrono::milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace leaseq::http
