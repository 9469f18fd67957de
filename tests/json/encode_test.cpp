/*
 * Checks the exact text the JSON writer produces for doubles, hand-driven records, strings and
 * whole BSON documents. Stored documents are parsed from extended JSON by Bson, or appended or
 * patched by hand where that text cannot express them, and then pass through Write, which turns a
 * refusal into "<fail>" so that successes and failures share one table. The decimal test goes
 * further: it feeds the written text to a RecordDecoder and writes the resulting payload again, so
 * it depends on decoder and writer agreeing on which numbers become decimal128.
 */
#include "json/encode.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "json/decode.h"
#include "support/bson_json.h"

namespace leaseq::json {
namespace {

using test::Bson;

// The document written alone; "<fail>" when the writer refuses it.
std::string Write(const bson_t* doc) {
  Writer w;
  // Release is reached only after the whole document was accepted, so a caller never sees the
  // partial text of a refused one.
  if (!w.BsonDocument(doc)) return "<fail>";
  return w.Release();
}

TEST(FormatDouble, ShortestFormWithPlainAndExponentRanges) {
  // Magnitudes from 1e-6 up to, but not including, 1e21 are written without an exponent: 1e-6
  // gives 0.000001 while 9.99e-7 keeps its exponent, and 1e20 is spelled out while 1e21 is not.
  // Places past the shortest digits are filled with zeros, so 12345678901234567890.0 ends in 7000.
  // The last row is 2^53 + 1, which no double can hold; the literal is already rounded to ...992
  // before the call.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5.0, "5"},
      {-5.0, "-5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {2.5, "2.5"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {0.000001234, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {12345678901234567890.0, "12345678901234567000"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(FormatDouble(v), text);
    // Zero and minus zero compare equal as doubles, so the sign of "-0" is checked only by the
    // text comparison above.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;  // reads back
  }
}

TEST(Writer, RecordsAreCompactWithCommasInPlace) {
  Writer w;
  w.BeginObject();
  w.Key("task");
  w.BeginObject();
  w.Key("id");
  w.String("0123456789abcdef01234567");
  w.Key("attempt");
  // The smallest int64 has to be computed: 9223372036854775808 does not fit a signed 64-bit
  // literal, and the minus sign would apply only afterwards.
  w.Int64(-9223372036854775807 - 1);
  w.Key("list");
  w.BeginArray();
  w.Bool(true);
  w.Bool(false);
  w.Null();
  // Two empty containers in a row: each needs a comma before it but none inside, and closing one
  // must restore the comma state of the list around it, or the 0.5 that follows would be joined
  // wrongly.
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  EXPECT_TRUE(w.Double(0.5));
  w.EndArray();
  w.Key("payload");
  w.Null();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.str(),
            "{\"task\":{\"id\":\"0123456789abcdef01234567\",\"attempt\":-9223372036854775808,"
            "\"list\":[true,false,null,[],{},0.5],\"payload\":null}}");

