// The server's pure helpers: path cleaning, content sniffing, dates, accept pauses.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/path.h"
#include "http/sniff.h"
#include "http/wire.h"

namespace leaseq::http {
namespace {

using namespace std::string_literals;

// Dot segments are recognised after decoding, so "/a/%2e%2E/b" drops "a" and gives "/b", but a
// segment that stays is copied with its escapes. Going above the root stays at the root. A final
// "." leaves no slash behind ("/a/." gives "/a"), while "/a/./" keeps the slash it ends with.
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

TEST(DecodeSegments, DecodesEachSegment) {
  // The root path still has one segment, an empty one, and a trailing slash likewise adds an empty
  // segment at the end.
  EXPECT_EQ(DecodeSegments("/"), std::vector<std::string>{""});
  EXPECT_EQ(DecodeSegments("/a%2Fb/c%20d/"), (std::vector<std::string>{"a/b", "c d", ""}));
  // The s suffix keeps the zero byte; a plain literal would end at it and compare against an empty
  // string.
  EXPECT_EQ(DecodeSegments("/%00"), std::vector<std::string>{"\0"s});
  for (const char* good : {"/", "/a%2Fb/c%20d/", "/%00", "/a/%41%42"}) {
    EXPECT_TRUE(WellFormedPath(good)) << good;
  }
  // "/%4/1" shows that an escape cannot take its second digit from beyond a slash. Both functions
  // must agree on what is malformed.
  for (const char* bad : {"", "a/b", "/%", "/%4", "/%zz", "/ok/%g0", "/%4/1", "/a%2"}) {
    EXPECT_FALSE(DecodeSegments(bad)) << bad;
    EXPECT_FALSE(WellFormedPath(bad)) << bad;
  }
}

TEST(HtmlEscape, EscapesMarkup) {
  EXPECT_EQ(HtmlEscape(R"(/a?b=<"x">&c='d')"), "/a?b=&lt;&#34;x&#34;&gt;&amp;c=&#39;d&#39;");
}

TEST(SniffContentType, Table) {
  // Literals with zero bytes carry the s suffix so the length survives. The mp4 literal is split
  // after \x18 because the f of "ftyp" would otherwise be read as another hex digit; 0x18 is 24,
  // the size of that whole box.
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
      {"\xfe\xff\x00h", "text/plain; charset=utf-16be"},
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
  };
  for (const auto& [data, type] : cases) EXPECT_EQ(SniffContentType(data), type) << data;
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  // Here the zero byte has index 512, just outside the window; in the next line it has index 511,
  // the last byte looked at.
  EXPECT_EQ(SniffContentType(std::string(512, 'a') + "\x00"s), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType(std::string(511, 'a') + "\x00"s), "application/octet-stream");
}

TEST(HttpDate, IsImfFixdate) {
  using namespace std::chrono;
  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(HttpDate(system_clock::time_point(seconds(784111777))),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  // The 999 milliseconds are dropped, not rounded up to the next second.
  EXPECT_EQ(HttpDate(system_clock::time_point(seconds(0)) + milliseconds(999)),
            "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(AcceptPause, DoublesFrom5msUpTo1s) {
  std::chrono::milliseconds pause{0};
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    // Each pause is computed from the previous one, with zero as the start: 5ms doubled seven
    // times is 640ms, and the next doubling, 1280ms, is cut to 1s and stays there.
    pause = NextAcceptPause(pause);
    seen.push_back(FormatPause(pause));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms",
                                            "640ms", "1s", "1s"}));
  EXPECT_EQ(FormatPause(std::chrono::milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace leaseq::http
