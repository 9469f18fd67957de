/*
 * Compares, prints and reads BSON values. CompareValues ranks by type class first and then by a
 * rule for that class, calling CompareDocuments for containers, which calls it back for the
 * fields. Numbers of different types are compared without rounding. Printing appends to a single
 * string through FormatInto and FormatContainer, which recurse in the same way. The lookup
 * functions return shallow views, so the buffer they read has to outlive the results.
 */
#include "memdb/engine/value.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "bson/plain.h"

namespace memdb {

namespace {

// A number as sign, significant digits and decimal exponent, exact for every
// int64, double and decimal128. libbson has no decimal128 arithmetic, so mixed
// comparisons with a decimal go through this form.
struct Exact {
  // The order of the enumerators is the sort order that CompareExact uses: NaN, negative infinity,
  // finite numbers, positive infinity.
  enum Kind { kNaN, kNegInf, kFinite, kPosInf } kind = kFinite;
  bool neg = false;
  std::string digits;    // no leading or trailing zeros; empty for zero
  int64_t lead_exp = 0;  // value = 0.digits × 10^lead_exp
};

// Reads plain or scientific decimal text. "-12.50" collects the digits 1250 with the point after
// 2, then drops the trailing zero: digits "125", lead_exp 2, that is -0.125 × 10^2.
Exact ParseDecimalText(std::string_view s) {
  Exact e;
  if (s == "NaN" || s == "-NaN") return Exact{Exact::kNaN};
  if (s == "Infinity" || s == "+Infinity") return Exact{Exact::kPosInf};
  if (s == "-Infinity") return Exact{Exact::kNegInf};
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) e.neg = s[i++] == '-';
  std::string digits;
  int64_t point = -1;  // digits before the decimal point
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      point = static_cast<int64_t>(digits.size());
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else {
      break;
    }
  }
  // Without a point, all the digits stand before it.
  if (point < 0) point = static_cast<int64_t>(digits.size());
  int64_t exp = 0;
  // strtoll does not know the view's length, so the text must end in a NUL, as the strings and
  // buffers passed by ToExact do.
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e'))
    exp = std::strtoll(s.data() + i + 1, nullptr, 10);
  size_t first = digits.find_first_not_of('0');
  // The sign may be set here, as for "-0", but CompareExact ignores it when there are no digits.
  if (first == std::string::npos) return e;  // zero
  size_t last = digits.find_last_not_of('0');
  e.digits = digits.substr(first, last - first + 1);
  // Each leading zero dropped lowers the exponent by one. "0.0034E+5" has its point after 1 digit
  // and 3 leading zeros, so 1 - 3 + 5 = 3, and 0.34 × 10^3 is 340.
  e.lead_exp = point - static_cast<int64_t>(first) + exp;
  return e;
}

// Takes the detour through text so that one parser serves all four number types. A value that is
// not a number comes out as zero, so callers check the type first.
Exact ToExact(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      return ParseDecimalText(std::to_string(v.value.v_int32));
    case BSON_TYPE_INT64:
      return ParseDecimalText(std::to_string(v.value.v_int64));
    case BSON_TYPE_DOUBLE: {
      double d = v.value.v_double;
      // NaN and infinities are taken out here because printf spells them in ways that
      // ParseDecimalText does not recognize.
      if (std::isnan(d)) return Exact{Exact::kNaN};
      if (std::isinf(d)) return Exact{d < 0 ? Exact::kNegInf : Exact::kPosInf};
      // 767 significant digits represent every double exactly.
      char buf[800];
      // Needs at most 776 bytes: a sign, a digit, the point, 767 decimals, an exponent such as
      // "e-308" and the NUL.
      std::snprintf(buf, sizeof buf, "%.767e", d);
      return ParseDecimalText(buf);
    }
    case BSON_TYPE_DECIMAL128: {
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&v.value.v_decimal128, buf);
      return ParseDecimalText(buf);
    }
    default:
      return Exact{};
  }
}

