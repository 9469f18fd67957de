// Random payloads, fed in random pieces, through the decoder and back out of the writer.
// Each generated value carries what it must decode to and how it must be written, built
// from small tokens whose forms are known, so the check does not lean on the code it tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bson_dump.h"
#include "json/decode.h"
#include "json/encode.h"

namespace leaseq::json {
namespace {

struct Token {
  const char* input;   // as it stands in the request
  const char* stored;  // decoded bytes
  const char* output;  // as the writer writes it
};

const Token kTokens[] = {
    {"a", "a", "a"},
    {"Z", "Z", "Z"},
    {"_", "_", "_"},
    {"\\u0061", "a", "a"},
    {"\\n", "\n", "\\n"},
    {"\\t", "\t", "\\t"},
    {"\\\"", "\"", "\\\""},
    {"\\\\", "\\", "\\\\"},
    {"\\/", "/", "/"},
    {"\\u0001", "\x01", "\\u0001"},
    {"\\u007f", "\x7f", "\x7f"},
    {"<", "<", "\\u003c"},
    {"&", "&", "\\u0026"},
    {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
    {"\\u00E9", "\xC3\xA9", "\xC3\xA9"},
    {"\\u2028", "\xE2\x80\xA8", "\\u2028"},
    {"\\ud83d\\ude00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"\\udead", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    {"\xFF", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
};

struct NumberForm {
  const char* input;
  const char* dump;  // testing::Dump() form
  const char* output;
};

// Numbers other than int64 literals: doubles, and the integers a decimal128 holds.
const NumberForm kNumbers[] = {
    {"1.0", "1d", "1"},
    {"1e2", "100d", "100"},
    {"-0.0", "-0d", "-0"},
    {"0.1", "0.1d", "0.1"},
    {"2.5E-3", "0.0025d", "0.0025"},
    {"1e21", "1e+21d", "1e+21"},
    {"1.5e-7", "1.5e-07d", "1.5e-7"},
    {"-0", "-0d", "-0"},
    {"12345678901234567890", "12345678901234567890m", "12345678901234567890"},
    {"-100000000000000000000000000000000000000000", "-1E+41m",
     "-100000000000000000000000000000000000000000"},
    {"12345678901234567890123456789012345", "1.234567890123457e+34d", "1.234567890123457e+34"},
};

// A generated value: request text, expected Dump() of its BSON, expected writer output.
struct Gen {
  std::string input, dump, output;
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  Gen Object(int depth) {
    std::map<std::string, Gen> sorted;  // by stored name: the writer's order
    Gen g{"{", "{", ""};
    int n = Pick(5);
    for (int i = 0; i < n; ++i) {
      auto [in, stored, out] = Text();
      if (sorted.count(stored)) continue;  // repeated names have their own tests
      Gen v = Value(depth + 1);
      if (!sorted.empty()) {
        g.input += ",";
        g.dump += ",";
      }
      g.input += Space() + "\"" + in + "\"" + Space() + ":" + Space() + v.input + Space();
      g.dump +=
          testing::DumpString(stored.data(), static_cast<uint32_t>(stored.size())) + ":" + v.dump;
      sorted[stored] = {"", "", "\"" + out + "\":" + v.output};
    }
    g.input += "}";
    g.dump += "}";
    g.output = "{";
    for (const auto& [name, member] : sorted) {
      if (g.output.size() > 1) g.output += ",";
      g.output += member.output;
    }
    g.output += "}";
    return g;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Space() {
    static const char* kSpaces[] = {"", "", "", " ", "\t", "\r\n"};
    return kSpaces[Pick(6)];
  }

  std::tuple<std::string, std::string, std::string> Text() {
    std::string in, stored, out;
    int n = Pick(4);
    for (int i = 0; i < n; ++i) {
      const Token& t = kTokens[Pick(std::size(kTokens))];
      in += t.input;
      stored += t.stored;
      out += t.output;
    }
    return {in, stored, out};
  }

  Gen Value(int depth) {
    int kind = Pick(depth < 5 ? 8 : 6);
    switch (kind) {
      case 0: {
        auto [in, stored, out] = Text();
        return {"\"" + in + "\"",
                testing::DumpString(stored.data(), static_cast<uint32_t>(stored.size())),
                "\"" + out + "\""};
      }
      case 1: {
        int64_t v = std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng_);
        if (Pick(2) == 0) v >>= 40;  // often an int32
        std::string s = std::to_string(v);
        bool small = v >= INT32_MIN && v <= INT32_MAX;
        return {s, s + (small ? "" : "L"), s};
      }
      case 2: {
        const NumberForm& f = kNumbers[Pick(std::size(kNumbers))];
        return {f.input, f.dump, f.output};
      }
      case 3:
        return Pick(2) ? Gen{"true", "true", "true"} : Gen{"false", "false", "false"};
      case 4:
        return {"null", "null", "null"};
      case 5:
        return {"[]", "[]", "[]"};
      case 6:
        return Object(depth);
      default: {
        Gen g{"[", "[", "["};
        int n = 1 + Pick(4);
        for (int i = 0; i < n; ++i) {
          Gen v = Value(depth + 1);
          std::string sep = i ? "," : "";
          g.input += sep + Space() + v.input + Space();
          g.dump += sep + v.dump;
          g.output += sep + v.output;
        }
        g.input += "]";
        g.dump += "]";
        g.output += "]";
        return g;
      }
    }
  }

  std::mt19937 rng_;
};

TEST(RoundTrip, RandomPayloadsInRandomPieces) {
  Generator gen(20261220);
  std::mt19937 split(7);
  for (int i = 0; i < 400; ++i) {
    Gen g = gen.Object(1);
    std::string body = "{\"payload\":" + g.input + "} tail";
    SCOPED_TRACE(body);
    RecordDecoder d;
    Payload p;
    d.BindPayload("payload", &p);
    for (size_t at = 0; at < body.size();) {
      size_t n = 1 + std::uniform_int_distribution<size_t>(0, 9)(split);
      if (d.Feed(std::string_view(body).substr(at, n))) break;
      at += n;
    }
    ASSERT_EQ(d.Finish(), DecodeStatus::kOk);
    EXPECT_EQ(testing::Dump(p.doc.get()), g.dump);
    Writer w;
    ASSERT_TRUE(w.BsonDocument(p.doc.get()));
    EXPECT_EQ(w.str(), g.output);
  }
}

}  // namespace
}  // namespace leaseq::json