  Writer nan;
  EXPECT_FALSE(nan.Double(std::nan("")));
  EXPECT_FALSE(nan.Double(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(nan.Double(-std::numeric_limits<double>::infinity()));
  // Three refusals in one writer leave no text behind, neither part of a number nor a separator.
  EXPECT_EQ(nan.str(), "");
}

TEST(Writer, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"\"\\/", "\"\\\"\\\\/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"\x7F", "\"\x7F\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xFF", "\"\\ufffd\""},
      {"a\xC3", "\"a\\ufffd\""},
      {"\xE2\x82x", "\"\\ufffd\\ufffdx\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\x80\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
  };
  for (const auto& [in, out] : cases) {
    Writer w;
    w.String(in);
    EXPECT_EQ(w.str(), out);
  }
}

TEST(Writer, StoredDocuments) {
  // Dates drop trailing zeros of the milliseconds: 1704164645670 ends in 670 ms and prints .67,
  // and a whole second prints no fraction. Times before 1970 must round down, not toward zero, so
  // -1 ms is 23:59:59.999 of the day before. Only years 0000 to 9999 are written; one millisecond
  // beyond either end refuses the whole document, as does a non-finite double at whatever depth it
  // sits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "{}"},
      {"{\"z\":1,\"a\":{\"y\":true,\"b\":null}}", "{\"a\":{\"b\":null,\"y\":true},\"z\":1}"},
      {"{\"b\":\"x\",\"a\":1}", "{\"a\":1,\"b\":\"x\"}"},
      // Byte order of UTF-8 names, not code-unit or locale order.
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"\xEF\xBD\x81\":4,\"\xF0\x9F\x98\x80\":5,\"\":6,\"aa\":7,"
       "\"a\":8}",
       "{\"\":6,\"Z\":3,\"a\":8,\"aa\":7,\"z\":2,\"\xC3\xA9\":1,\"\xEF\xBD\x81\":4,"
       "\"\xF0\x9F\x98\x80\":5}"},
      // Arrays keep their order; their documents are sorted too.
      {"{\"l\":[3,1,{\"b\":1,\"a\":[{\"d\":1,\"c\":2}]},[],{}]}",
       "{\"l\":[3,1,{\"a\":[{\"c\":2,\"d\":1}],\"b\":1},[],{}]}"},
      {"{\"<\":\"<>&\"}", "{\"\\u003c\":\"\\u003c\\u003e\\u0026\"}"},
      // Numbers by kind.
      {"{\"i\":{\"$numberInt\":\"-2147483648\"},\"l\":{\"$numberLong\":\"9223372036854775807\"},"
       "\"d\":{\"$numberDouble\":\"1.0\"},\"e\":{\"$numberDouble\":\"-0.0\"},"
       "\"f\":{\"$numberDouble\":\"1e21\"},\"g\":{\"$numberDouble\":\"0.1\"}}",
       "{\"d\":1,\"e\":-0,\"f\":1e+21,\"g\":0.1,\"i\":-2147483648,\"l\":9223372036854775807}"},
      {"{\"d\":{\"$numberDouble\":\"NaN\"}}", "<fail>"},
      {"{\"a\":[{\"d\":{\"$numberDouble\":\"-Infinity\"}}]}", "<fail>"},
      // Other stored kinds.
      {"{\"o\":{\"$oid\":\"0123456789ABCDEF01234567\"}}", "{\"o\":\"0123456789abcdef01234567\"}"},
      {"{\"t\":{\"$date\":{\"$numberLong\":\"0\"}}}", "{\"t\":\"1970-01-01T00:00:00Z\"}"},
      {"{\"t\":{\"$date\":{\"$numberLong\":\"1704164645670\"}}}",
       "{\"t\":\"2024-01-02T03:04:05.67Z\"}"},
      {"{\"t\":{\"$date\":{\"$numberLong\":\"951782400001\"}}}",
       "{\"t\":\"2000-02-29T00:00:00.001Z\"}"},
      {"{\"t\":{\"$date\":{\"$numberLong\":\"-1\"}}}", "{\"t\":\"1969-12-31T23:59:59.999Z\"}"},
      {"{\"t\":{\"$date\":{\"$numberLong\":\"-62167219200000\"}}}",
       "{\"t\":\"0000-01-01T00:00:00Z\"}"},
      {"{\"t\":{\"$date\":{\"$numberLong\":\"253402300799999\"}}}",
       "{\"t\":\"9999-12-31T23:59:59.999Z\"}"},
      {"{\"t\":{\"$date\":{\"$numberLong\":\"-62167219200001\"}}}", "<fail>"},
      {"{\"t\":{\"$date\":{\"$numberLong\":\"253402300800000\"}}}", "<fail>"},
      // The ends of int64: no arithmetic overflow on the way to refusing them.
      {"{\"t\":{\"$date\":{\"$numberLong\":\"-9223372036854775808\"}}}", "<fail>"},
      {"{\"t\":{\"$date\":{\"$numberLong\":\"9223372036854775807\"}}}", "<fail>"},
      {"{\"t\":{\"$date\":{\"$numberLong\":\"-9223372036854775808\"}}}", "<fail>"},
      {"{\"m\":{\"$numberDecimal\":\"1.50\"},\"n\":{\"$numberDecimal\":\"-1E+40\"}}",
       "{\"m\":\"1.50\",\"n\":-1" + std::string(40, '0') + "}"},
      {"{\"b\":{\"$binary\":{\"base64\":\"AQID/w==\",\"subType\":\"00\"}},"
       "\"c\":{\"$binary\":{\"base64\":\"\",\"subType\":\"80\"}}}",
       "{\"b\":\"AQID/w==\",\"c\":\"\"}"},
      {"{\"t\":{\"$timestamp\":{\"t\":5,\"i\":7}}}", "{\"t\":{\"i\":7,\"t\":5}}"},
      {"{\"r\":{\"$regularExpression\":{\"pattern\":\"^a/b\",\"options\":\"im\"}}}",
       "{\"r\":\"/^a/b/im\"}"},
      {"{\"c\":{\"$code\":\"f()\"},\"s\":{\"$symbol\":\"sym\"}}", "{\"c\":\"f()\",\"s\":\"sym\"}"},
      {"{\"u\":{\"$undefined\":true},\"n\":{\"$minKey\":1},\"x\":{\"$maxKey\":1}}",
       "{\"n\":null,\"u\":null,\"x\":null}"},
  };
  for (const auto& [in, out] : cases) {
    leaseq::BsonPtr doc = Bson(in);
    // Ends the test if a row's input did not parse, since Write would otherwise be handed a null
    // document.
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Write(doc.get()), out) << in;
  }
}