int Sign(int x) { return x < 0 ? -1 : x > 0 ? 1 : 0; }

int CompareExact(const Exact& a, const Exact& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  if (a.kind != Exact::kFinite) return 0;
  // Zero gets the sign 0 whatever `neg` says, so -0 equals 0.
  int sa = a.digits.empty() ? 0 : a.neg ? -1 : 1;
  int sb = b.digits.empty() ? 0 : b.neg ? -1 : 1;
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int mag = 0;
  // The first digit is never a zero, so the larger exponent means the larger magnitude, whatever
  // the digits are.
  if (a.lead_exp != b.lead_exp) {
    mag = a.lead_exp < b.lead_exp ? -1 : 1;
  } else {
    // With equal exponents the digits compare as fractions, left to right: "125" is below "13", as
    // 0.125 is below 0.13. With no trailing zeros, equal numbers have equal strings.
    mag = Sign(a.digits.compare(b.digits));
  }
  // Reverses the result for negative numbers, where the larger magnitude is the smaller value.
  return mag * sa;
}

// For int32 and int64 alone; any other type would be read through the wrong union member.
int64_t AsInt64(const bson_value_t& v) {
  return v.value_type == BSON_TYPE_INT32 ? v.value.v_int32 : v.value.v_int64;
}

// Exact, without going through a wider floating type (not every platform has one).
int CompareInt64Double(int64_t i, double d) {
  // NaN sorts below every other number, the same rule as in CompareDoubles and CompareExact.
  if (std::isnan(d)) return 1;
  // These two bounds keep the cast below in range, since converting an out-of-range double is
  // undefined. 2^63 itself does not fit an int64, hence >=; -2^63 does, hence the strict <.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  double t = std::trunc(d);
  auto ti = static_cast<int64_t>(t);
  // Comparing as integers keeps what a conversion to double would lose: 9007199254740993 is above
  // 9007199254740992.0, though it would round to the same double.
  if (i != ti) return i < ti ? -1 : 1;
  // The whole parts are equal, so the fraction decides. For -3 and -3.5 it is -0.5, which makes
  // the integer the larger.
  double frac = d - t;
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

// NaN equals NaN here, unlike with the operators, so that sorting has a consistent order.
int CompareDoubles(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na && nb ? 0 : na ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

int CompareNumbers(const bson_value_t& a, const bson_value_t& b) {
  bson_type_t ta = a.value_type, tb = b.value_type;
  // One decimal is enough to send both sides through the exact form; other pairs use the cheaper
  // comparisons below.
  if (ta == BSON_TYPE_DECIMAL128 || tb == BSON_TYPE_DECIMAL128) {
    return CompareExact(ToExact(a), ToExact(b));
  }
  if (ta == BSON_TYPE_DOUBLE && tb == BSON_TYPE_DOUBLE) {
    return CompareDoubles(a.value.v_double, b.value.v_double);
  }
  // The helper takes the integer first, so the sides are swapped and the result negated.
  if (ta == BSON_TYPE_DOUBLE) return -CompareInt64Double(AsInt64(b), a.value.v_double);
  if (tb == BSON_TYPE_DOUBLE) return CompareInt64Double(AsInt64(a), b.value.v_double);
  int64_t x = AsInt64(a), y = AsInt64(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Compares unsigned bytes; when one side is a prefix of the other, the shorter comes first, as
// "ab" before "abc".
int CompareBytes(const void* a, size_t a_len, const void* b, size_t b_len) {
  int c = std::memcmp(a, b, std::min(a_len, b_len));
  if (c != 0) return Sign(c);
  return a_len < b_len ? -1 : a_len > b_len ? 1 : 0;
}

// Strings are ordered by their bytes, with no collation, and a NUL inside one counts like any
// other byte.
int CompareStrings(const char* a, size_t a_len, const char* b, size_t b_len) {
  return CompareBytes(a, a_len, b, b_len);
}

// Escapes quotes and backslashes; other bytes, newlines included, go through as they are.
void AppendEscaped(std::string& out, const char* s, size_t len) {
  out.push_back('"');
  for (size_t i = 0; i < len; ++i) {
    if (s[i] == '"' || s[i] == '\\') out.push_back('\\');
    out.push_back(s[i]);
  }
  out.push_back('"');
}

void FormatInto(std::string& out, const bson_value_t& v);

// Gives "{ a: 1, b: 2 }" for a document and "[ 1, 2 ]" for an array, whose keys are left out.
void FormatContainer(std::string& out, const uint8_t* data, uint32_t len, bool array) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) {
    out += "<invalid>";
    return;
  }
  out += array ? "[" : "{";
  bool first = true;
  while (bson_iter_next(&it)) {
    out += first ? " " : ", ";
    first = false;
    if (!array) {
      out += bson_iter_key(&it);
      out += ": ";
    }
    FormatInto(out, *bson_iter_value(&it));
  }
  // `first` is still true if there were no elements, so an empty container prints as "{}" or "[]"
  // without a space.
  out += first ? "" : " ";
  out += array ? "]" : "}";
}

void FormatInto(std::string& out, const bson_value_t& v) {
  char buf[64];
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      out += std::to_string(v.value.v_int32);
      return;
    case BSON_TYPE_INT64:
      out += std::to_string(v.value.v_int64);
      return;
    case BSON_TYPE_DOUBLE:
      // 17 significant digits tell any two doubles apart. The cost is that 0.1 prints as
      // 0.10000000000000001, and 3.0 prints as 3, just like an integer.
      std::snprintf(buf, sizeof buf, "%.17g", v.value.v_double);
      out += buf;
      return;
    case BSON_TYPE_DECIMAL128: {
      char dec[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&v.value.v_decimal128, dec);
      out += "Decimal128('";
      out += dec;
      out += "')";
      return;
    }
    case BSON_TYPE_UTF8:
      AppendEscaped(out, v.value.v_utf8.str, v.value.v_utf8.len);
      return;
    case BSON_TYPE_SYMBOL:
      AppendEscaped(out, v.value.v_symbol.symbol, v.value.v_symbol.len);
      return;
    case BSON_TYPE_OID: {
      // 24 hex digits and the NUL.
      char hex[25];
      bson_oid_to_string(&v.value.v_oid, hex);
      out += "ObjectId('";
      out += hex;
      out += "')";
      return;
    }
    case BSON_TYPE_BOOL:
      out += v.value.v_bool ? "true" : "false";
      return;
    case BSON_TYPE_NULL:
      out += "null";
      return;
    case BSON_TYPE_UNDEFINED:
      out += "undefined";
      return;
    case BSON_TYPE_MINKEY:
      out += "MinKey";
      return;
    case BSON_TYPE_MAXKEY:
      out += "MaxKey";
      return;
    case BSON_TYPE_DATE_TIME:
      out += "new Date(" + std::to_string(v.value.v_datetime) + ")";
      return;
    case BSON_TYPE_TIMESTAMP:
      out += "Timestamp(" + std::to_string(v.value.v_timestamp.timestamp) + ", " +
             std::to_string(v.value.v_timestamp.increment) + ")";
      return;
    case BSON_TYPE_REGEX:
      out += "/";
      out += v.value.v_regex.regex;
      out += "/";
      out += v.value.v_regex.options;
      return;
    case BSON_TYPE_DOCUMENT:
      FormatContainer(out, v.value.v_doc.data, v.value.v_doc.data_len, false);
      return;
    case BSON_TYPE_ARRAY:
      FormatContainer(out, v.value.v_doc.data, v.value.v_doc.data_len, true);
      return;
    case BSON_TYPE_BINARY:
      // Prints the subtype and size but not the bytes, which keeps messages short.
      out += "BinData(" + std::to_string(v.value.v_binary.subtype) + ", " +
             std::to_string(v.value.v_binary.data_len) + " bytes)";
      return;
    case BSON_TYPE_CODE:
      out.append(v.value.v_code.code, v.value.v_code.code_len);
      return;
    case BSON_TYPE_CODEWSCOPE:
      // The scope is left out; only the code is printed.
      out.append(v.value.v_codewscope.code, v.value.v_codewscope.code_len);
      return;
    case BSON_TYPE_DBPOINTER:
      out += "DBRef(...)";
      return;
    case BSON_TYPE_EOD:
      return;
  }
}

}  // namespace

