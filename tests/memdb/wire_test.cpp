/*
 * Builds wire protocol messages byte by byte and checks what memdb::ParseMessage makes of them,
 * then checks the document validators and the checksum function on raw bytes. Header or Msg starts
 * a buffer, Body and Sequence append sections, and Done or Checksum closes it by filling in the
 * length, so closing comes after the last append. Three outcomes are kept apart: a parsed command,
 * a failed status for malformed bytes, and an ok status that carries a refusal code for an
 * exceeded limit. Documents are made from JSON where JSON can express them and from raw bytes
 * where it can't.
 */
#include "memdb/wire.h"
#include "memdb/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/bson_json.h"

namespace {

using Bytes = std::vector<uint8_t>;
using leaseq::test::RelaxedJson;

// Appends v lowest byte first, as BSON and the wire protocol store integers. The cast to unsigned
// makes the shift a plain bit move for negative values too: -1 becomes ff ff ff ff.
void Int32(Bytes& b, int32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}

void Doc(Bytes& b, const char* json) {
  leaseq::BsonPtr doc = leaseq::test::Bson(json);
  const uint8_t* d = bson_get_data(doc.get());
  b.insert(b.end(), d, d + doc->len);
}

// Overwrites the first four bytes, so the buffer must already hold the placeholder that Header
// puts there. Bytes appended later are not counted until this runs again.
void FixLength(Bytes& b) {
  for (int i = 0; i < 4; ++i)
    b[i] = static_cast<uint8_t>(static_cast<uint32_t>(b.size()) >> (8 * i));
}

Bytes Header(int32_t op) {
  Bytes b;
  Int32(b, 0);
  Int32(b, 1);
  Int32(b, 0);
  Int32(b, op);
  return b;
}

Bytes Msg(uint32_t flags) {
  Bytes b = Header(memdb::kOpMsg);
  Int32(b, static_cast<int32_t>(flags));
  return b;
}

void Body(Bytes& b, const char* json) {
  b.push_back(0);
  Doc(b, json);
}

// The size field counts itself, the identifier with its zero, and the documents, but not the kind
// byte. For "documents" with one {"a": 1} it is 4 + 10 + 12 = 26.
void Sequence(Bytes& b, const char* id, std::initializer_list<const char*> docs) {
  b.push_back(1);
  Bytes inner;
  inner.insert(inner.end(), id, id + std::strlen(id) + 1);
  for (const char* d : docs) Doc(inner, d);
  Int32(b, static_cast<int32_t>(inner.size() + 4));
  b.insert(b.end(), inner.begin(), inner.end());
}

void Checksum(Bytes& b) {
  // The checksum covers the header, whose length field must already count the four checksum bytes.
  // So a placeholder is appended first, the length is set, the CRC is taken over all but the last
  // four bytes, and then the placeholder is replaced.
  Int32(b, 0);
  FixLength(b);
  uint32_t crc = memdb::Crc32c(std::span<const uint8_t>(b.data(), b.size() - 4));
  b.resize(b.size() - 4);
  Int32(b, static_cast<int32_t>(crc));
}

Bytes Done(Bytes b) {
  FixLength(b);
  return b;
}

TEST(WireParse, OpMsgMergesDocumentSequencesIntoTheBody) {
  Bytes b = Msg(0);
  Body(b, R"({"insert": "t", "$db": "d"})");
  Sequence(b, "documents", {R"({"a": 1})", R"({"b": 2})"});
  Sequence(b, "empty", {});
  memdb::ParseResult r = memdb::ParseMessage(Done(b));
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(RelaxedJson(*r.message.command),
            R"({ "insert" : "t", "$db" : "d", "documents" : [ { "a" : 1 }, { "b" : 2 } ], )"
            R"("empty" : [  ] })");
}

TEST(WireParse, OpMsgWithValidChecksumAndFlags) {
  // Bit 20 has no name here and must be tolerated: OP_MSG lets a receiver ignore unknown bits from
  // 16 up, while an unknown bit below that, such as bit 2 in the malformed cases, must fail the
  // message.
  Bytes b = Msg(memdb::kChecksumPresent | memdb::kMoreToCome | memdb::kExhaustAllowed | (1u << 20));
  Body(b, R"({"ping": 1, "$db": "admin"})");
  Checksum(b);
  memdb::ParseResult r = memdb::ParseMessage(b);
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_TRUE(r.message.flags & memdb::kMoreToCome);
  EXPECT_EQ(RelaxedJson(*r.message.command), R"({ "ping" : 1, "$db" : "admin" })");
}

TEST(WireParse, OpQueryUnwrapsQueryDocument) {
  Bytes b = Header(memdb::kOpQuery);
  Int32(b, 0);
  const char ns[] = "admin.$cmd";
  // sizeof counts the literal's terminating zero, which the namespace needs on the wire. The two
  // numbers after it are the skip and return counts that come before the query document.
  b.insert(b.end(), ns, ns + sizeof ns);
  Int32(b, 0);
  Int32(b, -1);
  Doc(b, R"({"$query": {"isMaster": 1}, "$readPreference": {"mode": "primary"}})");
  memdb::ParseResult r = memdb::ParseMessage(Done(b));
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.message.ns, "admin.$cmd");
  EXPECT_EQ(RelaxedJson(*r.message.command), R"({ "isMaster" : 1 })");
}