// A decimal128 that a put stores (an integer past int64, every digit kept) comes back as
// that integer; every other one, as other programs write them, as a string of its decimal
// text. Either way, what is written and put again is written the same.
TEST(Writer, Decimal128AsPutStoresItElseAsItsText) {
  // A decimal128 coefficient holds at most 34 digits. The largest value is therefore 34 nines with
  // exponent 6111, written out as those nines and 6111 zeros.
  const std::string nines(34, '9');
  // Decimal text as stored, or a raw {low, high} below; the JSON the writer gives.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12345678901234567890", "12345678901234567890"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"1234567890123456789012345678901234", "1234567890123456789012345678901234"},
      {"1E+40", "1" + std::string(40, '0')},
      {"9.999999999999999999999999999999999E+6144", nines + std::string(6111, '0')},
      {"1E+6144", "1" + std::string(6144, '0')},  // clamped to exponent 6111, as a put does
      // Within int64 a put stores an integer, so these came from elsewhere.
      {"9223372036854775807", R"("9223372036854775807")"},
      {"7", R"("7")"},
      {"0", R"("0")"},
      {"-0", R"("-0")"},
      {"1000", R"("1000")"},
      {"1.2E+3", R"("1.2E+3")"},
      // The same value as a put stores, in another form.
      {"10E+39", R"("1.0E+40")"},
      {"100000000000000000000000000000000000000000",
       R"("1.000000000000000000000000000000000E+41")"},
      // Fractions keep every digit; no double in between.
      {"1.50", R"("1.50")"},
      {"5.0", R"("5.0")"},
      {"0.1000000000000000000000000001", R"("0.1000000000000000000000000001")"},
      {"-2.5E-8", R"("-2.5E-8")"},
      {"0E-10", R"("0E-10")"},
      {"-1E-6176", R"("-1E-6176")"},
      {"NaN", R"("NaN")"},
      {"Infinity", R"("Infinity")"},
      {"-Infinity", R"("-Infinity")"},
  };
  // Writes the decimal, then decodes that text as a payload and writes it again. A bare number
  // must come back as the same decimal and a quoted one as a plain string, so both print
  // unchanged. The ASSERT inside returns from the lambda alone, so later rows still run.
  auto check = [](const bson_decimal128_t& dec, const std::string& out) {
    leaseq::BsonPtr doc = leaseq::NewBson();
    bson_append_decimal128(doc.get(), "v", -1, &dec);
    const std::string written = Write(doc.get());
    EXPECT_EQ(written, "{\"v\":" + out + "}");
    RecordDecoder d;
    Payload p;
    d.BindPayload("payload", &p);
    d.Feed("{\"payload\":" + written + "}");
    ASSERT_EQ(d.Finish(), DecodeStatus::kOk);
    EXPECT_EQ(Write(p.doc.get()), written);
  };
  for (const auto& [text, out] : cases) {
    SCOPED_TRACE(text);
    bson_decimal128_t dec;
    ASSERT_TRUE(bson_decimal128_from_string(text.c_str(), &dec));
    check(dec, out);
  }
  // Coefficients past 34 digits are not canonical: never a number, the text as libbson
  // gives it.
  bson_decimal128_t wide, large;
  wide.low = UINT64_MAX;
  // 6176 is the exponent bias, so the exponent is zero. The 49 low bits here and the 64 in low are
  // all ones, making the coefficient 2^113 - 1, which has 35 digits.
  wide.high = (uint64_t{6176} << 49) | ((uint64_t{1} << 49) - 1);
  check(wide, R"("10384593717069655257060992658440191")");
  large.low = 0;
  // The two bits set by 3 << 61 select the other decimal128 layout, where the exponent starts at
  // bit 47. Its implied leading bits put the coefficient past 34 digits, so it counts as zero and
  // the 5 has no effect.
  large.high = (uint64_t{3} << 61) | (uint64_t{6176} << 47) | 5;
  check(large, R"("0")");
}