// Gives the rank of a type in the sort order. Types with the same rank are compared with each
// other by value, such as the four number types, or strings and symbols. The comparisons here use
// just the order of the ranks, not the distances between them.
int CanonicalType(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_MINKEY:
      return -1;
    // A missing value ranks with undefined, below null.
    case BSON_TYPE_EOD:
    case BSON_TYPE_UNDEFINED:
      return 0;
    case BSON_TYPE_NULL:
      return 5;
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128:
      return 10;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return 15;
    case BSON_TYPE_DOCUMENT:
      return 20;
    case BSON_TYPE_ARRAY:
      return 25;
    case BSON_TYPE_BINARY:
      return 30;
    case BSON_TYPE_OID:
      return 35;
    case BSON_TYPE_BOOL:
      return 40;
    case BSON_TYPE_DATE_TIME:
      return 45;
    case BSON_TYPE_TIMESTAMP:
      return 47;
    case BSON_TYPE_REGEX:
      return 50;
    case BSON_TYPE_DBPOINTER:
      return 55;
    case BSON_TYPE_CODE:
      return 60;
    case BSON_TYPE_CODEWSCOPE:
      return 65;
    case BSON_TYPE_MAXKEY:
      return 127;
  }
  return 0;
}

bool IsNumber(bson_type_t t) {
  return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE ||
         t == BSON_TYPE_DECIMAL128;
}

