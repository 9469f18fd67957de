#include "json/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "bson_dump.h"

namespace leaseq::json {
namespace {

using testing::Dump;

// A record shaped like the service's request bodies, plus a key holding a "k".
struct Record {
  int64_t seconds = 0;
  std::optional<int64_t> delay;
  std::string id;
  std::string kind;
  Payload payload;
};

constexpr size_t kIdKeep = kIdHexDigits + 1;

// Feeds `body` in pieces of `piece` bytes (0: all at once), stopping when the decoder is done.
DecodeStatus Decode(std::string_view body, size_t piece, Record* r) {
  RecordDecoder d;
  d.BindInt64("seconds_to_execute", &r->seconds);
  d.BindOptionalInt64("delay", &r->delay);
  d.BindString("id", &r->id, kIdKeep);
  d.BindString("kind", &r->kind, 100);
  d.BindPayload("payload", &r->payload);
  if (piece == 0) piece = body.size();
  for (size_t at = 0; at < body.size(); at += piece) {
    if (d.Feed(body.substr(at, piece))) break;
  }
  return d.Finish();
}

std::string Nest(int levels) {
  return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

const std::string kFffd = "\xEF\xBF\xBD";

struct Case {
  std::string body;
  bool ok;
  int64_t seconds = 0;
  std::optional<int64_t> delay = std::nullopt;
  std::string id = "unchanged";  // what the decoder starts from
  std::string kind = "";
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> kCases = {
      // The body's own kind.
      {"{}", true},
      {"null", true},
      {"", false},
      {" \t\r\n", false},
      {"[]", false},
      {"\"x\"", false},
      {"5", false},
      {"true", false},
      {"nul", false},
      // Leading bytes: only the four whitespace characters.
      {" \t\r\n{\"seconds_to_execute\":5}", true, 5},
      {"\v{}", false},
      {"\f{}", false},
      {"\xEF\xBB\xBF{}", false},
      // Only the first value counts, whatever follows.
      {"{\"seconds_to_execute\":1} trailing", true, 1},
      {"{\"seconds_to_execute\":1}{\"seconds_to_execute\":2}", true, 1},
      {std::string("{}\xFF\0]", 5), true},
      {"nullx", true},
      // Malformed or unfinished values.
      {"{", false},
      {"{\"seconds_to_execute\":1", false},
      {"{\"seconds_to_execute\":}", false},
      {"{\"seconds_to_execute\":1,}", false},
      {"{,}", false},
      {"{\"a\" 1}", false},
      {"{'a':1}", false},
      {"{\"a\":[1,]}", false},
      {"{\"a\":tru}", false},
      {"{\"a\":\"x}", false},
      {"{\"a\":\"a\nb\"}", false},
      {"{\"a\":\"\\x\"}", false},
      {"{\"a\":\"\\u12G4\"}", false},
      {"{\"a\":01}", false},
      {"{\"a\":1.}", false},
      {"{\"a\":.5}", false},
      {"{\"a\":1e}", false},
      {"{\"a\":-}", false},
      {"{\"a\":+1}", false},
      // Names: exact, ASCII case, U+017F for s, U+212A for k, escapes resolved first.
      {"{\"SECONDS_TO_EXECUTE\":7}", true, 7},
      {"{\"Seconds_To_Execute\":7}", true, 7},
      {"{\"\xC5\xBF"
       "econds_to_execute\":7}",
       true, 7},
      {"{\"\\u017Feconds_to_execute\":7}", true, 7},
      {"{\"\\u0053econds_to_execute\":7}", true, 7},
      {"{\"\\u0069\\u0044\":\"a\"}", true, 0, std::nullopt, "a"},
      {"{\"\xE2\x84\xAAind\":\"a\"}", true, 0, std::nullopt, "unchanged", "a"},
      {"{\"\\u212aIND\":\"a\"}", true, 0, std::nullopt, "unchanged", "a"},
      // Near misses are unknown members, skipped.
      {"{\"seconds-to-execute\":7}", true},
      {"{\"secondstoexecute\":7}", true},
      {"{\"seconds_to_execute \":7}", true},
      {"{\"\\u0131d\":\"a\"}", true},      // dotless i
      {"{\"\\u0130D\":\"a\"}", true},      // capital I with dot
      {"{\"\xE1\xBA\x9E\":\"a\"}", true},  // capital sharp s
      {"{\"\\u006b\\u0000ind\":\"a\"}", true},
      {"{\"x\":[1,{\"id\":\"z\"},\"s\"],\"seconds_to_execute\":3,\"y\":null}", true, 3},
      {"{\"\xFF\":1,\"id\":\"a\"}", true, 0, std::nullopt, "a"},
      // Repeated keys: body order, the last one wins; null leaves the field as it was.
      {"{\"seconds_to_execute\":1,\"SECONDS_TO_EXECUTE\":2}", true, 2},
      {"{\"seconds_to_execute\":5,\"seconds_to_execute\":null}", true, 5},
      {"{\"delay\":5,\"delay\":null}", true},
      {"{\"delay\":null,\"Delay\":5}", true, 0, 5},
      {"{\"id\":\"a\",\"id\":null}", true, 0, std::nullopt, "a"},
      {"{\"id\":\"\"}", true, 0, std::nullopt, ""},
      {"{\"id\":\"a\",\"ID\":\"b\"}", true, 0, std::nullopt, "b"},
      {"{\"seconds_to_execute\":null,\"delay\":null,\"id\":null}", true},
      // Type errors fail, but only once the value has been read in full.
      {"{\"seconds_to_execute\":\"5\"}", false},
      {"{\"seconds_to_execute\":true}", false},
      {"{\"seconds_to_execute\":[]}", false},
      {"{\"seconds_to_execute\":{}}", false},
      {"{\"delay\":\"1\"}", false},
      {"{\"id\":12}", false},
      {"{\"id\":[\"a\"]}", false},
      {"{\"id\":12,\"seconds_to_execute\":1}", false},
      {"{\"id\":12,\"seconds_to_execute\":", false},
      {"{\"id\":12,\"seconds_to_execute\":1", false},
      {"{\"id\":12,\"id\":\"a\"}", false},
      // Integer fields: integer literals in the int64 range only.
      {"{\"seconds_to_execute\":9223372036854775807}", true, INT64_MAX},
      {"{\"seconds_to_execute\":-9223372036854775808}", true, INT64_MIN},
      {"{\"seconds_to_execute\":9223372036854775808}", false},
      {"{\"seconds_to_execute\":-9223372036854775809}", false},
      {"{\"seconds_to_execute\":100000000000000000000000}", false},
      {"{\"seconds_to_execute\":-5}", true, -5},
      {"{\"seconds_to_execute\":-0}", true, 0},
      {"{\"seconds_to_execute\":1.0}", false},
      {"{\"seconds_to_execute\":1e2}", false},
      {"{\"seconds_to_execute\":1E+2}", false},
      {"{\"delay\":-1000000000}", true, 0, -1000000000},
      {"{\"delay\":1.5}", false},
      // Strings: lone surrogates and bytes that are not UTF-8 become U+FFFD.
      {"{\"id\":\"\\ud800\"}", true, 0, std::nullopt, kFffd},
      {"{\"id\":\"\\udc00\"}", true, 0, std::nullopt, kFffd},
      {"{\"id\":\"\\ud800x\"}", true, 0, std::nullopt, kFffd + "x"},
      {"{\"id\":\"\\ud800\\n\"}", true, 0, std::nullopt, kFffd + "\n"},
      {"{\"id\":\"\\ud800\\ud800\\udc00\"}", true, 0, std::nullopt, kFffd + "\xF0\x90\x80\x80"},
      {"{\"id\":\"\\uD83D\\uDE00\"}", true, 0, std::nullopt, "\xF0\x9F\x98\x80"},
      {"{\"id\":\"\\u00e9\\\"\\\\\\/\\b\\f\\r\\t\"}", true, 0, std::nullopt,
       "\xC3\xA9\"\\/\b\f\r\t"},
      {"{\"id\":\"\xC3\xA9\"}", true, 0, std::nullopt, "\xC3\xA9"},
      {"{\"id\":\"\xFF\"}", true, 0, std::nullopt, kFffd},
      {"{\"id\":\"\xC3\"}", true, 0, std::nullopt, kFffd},
      {"{\"id\":\"\xE2\x82x\"}", true, 0, std::nullopt, kFffd + kFffd + "x"},
      {"{\"id\":\"\xC0\xAF\"}", true, 0, std::nullopt, kFffd + kFffd},
      {"{\"id\":\"\xED\xA0\x80\"}", true, 0, std::nullopt, kFffd + kFffd + kFffd},
      {"{\"id\":\"\xF4\x90\x80\x80\"}", true, 0, std::nullopt, kFffd + kFffd + kFffd + kFffd},
      {"{\"id\":\"\xF0\x9F\x98\x80\"}", true, 0, std::nullopt, "\xF0\x9F\x98\x80"},
      // A string longer than it is kept: cut, so the caller sees it as too long.
      {"{\"id\":\"" + std::string(30, 'a') + "\"}", true, 0, std::nullopt, std::string(25, 'a')},
      // Nesting: 10000 levels of arrays and objects, not 10001.
      {Nest(10000), true},
      {Nest(10001), false},
  };
  return kCases;
}

TEST(RecordDecoder, DecodesBodiesInAnyPieces) {
  for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE("piece " + std::to_string(piece) + " body " + c.body.substr(0, 80));
      Record r;
      r.id = "unchanged";  // a failing body sets nothing
      DecodeStatus st = Decode(c.body, piece, &r);
      if (!c.ok) {
        EXPECT_EQ(st, DecodeStatus::kInvalid);
        EXPECT_EQ(r.id, "unchanged");
        continue;
      }
      ASSERT_EQ(st, DecodeStatus::kOk);
      EXPECT_EQ(r.seconds, c.seconds);
      EXPECT_EQ(r.delay, c.delay);
      EXPECT_EQ(r.id, c.id);
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(r.payload.doc, nullptr);
    }
  }
}

TEST(RecordDecoder, StopsAtTheEndOfTheFirstValue) {
  RecordDecoder d;
  int64_t v = 0;
  d.BindInt64("a", &v);
  EXPECT_FALSE(d.Feed("  {\"a\""));
  EXPECT_FALSE(d.Feed(":4"));  // the number may go on
  EXPECT_TRUE(d.Feed("2}\xFF"));
  EXPECT_EQ(d.Finish(), DecodeStatus::kOk);
  EXPECT_EQ(v, 42);

  RecordDecoder bad;
  EXPECT_TRUE(bad.Feed("[1,"));  // the wrong kind of body: no need to read on
  EXPECT_EQ(bad.Finish(), DecodeStatus::kInvalid);
}

TEST(RecordDecoder, DecodeFromReadsUntilDone) {
  std::string body = "{\"a\":7} and never read";
  size_t at = 0, reads = 0;
  auto read = [&](char* buf, size_t cap) {
    ++reads;
    size_t n = std::min<size_t>({cap, 2, body.size() - at});
    std::copy_n(body.data() + at, n, buf);
    at += n;
    return ReadResult{n, false};
  };
  RecordDecoder d;
  int64_t v = 0;
  d.BindInt64("a", &v);
  EXPECT_EQ(DecodeFrom(d, read), DecodeStatus::kOk);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(reads, 4u);

  RecordDecoder e;
  auto fail = [](char*, size_t) { return ReadResult{0, true}; };
  EXPECT_EQ(DecodeFrom(e, fail), DecodeStatus::kInvalid);
  RecordDecoder empty;
  auto eof = [](char*, size_t) { return ReadResult{0, false}; };
  EXPECT_EQ(DecodeFrom(empty, eof), DecodeStatus::kInvalid);
}

}  // namespace
}  // namespace leaseq::json

