/*
 * Parses JSON incrementally and reports it to a sink as events, without building a tree. Feed()
 * drives a state machine: strings, numbers and literals have their own byte handlers, and
 * everything else goes through Structural(), which follows the stack of open brackets. Everything
 * half-read (an escape, a UTF-8 sequence, a surrogate pair, a number) lives in members, so input
 * may be split at any byte. ValueDone() runs after each complete value and decides whether the
 * enclosing container continues or the document is done. EndOfInput() must follow the last piece,
 * since a top-level number has no closing byte of its own.
 */
#include "json/reader.h"

namespace leaseq::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that need no attention inside a string.
bool IsPlain(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

}  // namespace

// Returns how many bytes were consumed. Parsing stops right after the top-level value, so whatever
// follows it is left to the caller.
size_t Reader::Feed(std::string_view in) {
  const char* p = in.data();
  const char* end = p + in.size();
  while (p < end && state_ != kDone && state_ != kFailed) {
    switch (state_) {
      case kString:
        StringBytes(p, end);
        break;
      case kNumber:
        // The byte that ends a number is not consumed: in "[12]" the bracket ends the 12 and is
        // then read again by Structural().
        if (NumberByte(*p)) ++p;
        break;
      case kLiteral:
        if (*p != literal_[literal_pos_]) {
          state_ = kFailed;
          break;
        }
        ++p;
        if (literal_[++literal_pos_] == '\0') {
          if (literal_[0] == 'n') {
            sink_->OnNull();
          } else {
            sink_->OnBool(literal_[0] == 't');
          }
          ValueDone();
        }
        break;
      default:
        while (p < end && IsSpace(*p)) ++p;
        // False means the byte is still wanted: the first digit of a number goes round again to
        // NumberByte().
        if (p < end && Structural(*p)) ++p;
        break;
    }
  }
  return static_cast<size_t>(p - in.data());
}

void Reader::EndOfInput() {
  // A space ends a pending top-level number by the ordinary path: "12" is reported, while "12."
  // still fails for want of a fraction digit.
  if (state_ == kNumber && stack_.empty()) NumberByte(' ');
  if (state_ != kDone) state_ = kFailed;
}

bool Reader::Structural(char c) {
  switch (state_) {
    case kBeforeValue:
    case kValue:
      return StartValue(c);
    case kArrayFirst:
      if (c == ']') {
        stack_.pop_back();
        sink_->EndArray();
        ValueDone();
        return true;
      }
      return StartValue(c);
    case kObjectFirst:
    case kObjectKey:
      // Closing is allowed only directly after the opening brace, so a trailing comma as in
      // {"a":1,} fails. In arrays the comma leads to kValue, where a bracket is no value.
      if (c == '}' && state_ == kObjectFirst) {
        stack_.pop_back();
        sink_->EndObject();
        ValueDone();
        return true;
      }
      if (c != '"') break;
      // The state is set before the sink is called, so that a failure raised during the call is
      // not overwritten. StartValue() keeps the same order.
      state_ = kString;
      str_ = kChars;
      str_key_ = true;
      sink_->BeginString(true);
      return true;
    case kColon:
      if (c != ':') break;
      state_ = kValue;
      return true;
    case kAfterValue:
      if (c == ',') {
        // The stack cannot be empty here, because ValueDone() enters kAfterValue only while a
        // container is open.
        state_ = stack_.back() == '{' ? kObjectKey : kValue;
        return true;
      }
      if (c == (stack_.back() == '{' ? '}' : ']')) {
        bool object = stack_.back() == '{';
        stack_.pop_back();
        if (object) {
          sink_->EndObject();
        } else {
          sink_->EndArray();
        }
        ValueDone();
        return true;
      }
      break;
    default:
      break;
  }
  state_ = kFailed;
  return true;
}