bool IsNaN(const bson_value_t& v) {
  if (v.value_type == BSON_TYPE_DOUBLE) return std::isnan(v.value.v_double);
  if (v.value_type != BSON_TYPE_DECIMAL128) return false;
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&v.value.v_decimal128, text);
  // Searches the text instead of testing for equality, so a signed spelling matches as well.
  return std::string_view(text).find("NaN") != std::string_view::npos;
}

// Returns -1, 0 or 1. Once the ranks are equal, the two types can still differ among numbers,
// strings and symbols, or missing and undefined. The other cases may therefore read the same union
// member from both sides.
int CompareValues(const bson_value_t& a, const bson_value_t& b) {
  int ca = CanonicalType(a.value_type), cb = CanonicalType(b.value_type);
  if (ca != cb) return ca < cb ? -1 : 1;
  switch (a.value_type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128:
      return CompareNumbers(a, b);
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: {
      // Strings and symbols live in different union members, so each side is unpacked by its own
      // type.
      auto text = [](const bson_value_t& v, const char** s, size_t* n) {
        if (v.value_type == BSON_TYPE_UTF8) {
          *s = v.value.v_utf8.str;
          *n = v.value.v_utf8.len;
        } else {
          *s = v.value.v_symbol.symbol;
          *n = v.value.v_symbol.len;
        }
      };
      const char *sa, *sb;
      size_t na, nb;
      text(a, &sa, &na);
      text(b, &sb, &nb);
      return CompareStrings(sa, na, sb, nb);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      return CompareDocuments(a.value.v_doc.data, a.value.v_doc.data_len, b.value.v_doc.data,
                              b.value.v_doc.data_len);
    case BSON_TYPE_BINARY: {
      const auto &x = a.value.v_binary, &y = b.value.v_binary;
      // Length decides before subtype and content, so a shorter binary sorts first whatever its
      // bytes are. It also means memcmp below sees equal lengths.
      if (x.data_len != y.data_len) return x.data_len < y.data_len ? -1 : 1;
      if (x.subtype != y.subtype) return x.subtype < y.subtype ? -1 : 1;
      return Sign(std::memcmp(x.data, y.data, x.data_len));
    }
    case BSON_TYPE_OID:
      return Sign(bson_oid_compare(&a.value.v_oid, &b.value.v_oid));
    case BSON_TYPE_BOOL:
      return Sign(int(a.value.v_bool) - int(b.value.v_bool));
    case BSON_TYPE_DATE_TIME:
      // Compared rather than subtracted, since the difference of two int64 values can overflow.
      return a.value.v_datetime < b.value.v_datetime   ? -1
             : a.value.v_datetime > b.value.v_datetime ? 1
                                                       : 0;
    case BSON_TYPE_TIMESTAMP: {
      // The timestamp fills the high 32 bits, so the increment matters only between equal
      // timestamps: (5, 1) < (5, 2) < (6, 0).
      uint64_t x = (uint64_t(a.value.v_timestamp.timestamp) << 32) | a.value.v_timestamp.increment;
      uint64_t y = (uint64_t(b.value.v_timestamp.timestamp) << 32) | b.value.v_timestamp.increment;
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case BSON_TYPE_REGEX: {
      int c = Sign(std::strcmp(a.value.v_regex.regex, b.value.v_regex.regex));
      return c != 0 ? c : Sign(std::strcmp(a.value.v_regex.options, b.value.v_regex.options));
    }
    case BSON_TYPE_DBPOINTER: {
      const auto &x = a.value.v_dbpointer, &y = b.value.v_dbpointer;
      int c = CompareStrings(x.collection, x.collection_len, y.collection, y.collection_len);
      return c != 0 ? c : Sign(bson_oid_compare(&x.oid, &y.oid));
    }
    case BSON_TYPE_CODE:
      return CompareStrings(a.value.v_code.code, a.value.v_code.code_len, b.value.v_code.code,
                            b.value.v_code.code_len);
    case BSON_TYPE_CODEWSCOPE: {
      const auto &x = a.value.v_codewscope, &y = b.value.v_codewscope;
      int c = CompareStrings(x.code, x.code_len, y.code, y.code_len);
      return c != 0 ? c : CompareDocuments(x.scope_data, x.scope_len, y.scope_data, y.scope_len);
    }
    default:
      return 0;  // MinKey, MaxKey, null, undefined: one value each
  }
}

// Goes through both sides field by field in stored order, so {a: 1, b: 2} and {b: 2, a: 1} are not
// equal. For each pair the type rank comes first, then the name, then the value: {b: 1} sorts
// before {a: "x"} because numbers rank below strings.
int CompareDocuments(const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len) {
  bson_iter_t x, y;
  // If either buffer cannot be iterated, the raw bytes still give a definite order.
  if (!bson_iter_init_from_data(&x, a, a_len) || !bson_iter_init_from_data(&y, b, b_len)) {
    return CompareBytes(a, a_len, b, b_len);
  }
  while (true) {
    // Both iterators advance before either result is tested, which keeps them on the same
    // position.
    bool more_x = bson_iter_next(&x), more_y = bson_iter_next(&y);
    // If all the shared fields were equal, the side that runs out first is the smaller.
    if (!more_x || !more_y) return more_x == more_y ? 0 : more_x ? 1 : -1;
    int ca = CanonicalType(bson_iter_type(&x)), cb = CanonicalType(bson_iter_type(&y));
    if (ca != cb) return ca < cb ? -1 : 1;
    int c = CompareStrings(bson_iter_key(&x), bson_iter_key_len(&x), bson_iter_key(&y),
                           bson_iter_key_len(&y));
    if (c != 0) return c;
    c = CompareValues(*bson_iter_value(&x), *bson_iter_value(&y));
    if (c != 0) return c;
  }
}

// Wraps the document without copying it. The value is valid while `doc` lives and is not appended
// to, since growing may move its buffer. The cast is there because the struct's field is not
// const.
bson_value_t DocumentValue(const bson_t& doc) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DOCUMENT;
  v.value.v_doc.data = const_cast<uint8_t*>(bson_get_data(&doc));
  v.value.v_doc.data_len = doc.len;
  return v;
}

// The names and values are views into `doc`. A buffer that cannot be iterated gives an empty list.
// The type is not checked, so the caller must pass a document or an array.
std::vector<std::pair<std::string_view, bson_value_t>> DocumentFields(const bson_value_t& doc) {
  std::vector<std::pair<std::string_view, bson_value_t>> out;
  bson_iter_t it;
  if (bson_iter_init_from_data(&it, doc.value.v_doc.data, doc.value.v_doc.data_len)) {
    while (bson_iter_next(&it)) {
      out.emplace_back(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)),
                       *bson_iter_value(&it));
    }
  }
  return out;
}

