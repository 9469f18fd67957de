/*
 * Writes JSON text, from single values up to whole BSON documents. The Writer's methods append to
 * `out_`, and `need_comma_` alone decides where commas go, so the caller must pair each Begin with
 * its End and put a Key before each value in an object. BsonDocument walks a document with a stack
 * of frames and sends each element through those same methods, with object members sorted by name.
 * When it returns false, `out_` may already hold part of the document, so the caller has to
 * discard that text.
 */
#include "json/encode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bson/owned.h"
#include "json/number.h"

namespace leaseq::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the byte at p does
// not start one.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char b = p[0];
  size_t need;
  // Bounds for the next continuation byte. Only the first one can be narrower than 80 to BF, so
  // the loop widens them again after it.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // E0 below A0 would be an overlong form, and ED above 9F a surrogate. F0 and F4 are narrowed
    // below in the same way, against overlong forms and code points past U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The sequence takes need + 1 bytes: E2 80 at the very end has two left where three are needed,
  // so it counts as malformed.
  if (static_cast<size_t>(end - p) <= need) return 0;
  for (size_t i = 1; i <= need; ++i) {
    if (p[i] < lo || p[i] > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Appends `s` as a quoted JSON string that can also stand inside HTML or a script. Well-formed
// UTF-8 is copied through apart from two line separators; input of any bytes gives valid output.
void AppendEscaped(std::string& out, std::string_view s) {
  out += '"';
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    unsigned char b = *p;
    if (b >= 0x80) {
      size_t n = Utf8SequenceLength(p, end);
      if (n == 0) {
        out += "\\ufffd";
        // Moves on by one byte only, so each stray byte gets its own replacement: E2 80 followed
        // by a quote gives two, and the quote is then escaped as usual.
        ++p;
      } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // U+2028 and U+2029 are legal in JSON strings but ended a line in older JavaScript.
        out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == '<' || b == '>' || b == '&') {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
    ++p;
  }
  out += '"';
}

std::string Base64(const uint8_t* data, size_t len) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  // Takes three bytes at a time into 24 bits and emits four characters, with "=" for the missing
  // bytes. The single byte 0x4D gives "TQ=="; no bytes give an empty string.
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < len) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < len) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < len ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Rounds down where C++ division rounds towards zero. For -1 ms the seconds become -1 and the
// remainder 999, so times before 1970 still get a fraction and a time of day that are not
// negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// RFC 3339 in UTC for milliseconds since the epoch; false outside the years 0 to 9999.
bool FormatDatetime(int64_t ms, std::string* out) {
  // 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999Z; checked first, as the arithmetic below
  // overflows near the ends of int64.
  constexpr int64_t kFirst = -62'167'219'200'000, kLast = 253'402'300'799'999;
  if (ms < kFirst || ms > kLast) return false;
  int64_t secs = FloorDiv(ms, 1000);
  int64_t frac = ms - secs * 1000;
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  // Days to civil date, proleptic Gregorian (era arithmetic on 400-year cycles).
  int64_t z = days + 719468;
  // `z` counts days from 0000-03-01. Years here start in March, which puts the leap day last.
  // 1970-01-01 has z = 719468, era 4, day of era 135080, year of era 369 and day of year 306.
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0. Day of year 306 gives mp 10 and day 1, hence January.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year but belong to the next calendar year: 369 + 1600
  // + 1 = 1970.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0 || year > 9999) return false;
  char buf[40];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(year),
                    static_cast<int>(month), static_cast<int>(day), static_cast<int>(sod / 3600),
                    static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  out->append(buf, static_cast<size_t>(n));
  // 120 ms is written ".12" and 5 ms ".005"; a whole second gets no fraction. A nonzero value has
  // a nonzero digit, which ends the trimming.
  if (frac != 0) {
    char f[4] = {static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                 static_cast<char>('0' + frac % 10), '\0'};
    size_t len = 3;
    while (f[len - 1] == '0') --len;
    *out += '.';
    out->append(f, len);
  }
  *out += 'Z';
  return true;
}

}  // namespace

