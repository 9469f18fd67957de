// The payload member: JSON object to BSON document, and what cannot become one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson_dump.h"
#include "json/decode.h"
#include "json/encode.h"

namespace leaseq::json {
namespace {

using testing::Dump;

struct Result {
  DecodeStatus status;
  std::string doc;  // Dump() of the payload when kOk
};

Result DecodePayload(std::string_view body, size_t piece = 0) {
  RecordDecoder d;
  Payload p;
  int64_t seconds = 0;
  d.BindPayload("payload", &p);
  d.BindInt64("seconds_to_execute", &seconds);
  if (piece == 0) piece = body.size();
  for (size_t at = 0; at < body.size(); at += piece) {
    if (d.Feed(body.substr(at, piece))) break;
  }
  DecodeStatus st = d.Finish();
  return {st, st == DecodeStatus::kOk ? Dump(p.doc.get()) : ""};
}

std::string Body(const std::string& payload) { return "{\"payload\":" + payload + "}"; }

constexpr auto kOk = DecodeStatus::kOk;
constexpr auto kInvalid = DecodeStatus::kInvalid;
constexpr auto kTooLarge = DecodeStatus::kPayloadTooLarge;

TEST(Payload, BecomesTheDocumentOfItsMembers) {
  struct Case {
    std::string body;
    DecodeStatus status;
    std::string doc;
  };
  const std::string zeros(400, '0');
  const std::string digits34 = "1234567890123456789012345678901234";
  const std::vector<Case> cases = {
      {"{}", kOk, "null"},
      {Body("null"), kOk, "null"},
      {Body("{}"), kOk, "{}"},
      {"{\"PAYLOAD\":{\"a\":1}}", kOk, "{\"a\":1}"},
      {Body("{\"b\":1,\"a\":{\"c\":[1,2]}}"), kOk, "{\"b\":1,\"a\":{\"c\":[1,2]}}"},
      {Body("{\"a\":[],\"b\":[[],{}],\"c\":[null,true,false,\"s\",{\"x\":[0]}]}"), kOk,
       "{\"a\":[],\"b\":[[],{}],\"c\":[null,true,false,\"s\",{\"x\":[0]}]}"},
      // Integer literals: int32, else int64, else a decimal128 that holds every digit, else
      // double; "-0" and everything else double.
      {Body("{\"a\":2147483647,\"b\":-2147483648,\"c\":2147483648,\"d\":-2147483649}"), kOk,
       "{\"a\":2147483647,\"b\":-2147483648,\"c\":2147483648L,\"d\":-2147483649L}"},
      {Body("{\"a\":9223372036854775807,\"b\":-9223372036854775808}"), kOk,
       "{\"a\":9223372036854775807L,\"b\":-9223372036854775808L}"},
      {Body("{\"a\":9223372036854775808,\"b\":12345678901234567890,\"c\":-9223372036854775809}"),
       kOk, "{\"a\":9223372036854775808m,\"b\":12345678901234567890m,\"c\":-9223372036854775809m}"},
      {Body("{\"a\":" + digits34 + ",\"b\":" + digits34 + "5,\"c\":" + digits34 + "0}"), kOk,
       "{\"a\":" + digits34 +
           "m,\"b\":1.234567890123457e+34d,\"c\":1.234567890123456789012345678901234E+34m}"},
      {Body("{\"a\":1" + std::string(40, '0') + ",\"b\":-1" + std::string(6144, '0') + "}"), kOk,
       "{\"a\":1E+40m,\"b\":-1.000000000000000000000000000000000E+6144m}"},
      {Body("{\"a\":1.0,\"b\":1e2,\"c\":-0,\"d\":-0.0,\"e\":0.1,\"f\":2.5E-3}"), kOk,
       "{\"a\":1d,\"b\":100d,\"c\":-0d,\"d\":-0d,\"e\":0.1d,\"f\":0.0025d}"},
      {Body("{\"a\":5e-324,\"b\":1e-400,\"c\":-1e-400,\"d\":1.7976931348623157e308}"), kOk,
       "{\"a\":5e-324d,\"b\":0d,\"c\":-0d,\"d\":1.7976931348623157e+308d}"},
      {Body("{\"a\":1e0000000000000000000000002,\"b\":0." + zeros + "1e400}"), kOk,
       "{\"a\":100d,\"b\":0.1d}"},
      // Digits far past a double's precision still round correctly, however many.
      {Body("{\"a\":1" + std::string(2000, '0') + "e-2000,\"b\":0.1" + std::string(2000, '0') +
            "1}"),
       kOk, "{\"a\":1d,\"b\":0.1d}"},
      // 2^53 + 1 lies exactly between two doubles; a digit far behind decides upwards.
      {Body("{\"a\":9007199254740993.0,\"b\":9007199254740993." + std::string(1000, '0') + "1}"),
       kOk, "{\"a\":9007199254740992d,\"b\":9007199254740994d}"},
      {Body("{\"a\":1e400}"), kInvalid, ""},
      {Body("{\"a\":-1e400}"), kInvalid, ""},
      {Body("{\"a\":[1" + zeros + "]}"), kOk, "{\"a\":[1E+400m]}"},
      {Body("{\"a\":1" + std::string(6145, '0') + "}"), kInvalid, ""},
      // Strings: valid UTF-8 always; U+0000 is fine in a value, not in a name.
      {Body("{\"s\":\"\\ud800\xFF\\u0000\xC3\xA9\"}"), kOk,
       "{\"s\":\"\\xEF\\xBF\\xBD\\xEF\\xBF\\xBD\\x00\\xC3\\xA9\"}"},
      {Body("{\"\\u00e9\\ud800\":1}"), kOk, "{\"\\xC3\\xA9\\xEF\\xBF\\xBD\":1}"},
      {Body("{\"a\\u0000b\":1}"), kInvalid, ""},
      {Body("{\"x\":{\"y\":[{\"\\u0000\":1}]}}"), kInvalid, ""},
      // A repeated name keeps its last value, at every level.
      {Body("{\"a\":1,\"b\":2,\"a\":3}"), kOk, "{\"a\":3,\"b\":2}"},
      {Body("{\"x\":{\"k\":1,\"k\":{\"z\":1}},\"y\":[{\"q\":1,\"q\":null}]}"), kOk,
       "{\"x\":{\"k\":{\"z\":1}},\"y\":[{\"q\":null}]}"},
      {Body("{\"a\":{\"p\":1},\"b\":\"s\",\"a\":{\"q\":2},\"a\":[3]}"), kOk,
       "{\"a\":[3],\"b\":\"s\"}"},
      {"{\"payload\":{\"a\":1},\"payload\":{\"b\":2}}", kOk, "{\"b\":2}"},
      {"{\"payload\":{\"a\":1},\"payload\":null}", kOk, "null"},
      // Only an object or null.
      {Body("[]"), kInvalid, ""},
      {Body("\"{}\""), kInvalid, ""},
      {Body("1"), kInvalid, ""},
      {Body("true"), kInvalid, ""},
      {"{\"payload\":[1],\"payload\":{}}", kInvalid, ""},
      // Still JSON first.
      {Body("{\"a\":1,}"), kInvalid, ""},
      {Body("{\"a\":[1,{\"b\":}]}"), kInvalid, ""},
  };
  for (size_t piece : {size_t{0}, size_t{1}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body.substr(0, 100) + " piece " + std::to_string(piece));
      Result r = DecodePayload(c.body, piece);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.doc, c.doc);
    }
  }
}