namespace leaseq::json {
namespace {

// A strict decoder refuses the first top-level member no key matches, naming it; what lies
// inside a payload or any other value is never judged. Cut at every piece size.
TEST(RecordDecoder, StrictRefusesUnknownTopLevelMembersOnly) {
  const struct {
    std::string body;
    bool ok;
    std::string unknown;
  } cases[] = {
      {R"({"seconds_to_execute":5,"payload":{"to":"x","nested":{"deep":1}}})", true, ""},
      {R"({"SECONDS_TO_EXECUTE":5,"Payload":{}})", true, ""},
      {R"({"to":"ada@example.org"})", false, "to"},
      {R"({"payload":{},"seconds_to_exec":30,"later":1})", false, "seconds_to_exec"},
      {R"({"payload":{},"x\u0041y":1})", false, "xAy"},
      {R"({"":1})", false, ""},
      // A long name is reported by its first characters, however the body is cut.
      {"{\"" + std::string(300, 'a') + "\":1}", false, std::string(255, 'a') + "..."},
      {"{}", true, ""},
      {"null", true, ""},
      {R"({"payload":{},"extra":)", false, ""},  // incomplete: refused as ever
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(c.body + " in pieces of " + std::to_string(piece));
      int64_t seconds = 0;
      Payload payload;
      std::string unknown;
      RecordDecoder d;
      d.BindInt64("seconds_to_execute", &seconds);
      d.BindPayload("payload", &payload);
      d.RejectUnknownMembers(&unknown);
      const size_t step = piece == 0 ? c.body.size() : piece;
      for (size_t at = 0; at < c.body.size(); at += step) {
        if (d.Feed(std::string_view(c.body).substr(at, step))) break;
      }
      EXPECT_EQ(d.Finish() == DecodeStatus::kOk, c.ok);
      EXPECT_EQ(unknown, c.unknown);
      if (!c.ok) {
        EXPECT_EQ(seconds, 0) << "nothing set";
      }
    }
  }
}

// An optional string tells a missing or null member from the empty string.
TEST(RecordDecoder, OptionalStringsTellAbsentFromEmpty) {
  const struct {
    const char* body;
    std::optional<std::string> after;
  } cases[] = {
      {"{}", std::nullopt},
      {R"({"after":null})", std::nullopt},
      {R"({"after":""})", std::string()},
      {R"({"after":"mail"})", std::string("mail")},
      {R"({"after":"x","after":null})", std::nullopt},
      {R"({"after":null,"after":"y"})", std::string("y")},
      {R"({"after":"abcdefgh"})", std::string("abcd")},  // kept as bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<std::string> after = std::string("before");
    RecordDecoder d;
    d.BindOptionalString("after", &after, 4);
    d.Feed(c.body);
    ASSERT_EQ(d.Finish(), DecodeStatus::kOk);
    if (std::string_view(c.body) == "{}") {
      EXPECT_EQ(after, std::string("before")) << "no member leaves it as it was";
    } else {
      EXPECT_EQ(after, c.after);
    }
  }
  std::optional<std::string> after;
  RecordDecoder d;
  d.BindOptionalString("after", &after, 4);
  d.Feed(R"({"after":5})");
  EXPECT_EQ(d.Finish(), DecodeStatus::kInvalid);
}

}  // namespace
}  // namespace leaseq::json