bool Reader::StartValue(char c) {
  switch (c) {
    case '{':
    case '[':
      // Counts the containers already open: with a limit of 2, "[[1]]" passes and a third bracket
      // fails.
      if (static_cast<int>(stack_.size()) >= max_depth_) {
        state_ = kFailed;
        return true;
      }
      stack_.push_back(c);
      state_ = c == '{' ? kObjectFirst : kArrayFirst;
      if (c == '{') {
        sink_->BeginObject();
      } else {
        sink_->BeginArray();
      }
      return true;
    case '"':
      state_ = kString;
      str_ = kChars;
      str_key_ = false;
      sink_->BeginString(false);
      return true;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (c == '-' || IsDigit(c)) {
        state_ = kNumber;
        num_ = kSign;
        number_.Reset();
        if (c == '-') {
          number_.AddSign();
          return true;
        }
        return false;
      }
      state_ = kFailed;
      return true;
  }
  state_ = kLiteral;
  // StartValue() has already matched the first letter.
  literal_pos_ = 1;
  return true;
}

void Reader::ValueDone() {
  if (state_ == kFailed) return;  // the sink gave up on the value
  state_ = stack_.empty() ? kDone : kAfterValue;
}

// Returns false for the byte that ends the number, which belongs to what follows.
bool Reader::NumberByte(char c) {
  switch (num_) {
    case kSign:
      if (c == '0') {
        number_.AddIntDigit(c);
        // No digit may follow a leading zero: in "[01]" the 1 ends the number 0 and then fails as
        // neither comma nor bracket.
        num_ = kZero;
        return true;
      }
      if (IsDigit(c)) {
        number_.AddIntDigit(c);
        num_ = kInt;
        return true;
      }
      state_ = kFailed;
      return true;
    case kInt:
      if (IsDigit(c)) {
        number_.AddIntDigit(c);
        return true;
      }
      [[fallthrough]];
    case kZero:
      if (c == '.') {
        num_ = kFracStart;
        return true;
      }
      if (c == 'e' || c == 'E') {
        number_.StartExponent();
        num_ = kExpStart;
        return true;
      }
      break;
    case kFracStart:
    case kFrac:
      if (IsDigit(c)) {
        number_.AddFracDigit(c);
        num_ = kFrac;
        return true;
      }
      if (num_ == kFracStart) {
        state_ = kFailed;
        return true;
      }
      if (c == 'e' || c == 'E') {
        number_.StartExponent();
        num_ = kExpStart;
        return true;
      }
      break;
    case kExpStart:
      if (c == '+' || c == '-') {
        number_.AddExpSign(c == '-');
        num_ = kExpSign;
        return true;
      }
      [[fallthrough]];
    case kExpSign:
    case kExp:
      if (IsDigit(c)) {
        number_.AddExpDigit(c);
        num_ = kExp;
        return true;
      }
      // No exponent digit has been seen yet, so "1e" and "1e+" fail here.
      if (num_ != kExp) {
        state_ = kFailed;
        return true;
      }
      break;
  }
  sink_->OnNumber(number_);
  ValueDone();
  return false;
}