// Nested arrays {"": [[[...]]]} of the given depth, as raw BSON.
Bytes Nested(int depth) {
  Bytes inner = {5, 0, 0, 0, 0};  // empty document
  for (int i = 0; i < depth; ++i) {
    Bytes outer;
    // Each level adds 8 bytes: 4 for the length, 1 for the type, 2 for the key "0" with its zero,
    // and 1 for the closing zero. From the 5-byte empty document, depth 1 gives 13 bytes and depth
    // 2 gives 21.
    Int32(outer, static_cast<int32_t>(4 + 1 + 2 + inner.size() + 1));
    outer.push_back(0x04);  // array
    outer.push_back('0');
    outer.push_back(0);
    outer.insert(outer.end(), inner.begin(), inner.end());
    outer.push_back(0);
    inner = std::move(outer);
  }
  return inner;
}

TEST(WireParse, RejectsMalformedMessages) {
  // A fresh, well-formed message of 51 bytes for the cases that damage one. It is also parsed
  // undamaged at the end, so that a parser refusing everything can't pass this test.
  auto valid = [] {
    Bytes b = Msg(0);
    Body(b, R"({"ping": 1, "$db": "admin"})");
    return Done(b);
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  {
    Bytes b = valid();
    b.resize(10);
    cases.push_back({"short header", b});
  }
  {
    Bytes b = valid();
    // The header still says 51 while 50 bytes are left; the next case is the reverse, 51 against
    // 52.
    b.pop_back();
    cases.push_back({"truncated, header unchanged", b});
  }
  {
    Bytes b = valid();
    b.push_back(0);
    cases.push_back({"length shorter than the bytes", b});
  }
  {
    Bytes b = valid();
    b[0] = 8;
    b[1] = b[2] = b[3] = 0;
    cases.push_back({"length below the header size", b});
  }
  {
    Bytes b = Header(memdb::kOpMsg);
    b[0] = 0x81, b[1] = 0x6c, b[2] = 0xdc, b[3] = 0x02;  // 48000001
    cases.push_back({"length above the limit", b});
  }
  cases.push_back({"OP_COMPRESSED", Done(Header(memdb::kOpCompressed))});
  cases.push_back({"unknown opcode", Done(Header(2010))});
  {
    Bytes b = Msg(1u << 2);
    Body(b, R"({"ping": 1})");
    cases.push_back({"unknown required flag bit", Done(b)});
  }
  {
    Bytes b = Msg(memdb::kChecksumPresent);
    Body(b, R"({"ping": 1})");
    Checksum(b);
    // Counting back, four bytes are the checksum and the fifth is the document's closing zero, so
    // this hits the top byte of the value of "ping". The document stays valid BSON with another
    // number in it, and only the checksum can tell.
    b[b.size() - 6] ^= 1;  // a body byte, after the checksum was taken
    cases.push_back({"checksum mismatch", b});
  }
  {
    Bytes b = Msg(memdb::kChecksumPresent);
    // A single byte follows the flags, fewer than the four the checksum would take, so a parser
    // that subtracts without looking would go below zero.
    b.push_back(0);
    cases.push_back({"checksum flag without room for it", Done(b)});
  }
  cases.push_back({"no sections", Done(Msg(0))});
  {
    Bytes b = Msg(0);
    Sequence(b, "documents", {R"({"a": 1})"});
    cases.push_back({"sequence without body", Done(b)});
  }
  {
    Bytes b = Msg(0);
    Body(b, R"({"ping": 1})");
    Body(b, R"({"ping": 1})");
    cases.push_back({"two bodies", Done(b)});
  }
  {
    Bytes b = Msg(0);
    Body(b, R"({"ping": 1})");
    b.push_back(2);
    cases.push_back({"unknown section kind", Done(b)});
  }
  {
    Bytes b = Msg(0);
    // Even an empty array in the body claims the name; merging the sequence would give the command
    // two "documents" fields.
    Body(b, R"({"insert": "t", "documents": []})");
    Sequence(b, "documents", {R"({"a": 1})"});
    cases.push_back({"sequence repeats a body field", Done(b)});
  }
  {
    Bytes b = Msg(0);
    Body(b, R"({"insert": "t"})");
    Sequence(b, "documents", {R"({"a": 1})"});
    Sequence(b, "documents", {R"({"a": 2})"});
    cases.push_back({"sequence identifier twice", Done(b)});
  }
  {
    Bytes b = Msg(0);
    Body(b, R"({"insert": "t"})");
    // Both escaped bytes are UTF-8 continuation bytes with no lead byte before them.
    Sequence(b, "docum\x9e\x91", {R"({"a": 1})"});
    cases.push_back({"sequence identifier not UTF-8", Done(b)});
  }
  {
    Bytes b = Msg(0);
    Body(b, R"({"insert": "t"})");
    b.push_back(1);
    Int32(b, 1000);
    b.push_back('x');
    cases.push_back({"sequence size past the end", Done(b)});
  }
  {
    Bytes b = Msg(0);
    Body(b, R"({"insert": "t"})");
    b.push_back(1);
    // The size is right, 4 for itself plus the two letters, so the section ends exactly at the end
    // of the message and the only thing wrong is the missing zero.
    Int32(b, 6);
    b.push_back('x');
    b.push_back('y');
    cases.push_back({"sequence identifier without terminator", Done(b)});
  }
  {
    Bytes b = Msg(0);
    Body(b, R"({"insert": "t"})");
    Sequence(b, "documents", {R"({"a": 1})"});
    b[b.size() - 1] = 0x7f;  // the last document loses its terminator
    cases.push_back({"corrupt document in sequence", Done(b)});
  }
  {
    Bytes b = Msg(0);
    b.push_back(0);
    Int32(b, 100);
    b.push_back(0);
    cases.push_back({"body length past the end", Done(b)});
  }
  {
    Bytes b = Msg(0);
    b.push_back(0);
    // The document's own length of 12 is correct; the string inside claims 100 bytes where one is
    // left.
    Bytes doc = {12, 0, 0, 0, 0x02, 'a', 0, 100, 0, 0, 0, 0};  // string length past the end
    b.insert(b.end(), doc.begin(), doc.end());
    cases.push_back({"string length past its document", Done(b)});
  }
  {
    Bytes b = Header(memdb::kOpQuery);
    Int32(b, 0);
    b.push_back('a');
    cases.push_back({"OP_QUERY namespace without terminator", Done(b)});
  }
  {
    Bytes b = Header(memdb::kOpQuery);
    Int32(b, 0);
    b.push_back('a');
    b.push_back(0);
    Int32(b, 0);
    Int32(b, 1);
    Doc(b, R"({"isMaster": 1})");
    b.push_back(7);
    cases.push_back({"OP_QUERY trailing garbage", Done(b)});
  }

  for (const Case& c : cases) {
    memdb::ParseResult r = memdb::ParseMessage(c.bytes);
    EXPECT_FALSE(r.ok()) << c.name;
  }
  EXPECT_TRUE(memdb::ParseMessage(valid()).ok());
}

// A document that is too deep or too large still parses with an ok status, and the refusal code
// says what to answer.
TEST(WireParse, LimitsAreRefusalsNotMalformations) {
  auto in_body = [](const Bytes& doc) {
    Bytes b = Msg(0);
    b.push_back(0);
    b.insert(b.end(), doc.begin(), doc.end());
    return Done(b);
  };
  // Sequence takes JSON text, so the section is assembled by hand here to hold raw bytes. sizeof
  // "documents" is 10, terminating zero included.
  auto in_sequence = [](const Bytes& doc) {
    Bytes b = Msg(0);
    Body(b, R"({"insert": "t", "$db": "d"})");
    b.push_back(1);
    Int32(b, static_cast<int32_t>(4 + sizeof "documents" + doc.size()));
    const char id[] = "documents";
    b.insert(b.end(), id, id + sizeof id);
    b.insert(b.end(), doc.begin(), doc.end());
    return Done(b);
  };
  Bytes big = {0, 0, 0, 0, 0x02, 's', 0};  // {"s": "xxx..."} just over the limit
  const size_t len = memdb::kMaxInternalBsonSize + 1;
  // The string length leaves out the 7 bytes before it, its own 4 and the document's closing zero,
  // but counts the string's zero. If len were 20, it would be 8: seven letters and a zero.
  Int32(big, static_cast<int32_t>(len - big.size() - 4 - 1));
  big.resize(len - 2, 'x');
  big.push_back(0);
  big.push_back(0);
  // The total length goes in last, over the four zeros the buffer began with.
  for (int i = 0; i < 4; ++i) big[i] = static_cast<uint8_t>(len >> (8 * i));

  struct Case {
    const char* name;
    Bytes bytes;
    int code;  // 0: accepted as it is
  } cases[] = {
      {"deep but allowed", in_body(Nested(memdb::kMaxBsonDepth - 2)), 0},
      {"too deep in the body", in_body(Nested(memdb::kMaxBsonDepth + 5)), 15},
      {"too deep in a sequence", in_sequence(Nested(memdb::kMaxBsonDepth + 5)), 15},
      {"too large in a sequence", in_sequence(big), 10334},
  };
  for (const Case& c : cases) {
    memdb::ParseResult r = memdb::ParseMessage(c.bytes);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status.message();
    EXPECT_EQ(r.message.refusal.code, c.code) << c.name;
    // Only the depth refusal leaves no command; the oversized document is refused with its command
    // still present.
    EXPECT_EQ(r.message.command == nullptr, c.code == 15) << c.name;
  }
}

// The one-pass check may only accept what libbson's validation and the nesting bound
// accept; what it leaves to them must still get their verdict.
TEST(WireDocuments, PlainlySoundNeverAcceptsWhatValidationRefuses) {
  auto json = [](const char* text) {
    Bytes b;
    Doc(b, text);
    return b;
  };
  // Works on a copy, so t_bool can serve twice. Offsets count from the document's length field: in
  // {"t": true} the type is at 4 and the value at 7; in {"s": "ab"} the string length starts at 7
  // and its zero is at 13.
  auto patched = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  // The string has a zero in its middle, so a check must go by the stored length and not stop at
  // the first zero.
  const Bytes every_type = json(R"({"d": 1.5, "s": "a\u0000b", "o": {"a": [1, {"b": null}]},
      "bin": {"$binary": {"base64": "AAEC", "subType": "00"}},
      "id": {"$oid": "0123456789abcdef01234567"}, "t": true, "f": false,
      "dt": {"$date": {"$numberLong": "-1"}}, "n": null, "i": 7,
      "ts": {"$timestamp": {"t": 1, "i": 2}}, "l": {"$numberLong": "9"},
      "dec": {"$numberDecimal": "1.5"}, "min": {"$minKey": 1}, "max": {"$maxKey": 1}})");
  const Bytes t_bool = json(R"({"t": true})");
  struct Case {
    const char* name;
    Bytes doc;
    // No row may have plain true and sound false. The reverse is fine: it marks a document the
    // quick check leaves to full validation.
    bool plain;  // PlainlySound
    bool sound;  // CheckDocument accepts
  } cases[] = {
      {"every common type", every_type, true, true},
      {"199 levels of nesting below the top", Nested(memdb::kMaxBsonDepth - 1), true, true},
      {"one level too many", Nested(memdb::kMaxBsonDepth), false, false},
      {"a key beyond ASCII", json(R"({"\u00e9": 1})"), false, true},
      {"a string beyond ASCII", json(R"({"s": "\u00e9"})"), false, true},
      {"a regular expression",
       json(R"({"r": {"$regularExpression": {"pattern": "a", "options": ""}}})"), false, true},
      {"code", json(R"({"c": {"$code": "x"}})"), false, true},
      {"a bool of 2", patched(t_bool, 7, 2), false, false},
      {"an unknown type", patched(t_bool, 4, 0x20), false, false},
      {"a length past the end", patched(json(R"({"s": "ab"})"), 7, 9), false, false},
      {"a string without its 0", patched(json(R"({"s": "ab"})"), 13, 'c'), false, false},
      {"a zero before the end", patched(json(R"({"a": 1, "b": 2})"), 11, 0), false, false},
      {"a document shorter than its header", Bytes{6, 0, 0, 0, 0}, false, false},
  };
  for (const Case& c : cases) {
    std::span<const uint8_t> bytes(c.doc.data(), c.doc.size());
    EXPECT_EQ(memdb::PlainlySound(bytes), c.plain) << c.name;
    EXPECT_EQ(memdb::CheckDocument(bytes).ok(), c.sound) << c.name;
  }
}

TEST(WireCrc32c, KnownVector) {
  const char text[] = "123456789";
  // The length 9 leaves out the literal's terminating zero, which would change the checksum.
  EXPECT_EQ(memdb::Crc32c(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), 9)),
            0xE3069283u);
}

}  // namespace