bool IsUtf8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = Utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Decides whether a decimal128 can be written as a bare JSON number. That holds only for an
// integer that the decoder would turn back into the same 128 bits; for the rest the result carries
// the library's text, which Writer::Decimal128 writes as a string.
DecimalText FormatDecimal128(const bson_decimal128_t& dec) {
  __extension__ using U128 = unsigned __int128;  // holds any coefficient (< 2^113)
  constexpr int kBias = 6176;
  constexpr uint64_t kTopBits = uint64_t{3} << 61;
  DecimalText out;
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, text);
  out.text = text;
  // Infinity, NaN and the other values of the long form (non-canonical) are never put.
  if ((dec.high & kTopBits) == kTopBits) return out;
  // In this form the 14 bits below the sign are the biased exponent, and the remaining 49 bits
  // with the low word are the coefficient.
  const int exponent = static_cast<int>((dec.high >> 49) & 0x3FFF) - kBias;
  U128 coefficient = (static_cast<U128>(dec.high & ((uint64_t{1} << 49) - 1)) << 64) | dec.low;
  // A negative exponent (1.50 is 150 with exponent -2) or a zero stays text.
  if (exponent < 0 || coefficient == 0) return out;
  // The integer's digits, fed to the decoder's own number: a put of them stores this very
  // decimal128 exactly when it is what a put made.
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(coefficient % 10));
    coefficient /= 10;
  } while (coefficient != 0);
  std::reverse(digits.begin(), digits.end());
  // Coefficient 5 with exponent 3 gives "5000". The exponent is at most 6111 here, which bounds
  // the length.
  digits.append(static_cast<size_t>(exponent), '0');
  Number n;
  if ((dec.high >> 63) != 0) n.AddSign();
  for (char d : digits) n.AddIntDigit(d);
  int64_t i = 0;
  std::string put;
  bson_decimal128_t stored;
  // An integer that fits int64 would come back as an integer type, not a decimal128, so it stays
  // text. Comparing both words also catches an equal value stored with another exponent.
  if (n.ToInt64(&i) || !n.ToDecimal128Text(&put) ||
      !bson_decimal128_from_string(put.c_str(), &stored) || stored.low != dec.low ||
      stored.high != dec.high) {
    return out;
  }
  // assign(count, char): one minus sign or none, replacing the library's text.
  out.text.assign((dec.high >> 63) != 0 ? 1 : 0, '-');
  out.text += digits;
  out.number = true;
  return out;
}

