// A compact JSON writer for response bodies.
//
// Commas and colons are the writer's business: call Key() before each member value and
// the value functions in order. Output has no whitespace and no final newline.
//
// Strings: \" \\ \b \f \n \r \t; every other character below U+0020 and "<", ">", "&" as
// \u00XX (lowercase hex); U+2028 and U+2029 escaped; each byte that is not part of valid
// UTF-8 as \ufffd; everything else, U+007F included, as it is.
// Doubles: the shortest form that reads back to the same value, plain for zero and for
// magnitudes in [1e-6, 1e21), else with an exponent ("1e-7", "1e+21"); integral values
// without a fraction ("5"), negative zero as "-0". NaN and infinities cannot be written.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace leaseq::json {

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int64(int64_t v);
  // False (and nothing written) for NaN and infinities.
  bool Double(double v);
  // As FormatDecimal128 gives it: a number, or a string of the decimal's text.
  void Decimal128(const bson_decimal128_t& dec);
  // A UTC datetime (ms since the epoch) as BsonDocument writes one; false (and nothing
  // written) outside the years 0 to 9999.
  bool DateTime(int64_t ms);
  void Bool(bool v);
  void Null();

  // Writes a stored document as a JSON object, members of every embedded document in
  // ascending byte order of their names (arrays keep their order). A name that occurs
  // twice is written once, with its last value, as a map would hold it. Element kinds:
  //   double, string, document, array, bool, null, int32, int64 as their JSON kinds;
  //   ObjectId: string of 24 lowercase hex digits;
  //   UTC datetime: RFC 3339 string in UTC, "2024-01-02T03:04:05.67Z" (up to three
  //     fraction digits, no trailing zeros); fails outside the years 0 to 9999;
  //   decimal128: a number or a string, as FormatDecimal128 gives it;
  //   binary: string of its bytes in base64 (standard alphabet, padded);
  //   timestamp: {"i":increment,"t":seconds};
  //   regex: string "/pattern/options";
  //   JavaScript code (with or without scope) and symbol: string of their text;
  //   DBPointer: string of the 24 hex digits of its ObjectId;
  //   undefined, min key and max key: null.
  // False when a value cannot be written (NaN, infinity, a year outside 0..9999) or the
  // document is corrupt; the output is then incomplete and must not be sent.
  bool BsonDocument(const bson_t* doc);

  const std::string& str() const { return out_; }
  std::string Release() { return std::move(out_); }

 private:
  void Separate();
  bool WriteDocument(const bson_t* doc);

  std::string out_;
  bool need_comma_ = false;
};

// Whether `s` is well-formed UTF-8: no stray or cut-short sequence, no overlong form, no
// surrogate, nothing past U+10FFFF. String writes such text unchanged but for its escapes.
bool IsUtf8(std::string_view s);

// The shortest round-trip text of a finite double in the form above.
std::string FormatDouble(double v);

// How a stored decimal128 is written. A put stores an integer past int64 as a decimal128
// that holds every digit (RecordDecoder); such a one is that integer again, every digit and
// no exponent ("12345678901234567890", 1E+40 as "1" and 40 zeros), written as a number.
// Every other decimal128 comes from another program and is its decimal text as
// bson_decimal128_to_string gives it ("1.50", "1E+3", "-0", "NaN", "-Infinity"), written
// as a string: no double in between, nothing that JSON cannot carry.
struct DecimalText {
  std::string text;
  bool number = false;
};
DecimalText FormatDecimal128(const bson_decimal128_t& dec);

}  // namespace leaseq::json