std::vector<bson_value_t> ArrayElements(const bson_value_t& array) {
  std::vector<bson_value_t> out;
  bson_iter_t it;
  if (bson_iter_init_from_data(&it, array.value.v_doc.data, array.value.v_doc.data_len)) {
    while (bson_iter_next(&it)) out.push_back(*bson_iter_value(&it));
  }
  return out;
}

// Matches a whole name at the top level, with no dotted paths; "0" finds the first element of an
// array. The first of several equal names wins, and `*out` is left alone when nothing is found.
bool FindField(const bson_value_t& doc, std::string_view name, bson_value_t* out) {
  if (doc.value_type != BSON_TYPE_DOCUMENT && doc.value_type != BSON_TYPE_ARRAY) return false;
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, doc.value.v_doc.data, doc.value.v_doc.data_len)) {
    return false;
  }
  while (bson_iter_next(&it)) {
    if (std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)) == name) {
      *out = *bson_iter_value(&it);
      return true;
    }
  }
  return false;
}

std::string FormatValue(const bson_value_t& value) {
  std::string out;
  FormatInto(out, value);
  return out;
}

std::string FormatDocument(const uint8_t* data, uint32_t len) {
  std::string out;
  FormatContainer(out, data, len, false);
  return out;
}

// The views refer to string literals, so they stay valid for the whole program.
std::string_view TypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "object";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binData";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascriptWithScope";
    case BSON_TYPE_INT32:
      return "int";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "long";
    case BSON_TYPE_DECIMAL128:
      return "decimal";
    case BSON_TYPE_MINKEY:
      return "minKey";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    case BSON_TYPE_EOD:
      return "missing";
  }
  return "unknown";
}