// Expects a finite value, which Writer::Double checks. Uses the fewest digits that read back as
// the same double, in plain notation from 1e-6 up to but not including 1e21, and with an exponent
// outside that: 1e21 gives "1e+21".
std::string FormatDouble(double v) {
  std::string out;
  // signbit instead of a comparison with zero, so that negative zero keeps its sign and is written
  // "-0".
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0";
  // Shortest digits and exponent, then laid out by our own rule.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  // Drops the point: 125 arrives as "1.25e+02" and leaves digits "125" with exponent 2.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (v >= 1e-6 && v < 1e21) {
    if (exp >= 0) {
      // With exponent 3 the integer part has four places, so "15" is padded to "1500"; "125" with
      // exponent 1 is split into "12.5".
      auto int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      // 0.00015 has digits "15" and exponent -4, so three zeros follow the point.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp < 0 ? "e-" : "e+";
  // Printed from the integer, which drops the leading zero that to_chars writes: "e-07" becomes
  // "e-7".
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

void Writer::Separate() {
  if (need_comma_) out_ += ',';
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  // The first member or element must not be preceded by a comma.
  need_comma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  // The closed container is itself a finished value of its parent, so whatever follows it there
  // needs a comma.
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::Key(std::string_view name) {
  Separate();
  AppendEscaped(out_, name);
  out_ += ':';
  // The value after the colon must not get a comma; writing that value sets the flag again.
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendEscaped(out_, s);
  need_comma_ = true;
}

void Writer::Int64(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  need_comma_ = true;
}

bool Writer::Double(double v) {
  // JSON has no form for NaN or the infinities. Refused before Separate(), so this call leaves the
  // output as it was, though a Key written earlier remains.
  if (!std::isfinite(v)) return false;
  Separate();
  out_ += FormatDouble(v);
  need_comma_ = true;
  return true;
}

void Writer::Decimal128(const bson_decimal128_t& dec) {
  DecimalText d = FormatDecimal128(dec);
  if (!d.number) {
    // String() writes its own separator, so this path must not call Separate() as well.
    String(d.text);
    return;
  }
  Separate();
  out_ += d.text;
  need_comma_ = true;
}

bool Writer::DateTime(int64_t ms) {
  std::string text;
  // Formatted into a local string first, so a date out of range adds nothing to the output.
  if (!FormatDatetime(ms, &text)) return false;
  String(text);
  return true;
}

void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
}

void Writer::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
}

namespace {

struct Member {
  uint32_t offset;  // of the element's type byte; its name follows
  uint32_t key_len;
};

// One open document or array. Iterative rather than recursive: payloads may nest
// thousands deep and request threads run on small stacks.
struct Frame {
  bool array;
  // Points into the document being written and is not owned: that document must stay in place and
  // unchanged during the walk.
  const uint8_t* data;
  uint32_t len;
  bson_iter_t iter;             // arrays: walked in order
  std::vector<Member> members;  // documents: sorted by name, one per name
  size_t next = 0;
};

// Prepares a frame. An array needs only its iterator, while a document is scanned once to index
// its members, because they are written in name order. Returns false when the bytes are not valid
// BSON.
bool OpenFrame(const uint8_t* data, uint32_t len, bool array, Frame* f) {
  f->array = array;
  f->data = data;
  f->len = len;
  if (!bson_iter_init_from_data(&f->iter, data, len)) return false;
  if (array) return true;
  bson_iter_t it = f->iter;
  while (bson_iter_next(&it)) {
    f->members.push_back({static_cast<uint32_t>(bson_iter_offset(&it)), bson_iter_key_len(&it)});
  }
  // bson_iter_next returns false both at the end and on corrupt data; the error offset tells them
  // apart.
  if (it.err_off != 0) return false;
  auto name = [data](const Member& m) {
    // The 1 skips the type byte in front of the name.
    return std::string_view(reinterpret_cast<const char*>(data) + m.offset + 1, m.key_len);
  };
  auto& ms = f->members;
  // Must be stable: the step below relies on equal names keeping their document order to find the
  // last one.
  std::stable_sort(ms.begin(), ms.end(),
                   [&](const Member& a, const Member& b) { return name(a) < name(b); });
  // Equal names now stand together in document order: keep the last of each run.
  size_t kept = 0;
  // Members a=1, b=2, a=3 are sorted to a=1, a=3, b=2, and this leaves a=3, b=2.
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i + 1 < ms.size() && name(ms[i]) == name(ms[i + 1])) continue;
    ms[kept++] = ms[i];
  }
  ms.resize(kept);
  return true;
}

// Positions `it` on the frame's next element; false at the end.
bool NextElement(Frame& f, bson_iter_t* it, bool* corrupt) {
  if (f.array) {
    if (bson_iter_next(&f.iter)) {
      *it = f.iter;
      return true;
    }
    *corrupt = f.iter.err_off != 0;
    return false;
  }
  if (f.next == f.members.size()) return false;
  const Member& m = f.members[f.next++];
  // Jumps straight to the indexed element, since name order is not the order of the bytes.
  if (!bson_iter_init_from_data_at_offset(it, f.data, f.len, m.offset, m.key_len)) {
    *corrupt = true;
    return false;
  }
  return true;
}

}  // namespace

bool Writer::BsonDocument(const bson_t* doc) {
  try {
    return WriteDocument(doc);
  } catch (...) {  // allocation failure
    return false;
  }
}

