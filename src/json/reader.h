// An incremental JSON reader that reports tokens to a Sink as bytes arrive.
//
// Hand-written rather than Boost.JSON's SAX parser: that parser rejects lone surrogate
// escapes ("\ud800") and either rejects invalid UTF-8 in strings or passes it through raw,
// while requests must read both as U+FFFD. Holding only a container stack and one number,
// its memory does not depend on the input's size.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "json/number.h"

namespace leaseq::json {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  // A member name when `key`, else a string value; its text follows as valid UTF-8 pieces.
  virtual void BeginString(bool key) = 0;
  virtual void StringPart(std::string_view utf8) = 0;
  virtual void EndString() = 0;
  virtual void OnNumber(const Number& n) = 0;
  virtual void OnBool(bool v) = 0;
  virtual void OnNull() = 0;
};

class Reader {
 public:
  Reader(Sink* sink, int max_depth) : sink_(sink), max_depth_(max_depth) {}

  // Consumes input until the first value is complete; returns the bytes used.
  size_t Feed(std::string_view in);
  // The input has ended: completes a top-level number, fails an unfinished value.
  void EndOfInput();
  // Lets the sink give up on the input (e.g. a body of the wrong kind).
  void Fail() { state_ = kFailed; }

  bool Done() const { return state_ == kDone; }
  bool Failed() const { return state_ == kFailed; }
  // Containers open around the current token.
  size_t Depth() const { return stack_.size(); }

 private:
  enum State : uint8_t {
    kBeforeValue,  // leading whitespace, then the top-level value
    kValue,        // after ':' or ','
    kArrayFirst,   // after '['
    kObjectFirst,  // after '{'
    kObjectKey,    // after ',' inside an object
    kColon,
    kAfterValue,
    kString,
    kNumber,
    kLiteral,
    kDone,
    kFailed,
  };
  enum StrState : uint8_t { kChars, kEscape, kHex };
  enum NumState : uint8_t { kSign, kZero, kInt, kFracStart, kFrac, kExpStart, kExpSign, kExp };

  // Each returns false when the byte must be looked at again in the new state.
  bool Structural(char c);
  bool StartValue(char c);
  void StringBytes(const char*& p, const char* end);
  bool NumberByte(char c);
  void ValueDone();
  void CodePoint(uint32_t cp);
  void FlushHighSurrogate();
  void Utf8Byte(unsigned char b);
  void FlushUtf8();
  void Replacement() { CodePoint(0xFFFD); }

  Sink* sink_;
  int max_depth_;
  State state_ = kBeforeValue;
  std::vector<char> stack_;  // '{' or '['

  StrState str_ = kChars;
  bool str_key_ = false;
  uint32_t hex_ = 0;
  int hex_count_ = 0;
  uint32_t high_ = 0;  // a high surrogate escape waiting for its pair
  unsigned char utf8_[4] = {};
  int utf8_len_ = 0;
  int utf8_need_ = 0;
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;  // allowed range of the next byte

  NumState num_ = kSign;
  Number number_;

  const char* literal_ = nullptr;
  size_t literal_pos_ = 0;
};

}  // namespace leaseq::json