namespace {

// Counts the levels below the top: a flat document is 0, {a: {b: 1}} is 1 and {a: [{}]} is 2. The
// limit drops by one per level, which bounds the recursion. For a limit of zero or more, deeper
// input gives limit + 1: {a: {b: {}}} with limit 1 gives 2.
int IteratedNestingDepth(const uint8_t* data, uint32_t len, int limit) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) return 0;
  int deepest = 0;
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) continue;
    if (limit <= 0) return 1;  // already past the limit; the exact figure does not matter
    uint32_t sub_len;
    const uint8_t* sub;
    if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_document(&it, &sub_len, &sub);
    } else {
      bson_iter_array(&it, &sub_len, &sub);
    }
    deepest = std::max(deepest, 1 + IteratedNestingDepth(sub, sub_len, limit - 1));
    // The answer is already over the limit, so the remaining fields are not visited.
    if (deepest > limit) return deepest;
  }
  return deepest;
}

}  // namespace

// PlainDepth is tried first; a negative result from it, or a negative limit, leads to the walk
// with iterators.
int NestingDepth(const uint8_t* data, uint32_t len, int limit) {
  const int depth = limit >= 0 ? leaseq::PlainDepth({data, len}, limit, false) : -1;
  return depth >= 0 ? depth : IteratedNestingDepth(data, len, limit);
}

}  // namespace memdb