// Passes text on in pieces: runs of plain bytes straight from the input, everything else one
// character at a time. An unfinished sequence or surrogate is settled before the closing quote
// takes effect, so neither leaks into the next string.
void Reader::StringBytes(const char*& p, const char* end) {
  while (p < end && state_ == kString) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (str_ == kChars) {
      if (utf8_need_ > 0) {
        if (b >= utf8_lo_ && b <= utf8_hi_) {
          utf8_[utf8_len_++] = b;
          // Only the second byte of a sequence can have a narrowed range; later ones take the full
          // 0x80 to 0xBF.
          utf8_lo_ = 0x80;
          utf8_hi_ = 0xBF;
          if (--utf8_need_ == 0) {
            sink_->StringPart({reinterpret_cast<char*>(utf8_), static_cast<size_t>(utf8_len_)});
            utf8_len_ = 0;
          }
          ++p;
          continue;
        }
        FlushUtf8();  // the byte starts something else: look at it again
        continue;
      }
      if (IsPlain(b)) {
        // A waiting high surrogate stands before this text, so its replacement has to go out
        // first.
        if (high_ != 0) FlushHighSurrogate();
        const char* run = p;
        while (p < end && IsPlain(static_cast<unsigned char>(*p))) ++p;
        sink_->StringPart({run, static_cast<size_t>(p - run)});
        continue;
      }
      ++p;
      if (b == '\\') {
        // The waiting surrogate is kept for now, as this escape may be the low half that completes
        // it.
        str_ = kEscape;
        continue;
      }
      if (high_ != 0) FlushHighSurrogate();
      if (b == '"') {
        sink_->EndString();
        if (str_key_) {
          state_ = kColon;
        } else {
          ValueDone();
        }
      } else if (b < 0x20) {
        state_ = kFailed;
      } else {
        Utf8Byte(b);
      }
      continue;
    }
    ++p;
    if (str_ == kEscape) {
      if (b == 'u') {
        str_ = kHex;
        hex_ = 0;
        hex_count_ = 0;
        continue;
      }
      if (high_ != 0) FlushHighSurrogate();
      str_ = kChars;
      switch (b) {
        case '"':
          CodePoint('"');
          break;
        case '\\':
          CodePoint('\\');
          break;
        case '/':
          CodePoint('/');
          break;
        case 'b':
          CodePoint('\b');
          break;
        case 'f':
          CodePoint('\f');
          break;
        case 'n':
          CodePoint('\n');
          break;
        case 'r':
          CodePoint('\r');
          break;
        case 't':
          CodePoint('\t');
          break;
        default:
          state_ = kFailed;
          break;
      }
      continue;
    }
    int h = HexValue(static_cast<char>(b));
    if (h < 0) {
      state_ = kFailed;
      continue;
    }
    hex_ = hex_ * 16 + static_cast<uint32_t>(h);
    if (++hex_count_ < 4) continue;
    str_ = kChars;
    if (hex_ >= 0xDC00 && hex_ <= 0xDFFF && high_ != 0) {
      uint32_t cp = 0x10000 + ((high_ - 0xD800) << 10) + (hex_ - 0xDC00);
      high_ = 0;
      CodePoint(cp);
      continue;
    }
    if (high_ != 0) FlushHighSurrogate();
    if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
      high_ = hex_;
    } else if (hex_ >= 0xDC00 && hex_ <= 0xDFFF) {
      Replacement();
    } else {
      CodePoint(hex_);
    }
  }
}

void Reader::FlushHighSurrogate() {
  high_ = 0;
  Replacement();
}

// A byte of 0x80 or more outside a sequence: a lead byte, or U+FFFD for a byte that
// cannot start one (ranges of well-formed UTF-8: no overlongs, surrogates or > U+10FFFF).
void Reader::Utf8Byte(unsigned char b) {
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    utf8_need_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_need_ = 2;
    // Narrowing the second byte is enough to exclude the bad forms. ED A0 80 would be U+D800, but
    // A0 is above 0x9F, so the sequence breaks off and the three bytes give three U+FFFD.
    if (b == 0xE0) utf8_lo_ = 0xA0;
    if (b == 0xED) utf8_hi_ = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_need_ = 3;
    if (b == 0xF0) utf8_lo_ = 0x90;
    if (b == 0xF4) utf8_hi_ = 0x8F;
  } else {
    Replacement();
    return;
  }
  utf8_[0] = b;
  utf8_len_ = 1;
}

// A sequence broken off: each of its bytes stands for one U+FFFD.
void Reader::FlushUtf8() {
  int n = utf8_len_;
  utf8_len_ = 0;
  utf8_need_ = 0;
  for (int i = 0; i < n; ++i) Replacement();
}

// Encodes one code point as UTF-8: U+20AC becomes E2 82 AC. Callers never pass a surrogate. U+0000
// goes out as a single zero byte, so the sink must go by the length and not look for a terminator.
void Reader::CodePoint(uint32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  sink_->StringPart({buf, n});
}

}  // namespace leaseq::json