TEST(Payload, DeepNestingWithinTheLimit) {
  // The body, the payload and 9998 arrays: 10000 levels.
  std::string payload = "{\"a\":" + std::string(9998, '[') + std::string(9998, ']') + "}";
  RecordDecoder d;
  Payload p;
  d.BindPayload("payload", &p);
  d.Feed(Body(payload));
  ASSERT_EQ(d.Finish(), kOk);
  Writer w;  // walks without recursion, unlike Dump()
  ASSERT_TRUE(w.BsonDocument(p.doc.get()));
  EXPECT_EQ(w.str(), payload);
  std::string deeper = "{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  EXPECT_EQ(DecodePayload(Body(deeper)).status, kInvalid);
}

TEST(Payload, SizeLimitOfTheDocument) {
  // {"s": <string>} takes the string's length plus 13 bytes.
  auto body = [](size_t len, const std::string& after = "}") {
    return "{\"payload\":{\"s\":\"" + std::string(len, 'x') + "\"}" + after;
  };
  const size_t fits = kMaxPayloadBytes - 13;
  EXPECT_EQ(DecodePayload(body(fits), 1 << 16).status, kOk);
  EXPECT_EQ(DecodePayload(body(fits + 1), 1 << 16).status, kTooLarge);
  // Well-formedness and type errors still come first.
  EXPECT_EQ(DecodePayload(body(fits + 1, ""), 1 << 16).status, kInvalid);
  EXPECT_EQ(DecodePayload(body(fits + 1, ",\"seconds_to_execute\":\"1\"}"), 1 << 16).status,
            kInvalid);
  EXPECT_EQ(DecodePayload(body(fits + 1, ",\"payload\":{\"a\":1e999}}"), 1 << 16).status, kInvalid);
  const std::string big = "{\"payload\":{\"s\":\"" + std::string(fits + 1, 'x') + "\"";
  EXPECT_EQ(DecodePayload(big + ",\"\\u0000\":1}}", 1 << 16).status, kInvalid);
  EXPECT_EQ(DecodePayload(big + ",\"n\":[1e400]}}", 1 << 16).status, kInvalid);
  // A later payload replaces the one that was too large.
  Result later = DecodePayload(body(fits + 1, ",\"payload\":{\"a\":1}}"), 1 << 16);
  EXPECT_EQ(later.status, kOk);
  EXPECT_EQ(later.doc, "{\"a\":1}");
}

}  // namespace
}  // namespace leaseq::json