TEST(Writer, RepeatedNameWrittenOnceWithItsLastValue) {
  leaseq::BsonPtr doc = leaseq::NewBson();
  // The append calls do not look for an existing name, so the document really holds "b" twice,
  // with different types.
  bson_append_int32(doc.get(), "b", -1, 1);
  bson_append_int32(doc.get(), "a", -1, 2);
  bson_append_utf8(doc.get(), "b", -1, "last", -1);
  bson_append_utf8(doc.get(), "s", -1, "\xFF<", -1);  // stored by other means: not UTF-8
  EXPECT_EQ(Write(doc.get()), "{\"a\":2,\"b\":\"last\",\"s\":\"\\ufffd\\u003c\"}");
}

TEST(Writer, FailsOnCorruptDocument) {
  leaseq::BsonPtr doc = Bson("{\"a\":{\"b\":\"c\"}}");
  std::vector<uint8_t> bytes(bson_get_data(doc.get()), bson_get_data(doc.get()) + doc->len);
  // Bytes 0 to 3 hold the outer length, byte 4 the type and bytes 5 and 6 the name "a" with its
  // terminator, so byte 7 is the low byte of the embedded length. The whole document is only 22
  // bytes long.
  bytes[7] = 100;  // the embedded document claims more bytes than there are
  bson_t bad;
  // This checks the outer length and final zero byte but not the elements, so it succeeds and the
  // damage is met only while writing. The view borrows bytes, which must outlive it.
  ASSERT_TRUE(bson_init_static(&bad, bytes.data(), bytes.size()));
  EXPECT_EQ(Write(&bad), "<fail>");
}

// Deeply nested payloads must not cost stack: request threads run on small stacks.
TEST(Writer, DeepNestingOnASmallStack) {
  const int kDepth = 9998;
  std::string json = "{\"a\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  leaseq::BsonPtr doc = leaseq::NewBson();
  {
    // Built bottom-up by hand: libbson's own JSON reader stops at 100 levels.
    std::vector<leaseq::BsonPtr> levels;
    leaseq::BsonPtr inner = leaseq::NewBson();
    // The innermost array already exists, so kDepth - 1 wraps give kDepth arrays. Each append
    // copies the inner document, which is why it can be replaced right after.
    for (int i = 1; i < kDepth; ++i) {
      leaseq::BsonPtr outer = leaseq::NewBson();
      bson_append_array(outer.get(), "0", 1, inner.get());
      inner = std::move(outer);
    }
    bson_append_array(doc.get(), "a", 1, inner.get());
  }
  // A thread gets a single pointer, so input and result travel together. The struct lives on this
  // stack frame and must stay until the join.
  struct Job {
    const bson_t* doc;
    std::string out;
  } job{doc.get(), ""};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 128 KiB shared by 9998 levels is about 13 bytes each, too little for a stack frame per level,
  // so a recursive writer would overflow here.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  j->out = Write(j->doc);
                  return nullptr;
                },
                &job),
            0);
  // The result may be read only after the join, which also makes the thread's write to it visible
  // here.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.out, json);
}

}  // namespace
}  // namespace leaseq::json