// Each pass takes one element from the innermost frame. A container pushes a frame, and the next
// pass goes on inside it; a finished frame writes its closing bracket and is popped, and the
// parent resumes from the position kept in its own frame.
bool Writer::WriteDocument(const bson_t* doc) {
  std::vector<Frame> stack;
  stack.emplace_back();
  if (!OpenFrame(bson_get_data(doc), doc->len, false, &stack.back())) return false;
  BeginObject();
  while (!stack.empty()) {
    Frame& f = stack.back();
    bson_iter_t it;
    bool corrupt = false;
    if (!NextElement(f, &it, &corrupt)) {
      if (corrupt) return false;
      if (f.array) {
        EndArray();
      } else {
        EndObject();
      }
      stack.pop_back();
      continue;
    }
    // Array elements have names in BSON too ("0", "1" and so on), which JSON leaves out.
    if (!f.array) Key(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bool array = bson_iter_type(&it) == BSON_TYPE_ARRAY;
        const uint8_t* data = nullptr;
        uint32_t len = 0;
        if (array) {
          bson_iter_array(&it, &len, &data);
        } else {
          bson_iter_document(&it, &len, &data);
        }
        Frame child;
        // Opened before its bracket is written; `data` stays null when the iterator could not give
        // the nested bytes.
        if (data == nullptr || !OpenFrame(data, len, array, &child)) return false;
        stack.push_back(std::move(child));  // invalidates f
        if (array) {
          BeginArray();
        } else {
          BeginObject();
        }
        break;
      }
      case BSON_TYPE_DOUBLE:
        // One NaN or infinity makes the whole document fail.
        if (!Double(bson_iter_double(&it))) return false;
        break;
      case BSON_TYPE_UTF8: {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        String(std::string_view(s, len));
        break;
      }
      case BSON_TYPE_INT32:
        Int64(bson_iter_int32(&it));
        break;
      case BSON_TYPE_INT64:
        Int64(bson_iter_int64(&it));
        break;
      case BSON_TYPE_BOOL:
        Bool(bson_iter_bool(&it));
        break;
      case BSON_TYPE_OID:
        String(HexId(*bson_iter_oid(&it)));
        break;
      case BSON_TYPE_DATE_TIME: {
        std::string s;
        // Likewise, a date outside the years 0 to 9999 fails the document.
        if (!FormatDatetime(bson_iter_date_time(&it), &s)) return false;
        String(s);
        break;
      }
      case BSON_TYPE_DECIMAL128: {
        bson_decimal128_t dec;
        if (!bson_iter_decimal128(&it, &dec)) return false;
        Decimal128(dec);
        break;
      }
      case BSON_TYPE_BINARY: {
        bson_subtype_t subtype;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(&it, &subtype, &len, &data);
        // Only the bytes are written; the subtype is dropped.
        String(Base64(data, len));
        break;
      }
      case BSON_TYPE_TIMESTAMP: {
        uint32_t t = 0, i = 0;
        bson_iter_timestamp(&it, &t, &i);
        // "i" goes before "t" to keep the name order that other objects get from sorting.
        BeginObject();
        Key("i");
        Int64(i);
        Key("t");
        Int64(t);
        EndObject();
        break;
      }
      case BSON_TYPE_REGEX: {
        const char* options = nullptr;
        const char* pattern = bson_iter_regex(&it, &options);
        // Pattern "a.b" with options "i" becomes "/a.b/i".
        std::string s = "/";
        s += pattern;
        s += '/';
        s += options;
        String(s);
        break;
      }
      case BSON_TYPE_CODE: {
        uint32_t len = 0;
        const char* code = bson_iter_code(&it, &len);
        String(std::string_view(code, len));
        break;
      }
      case BSON_TYPE_CODEWSCOPE: {
        uint32_t len = 0, scope_len = 0;
        const uint8_t* scope = nullptr;
        const char* code = bson_iter_codewscope(&it, &len, &scope_len, &scope);
        // Only the code is written; its scope is left out.
        String(std::string_view(code, len));
        break;
      }
      case BSON_TYPE_SYMBOL: {
        uint32_t len = 0;
        const char* sym = bson_iter_symbol(&it, &len);
        String(std::string_view(sym, len));
        break;
      }
      case BSON_TYPE_DBPOINTER: {
        uint32_t coll_len = 0;
        const char* coll = nullptr;
        const bson_oid_t* oid = nullptr;
        bson_iter_dbpointer(&it, &coll_len, &coll, &oid);
        if (oid == nullptr) return false;
        // Written as the bare id, without the collection name.
        String(HexId(*oid));
        break;
      }
      // JSON has one empty value, so these four types can no longer be told apart in the output.
      case BSON_TYPE_NULL:
      case BSON_TYPE_UNDEFINED:
      case BSON_TYPE_MINKEY:
      case BSON_TYPE_MAXKEY:
        Null();
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace leaseq::json
