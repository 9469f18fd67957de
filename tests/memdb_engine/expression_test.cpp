// The aggregation expression evaluator: a table of expression, document and the
// value or error code the server gives for them.
#include <string>

#include "memdb/engine/expression.h"
#include "memdb/engine/value.h"
#include "support.h"

namespace memdb_engine_test {
namespace {

// A fixed time makes $$NOW predictable, so adding 1 to it must give exactly the date
// 1700000000124.
constexpr int64_t kNow = 1700000000123;  // $$NOW in every case

// One row of a table. It holds bare pointers and copies no text, so whatever a row points at must
// live until RunCases returns.
struct Case {
  const char* expr;
  const char* doc;
  // A string result needs its own JSON quotes: "\"missing\"" expects a string with that text,
  // while the bare word expects no value at all.
  const char* want;  // the value in extended JSON, "missing", or "" when `code` is set
  // Zero means success is expected. Any other number takes precedence over `want` in RunCases,
  // which then never parses `want`.
  int code = 0;
};

// The value under "v" in canonical extended JSON, so that int, long and double differ.
std::string Canonical(const bson_value_t& v) {
  leaseq::BsonPtr holder = leaseq::NewBson();
  // A BSON value cannot be printed on its own, so it is put in a one-field document. Expected()
  // goes through the same wrapper, so the extra "v" is on both sides of a comparison.
  bson_append_value(holder.get(), "v", 1, &v);
  return leaseq::test::CanonicalJson(*holder);
}

// Reads `want` as JSON and prints it again through Canonical(), so a row can use short forms. A
// bare 3 becomes an int and 3.0 a double, and the two print differently, so a result of the wrong
// numeric type fails even when the number is equal.
std::string Expected(const char* want) {
  leaseq::BsonPtr doc = Bson(std::string(R"({"v": )") + want + "}");
  bson_iter_t it;
  bson_iter_init_find(&it, doc.get(), "v");
  // The value points into `doc`, so it has to be turned into a string before `doc` goes out of
  // scope.
  return Canonical(*bson_iter_value(&it));
}

// libbson's JSON reader takes "$type" for its own notation, so the cases write
// "%type"; this puts the operator's name back.
void AppendRenamed(bson_t* out, const char* key, const bson_value_t& v);

// Rebuilds one level of a document or array from its raw bytes and leaves nested levels to
// AppendRenamed, which calls back here. The two recurse together until every level has been
// copied.
leaseq::BsonPtr Renamed(const uint8_t* data, uint32_t len, bool array) {
  leaseq::BsonPtr out = leaseq::NewBson();
  bson_iter_t it;
  bson_iter_init_from_data(&it, data, len);
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    // Only a document key that is exactly "%type" changes. Array keys are just indexes, but
    // documents inside an array are still reached through the recursion. String values are never
    // touched.
    if (!array && key == "%type") key = "$type";
    AppendRenamed(out.get(), key.c_str(), *bson_iter_value(&it));
  }
  return out;
}

void AppendRenamed(bson_t* out, const char* key, const bson_value_t& v) {
  // Scalars end the recursion and are copied as they are. The -1 tells libbson that the key is
  // nul-terminated.
  if (v.value_type != BSON_TYPE_DOCUMENT && v.value_type != BSON_TYPE_ARRAY) {
    bson_append_value(out, key, -1, &v);
    return;
  }
  bool array = v.value_type == BSON_TYPE_ARRAY;
  leaseq::BsonPtr sub = Renamed(v.value.v_doc.data, v.value.v_doc.data_len, array);
  // Arrays and documents share a byte layout and differ only in the type tag, so the tag has to be
  // kept. Otherwise the operand list of {"$add": [1, 2]} would reach the parser as a document.
  if (array) {
    bson_append_array(out, key, -1, sub.get());
  } else {
    bson_append_document(out, key, -1, sub.get());
  }
}

// Parses and evaluates `c`: the result as Canonical() gives it, "missing", or the
// error code as "error N".
std::string Evaluate(const bson_value_t& def, const char* doc_json) {
  memdb::Expression e;
  memdb::Status s = memdb::Expression::Parse(def, &e);
  // A failure to parse and a failure to evaluate give the same "error N" text, so a row checks the
  // code but not the stage that raised it.
  if (!s.ok()) return "error " + std::to_string(s.code());
  // Declared before `vars` and `out`, so it is destroyed after both and the root document stays
  // valid while the result is printed.
  leaseq::BsonPtr doc = Bson(doc_json);
  memdb::Variables vars;
  vars.root = memdb::DocumentValue(*doc);
  vars.now_ms = kNow;
  memdb::Value out;
  s = e.Evaluate(vars, &out);
  if (!s.ok()) return "error " + std::to_string(s.code());
  // Canonical() output is a JSON document, so it can't be confused with the bare "missing" or
  // "error N".
  return out.missing() ? "missing" : Canonical(out.v);
}

std::string Evaluate(const Case& c) {
  // The expression may be a plain string such as "$a.b", but Bson() is given a whole document, so
  // it is wrapped under "e" and taken out again below.
  leaseq::BsonPtr parsed = Bson(std::string(R"({"e": )") + c.expr + "}");
  // The renaming covers the expression only. The input document and the expected value are parsed
  // as written, so "%type" has no special meaning there.
  leaseq::BsonPtr def = Renamed(bson_get_data(parsed.get()), parsed->len, false);
  bson_iter_t it;
  bson_iter_init_find(&it, def.get(), "e");
  return Evaluate(*bson_iter_value(&it), c.doc);
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string want = c.code != 0                             ? "error " + std::to_string(c.code)
                       : std::string_view(c.want) == "missing" ? "missing"
                                                               : Expected(c.want);
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row. The
    // message names the expression and document because all rows share this line.
    EXPECT_EQ(Evaluate(c), want) << c.expr << " on " << c.doc;
  }
}

// The largest 64-bit integer, 2^63 - 1. Rows that splice it in pass c_str() of a temporary string,
// which lives until the end of the whole RunCases statement. Moving such a table into a named
// variable would leave those pointers dangling.
constexpr char kLongMax[] = R"({"$numberLong": "9223372036854775807"})";

// Results widen from int to long to double when the narrower type can't hold them: 2147483647 + 1
// is a long, and the largest long plus 1 is the double 2^63. Dates count in milliseconds, and a
// fractional sum is rounded: 1000 + 1.6 gives 1002. $abs of the smallest long is an error because
// its positive value has no long.
TEST(Expression, ArithmeticWidensAndTurnsNullish) {
  RunCases({
      {R"({"$add": [1, 2]})", "{}", "3"},
      {R"({"$add": []})", "{}", "0"},
      {R"({"$add": [2147483647, 1]})", "{}", R"({"$numberLong": "2147483648"})"},
      {R"({"$add": [{"$numberLong": "1"}, 2]})", "{}", R"({"$numberLong": "3"})"},
      {(std::string(R"({"$add": [)") + kLongMax + ", 1]}").c_str(), "{}", "9223372036854775808.0"},
      {R"({"$add": [1, 0.5]})", "{}", "1.5"},
      {R"({"$add": [1, null]})", "{}", "null"},
      {R"({"$add": [1, "$nothing"]})", "{}", "null"},
      {R"({"$add": [null, "x"]})", "{}", "null"},  // null first: no type error
      {R"({"$add": ["x", null]})", "{}", "", 16554},
      {R"({"$add": ["$d", 1000, 1]})", R"({"d": {"$date": 1000}})", R"({"$date": 2001})"},
      {R"({"$add": [1.6, "$d"]})", R"({"d": {"$date": 1000}})", R"({"$date": 1002})"},
      {R"({"$add": ["$d", "$d"]})", R"({"d": {"$date": 0}})", "", 16612},
      {R"({"$add": ["$$NOW", 1]})", "{}", R"({"$date": 1700000000124})"},
      {R"({"$subtract": [5, 7]})", "{}", "-2"},
      {R"({"$subtract": [-2147483648, 1]})", "{}", R"({"$numberLong": "-2147483649"})"},
      {R"({"$subtract": ["$d", "$e"]})", R"({"d": {"$date": 5000}, "e": {"$date": 1000}})",
       R"({"$numberLong": "4000"})"},
      {R"({"$subtract": ["$d", 1000]})", R"({"d": {"$date": 5000}})", R"({"$date": 4000})"},
      {R"({"$subtract": [1000, "$d"]})", R"({"d": {"$date": 5000}})", "", 16556},
      {R"({"$subtract": ["$d", "x"]})", R"({"d": {"$date": 5000}})", "", 16613},
      {R"({"$subtract": [1, null]})", "{}", "null"},
      {R"({"$subtract": [1]})", "{}", "", 16020},
      {R"({"$multiply": [65536, 65536]})", "{}", R"({"$numberLong": "4294967296"})"},
      {(std::string(R"({"$multiply": [)") + kLongMax + ", 2]}").c_str(), "{}",
       "18446744073709551616.0"},
      {R"({"$multiply": []})", "{}", "1"},
      {R"({"$multiply": [2, "$nothing"]})", "{}", "null"},
      {R"({"$multiply": [2, "x"]})", "{}", "", 16555},
      {R"({"$divide": [7, 2]})", "{}", "3.5"},
      {R"({"$divide": [1, 0]})", "{}", "", 16608},
      {R"({"$mod": [7, 3]})", "{}", "1"},
      {R"({"$mod": [-7, {"$numberLong": "3"}]})", "{}", R"({"$numberLong": "-1"})"},
      {R"({"$mod": [7.5, 2]})", "{}", "1.5"},
      {R"({"$mod": [7, 0]})", "{}", "", 16610},
      {R"({"$pow": [2, 10]})", "{}", "1024"},
      {R"({"$pow": [2, 31]})", "{}", R"({"$numberLong": "2147483648"})"},
      {R"({"$pow": [{"$numberLong": "3"}, 2]})", "{}", R"({"$numberLong": "9"})"},
      {R"({"$pow": [2, 64]})", "{}", "18446744073709551616.0"},
      {R"({"$pow": [2, -1]})", "{}", "0.5"},
      {R"({"$pow": [-1, -3]})", "{}", "-1"},
      {R"({"$pow": [2.0, 3]})", "{}", "8.0"},
      {R"({"$pow": [1.5, 2000]})", "{}", R"({"$numberDouble": "Infinity"})"},
      {R"({"$pow": [0, -1]})", "{}", "", 28764},
      {R"({"$pow": [0.0, -1]})", "{}", "", 28764},
      {R"({"$pow": [null, 2]})", "{}", "null"},
      {R"({"$pow": [2, "$nothing"]})", "{}", "null"},
      {R"({"$pow": ["x", 2]})", "{}", "", 28762},
      {R"({"$pow": [2, "x"]})", "{}", "", 28763},
      {R"({"$abs": -2147483648})", "{}", R"({"$numberLong": "2147483648"})"},
      {R"({"$abs": [-1.5]})", "{}", "1.5"},
      {R"({"$abs": {"$numberLong": "-9223372036854775808"}})", "{}", "", 28680},
      {R"({"$abs": "x"})", "{}", "", 28765},
  });
}

// The rows fix the order missing, null, numbers, strings, dates. $max and $min skip null and
// missing while a real value is present, and a single array operand is searched element by
// element: $min over [4, 2, "x"] is 2, since numbers sort below strings. The double literal in the
// $lte row rounds to 2^63, one above the long beside it.
TEST(Expression, ComparisonsUseTheBsonOrderWithMissingBelowNull) {
  RunCases({
      {R"({"$eq": [1, 1.0]})", "{}", "true"},
      {R"({"$eq": ["$nothing", null]})", "{}", "false"},
      {R"({"$lt": ["$nothing", null]})", "{}", "true"},
      {R"({"$lt": [null, 0]})", "{}", "true"},
      {R"({"$gt": ["a", 5]})", "{}", "true"},  // strings sort above numbers
      {R"({"$gt": [{"$date": 0}, "a"]})", "{}", "true"},
      {R"({"$lte": [{"$numberLong": "9223372036854775807"}, 9223372036854775807.0]})", "{}",
       "true"},
      {R"({"$ne": [[1, 2], [1, 2]]})", "{}", "false"},
      {R"({"$cmp": ["b", "a"]})", "{}", "1"},
      {R"({"$cmp": [1, 2]})", "{}", "-1"},
      {R"({"$eq": [1]})", "{}", "", 16020},
      {R"({"$in": [2, [1, 2]]})", "{}", "true"},
      {R"({"$in": [2, "$nothing"]})", "{}", "", 40081},
      {R"({"$max": [1, null, 3, "$nothing"]})", "{}", "3"},
      {R"({"$max": [[1, 7, 3]]})", "{}", "7"},
      {R"({"$min": [null, "$nothing"]})", "{}", "null"},
      {R"({"$min": ["$a"]})", R"({"a": [4, 2, "x"]})", "2"},
  });
}

// False, null, missing and zero of any numeric type count as false; strings, arrays and documents
// count as true, even an empty array or document. $ifNull passes over null and missing but keeps
// 0, and returns its last operand as it is, so the result can itself be missing.
TEST(Expression, ConditionsAndLogic) {
  RunCases({
      {R"({"$cond": [true, 1, 2]})", "{}", "1"},
      {R"({"$cond": {"if": "$nothing", "then": 1, "else": 2}})", "{}", "2"},
      {R"({"$cond": {"if": 0, "then": 1}})", "{}", "", 17082},
      {R"({"$cond": {"if": 0, "then": 1, "else": 2, "x": 3}})", "{}", "", 17083},
      {R"({"$cond": [true, 1]})", "{}", "", 16020},
      {R"({"$switch": {"branches": [{"case": false, "then": 1}, {"case": "x", "then": 2}]}})", "{}",
       "2"},
      {R"({"$switch": {"branches": [{"case": false, "then": 1}], "default": 9}})", "{}", "9"},
      {R"({"$switch": {"branches": [{"case": false, "then": 1}]}})", "{}", "", 40066},
      {R"({"$switch": {"branches": []}})", "{}", "", 40068},
      {R"({"$switch": {"branches": [{"then": 1}]}})", "{}", "", 40064},
      {R"({"$ifNull": ["$nothing", null, 5]})", "{}", "5"},
      {R"({"$ifNull": ["$a", 5]})", R"({"a": 0})", "0"},
      {R"({"$ifNull": ["$nothing", "$also_nothing"]})", "{}", "missing"},
      {R"({"$ifNull": ["$a"]})", "{}", "", 1257300},
      {R"({"$and": [1, "x", [], {"$literal": {}}]})", "{}", "true"},
      {R"({"$and": [1, 0]})", "{}", "false"},
      {R"({"$and": []})", "{}", "true"},
      {R"({"$or": [null, "$nothing", 0.0]})", "{}", "false"},
      {R"({"$or": [false, {"$numberLong": "2"}]})", "{}", "true"},
      {R"({"$not": [null]})", "{}", "true"},
      {R"({"$not": [[false]]})", "{}", "false"},  // an array is true
  });
}

// Doubles are truncated (2.9 gives 2), while strings must be whole decimal integers, so "4.5" and
// "0x10" fail. An ObjectId gives the seconds in its first four bytes: 1 becomes 1000 ms. The ISO
// date is one day plus 1.5 s, or 86400000 + 1500. onError replaces a failed conversion, and onNull
// a null input.
TEST(Expression, ConversionsAndTypes) {
  RunCases({
      {R"({"$toLong": "$d"})", R"({"d": {"$date": -5}})", R"({"$numberLong": "-5"})"},
      {R"({"$toLong": "42"})", "{}", R"({"$numberLong": "42"})"},
      {R"({"$toLong": 2.9})", "{}", R"({"$numberLong": "2"})"},
      {R"({"$toLong": true})", "{}", R"({"$numberLong": "1"})"},
      {R"({"$toLong": "$nothing"})", "{}", "null"},
      {R"({"$toLong": "4.5"})", "{}", "", 241},
      {R"({"$toLong": "0x10"})", "{}", "", 241},
      {R"({"$toLong": 1e19})", "{}", "", 241},
      {R"({"$toLong": {"$literal": {}}})", "{}", "", 241},
      {R"({"$toInt": {"$numberLong": "2147483648"}})", "{}", "", 241},
      {R"({"$toInt": "-12"})", "{}", "-12"},
      {R"({"$toInt": "$d"})", R"({"d": {"$date": 0}})", "", 241},
      {R"({"$toDouble": "1.5"})", "{}", "1.5"},
      {R"({"$toDouble": {"$numberLong": "3"}})", "{}", "3.0"},
      {R"({"$toDate": {"$numberLong": "86400000"}})", "{}", R"({"$date": 86400000})"},
      {R"({"$toDate": "1970-01-02T00:00:01.5Z"})", "{}", R"({"$date": 86401500})"},
      {R"({"$toDate": "1970-01-01T01:00:00+01:00"})", "{}", R"({"$date": 0})"},
      {R"({"$toDate": 5})", "{}", "", 241},  // an int is not a date
      {R"({"$toDate": {"$oid": "000000010000000000000000"}})", "{}", R"({"$date": 1000})"},
      {R"({"$convert": {"input": "x", "to": "int", "onError": -1}})", "{}", "-1"},
      {R"({"$convert": {"input": null, "to": "int", "onNull": 7}})", "{}", "7"},
      {R"({"$convert": {"input": null, "to": "int"}})", "{}", "null"},
      {R"({"$convert": {"input": "5", "to": 18}})", "{}", R"({"$numberLong": "5"})"},
      {R"({"$convert": {"input": "5", "to": null}})", "{}", "null"},
      {R"({"$convert": {"input": "5", "to": "integer"}})", "{}", "", 2},
      {R"({"$convert": {"input": "5"}})", "{}", "", 9},
      {R"({"$convert": {"input": "5", "to": "long", "format": 1}})", "{}", "", 9},
      {R"({"%type": "$nothing"})", "{}", R"("missing")"},
      {R"({"%type": [{"$numberLong": "1"}]})", "{}", R"("long")"},
      {R"({"%type": "$a"})", R"({"a": {"b": 1}})", R"("object")"},
      {R"({"$isNumber": "$a"})", R"({"a": 1.5})", "true"},
      {R"({"$isNumber": "1"})", "{}", "false"},
  });
}

// A path maps over an array, dropping elements that lack the field or aren't documents, and
// doesn't flatten what it finds: "$a.b" gives [1, [3]]. In "$a.0" the 0 is a field name, matched
// only by {"0": "x"}. A missing value drops its field from a built object but becomes null in a
// built array, where positions matter.
TEST(Expression, PathsVariablesAndLiterals) {
  RunCases({
      {R"("$a.b")", R"({"a": {"b": 5}})", "5"},
      {R"("$a.b")", R"({"a": [{"b": 1}, {"c": 2}, {"b": [3]}, 4]})", "[1, [3]]"},
      {R"("$a.0")", R"({"a": [{"0": "x"}, 7]})", R"(["x"])"},  // no array indexes in paths
      {R"("$a.b")", R"({"a": 5})", "missing"},
      {R"("$$ROOT.a")", R"({"a": 1})", "1"},
      {R"("$$CURRENT")", R"({"a": 1})", R"({"a": 1})"},
      {R"("$$NOW")", "{}", R"({"$date": 1700000000123})"},
      {R"("$$REMOVE")", "{}", "missing"},
      {R"({"a": "$x", "b": "$nothing", "c": ["$nothing", 1]})", R"({"x": 2})",
       R"({"a": 2, "c": [null, 1]})"},
      {R"({"$literal": "$a"})", R"({"a": 1})", R"("$a")"},
      {R"({"$literal": {"$add": 1}})", "{}", R"({"$add": 1})"},
      {R"({})", "{}", R"({})"},
      {R"({"$foo": 1})", "{}", "", 168},
      {R"({"$dateToString": {}})", "{}", "", 2},  // the server has it; memdb refuses it
      {R"({"$add": [1], "b": 2})", "{}", "", 15983},
      {R"({"a.b": 1})", "{}", "", 16412},
      {R"({"a": 1, "$b": 2})", "{}", "", 16410},
      {R"("$")", "{}", "", 16872},
      {R"("$a.")", "{}", "", 40353},
      {R"("$a..b")", "{}", "", 15998},
      {R"("$$foo")", "{}", "", 17276},
      {R"("$$")", "{}", "", 16869},
      {R"("$$1x")", "{}", "", 16870},
  });
}

// Nested as deep as a command may be, an expression parses and evaluates without
// running out of stack (and deeper commands are refused before they get here).
TEST(Expression, DeepAndWideExpressionsStayWithinBounds) {
  leaseq::BsonPtr expr = Bson(R"({"e": 1})");
  // Each pass wraps the previous expression in one more $not, giving 198 nested levels around the
  // constant 1. It is built directly in BSON, so this case goes through neither the JSON reader
  // nor Renamed().
  for (int i = 0; i < 198; ++i) {
    leaseq::BsonPtr outer = leaseq::NewBson();
    bson_t op;
    bson_append_document_begin(outer.get(), "e", 1, &op);
    bson_iter_t it;
    bson_iter_init_find(&it, expr.get(), "e");
    bson_append_value(&op, "$not", 4, bson_iter_value(&it));
    // The child must be closed before `outer` is used again, since until then the parent's length
    // and terminator are incomplete.
    bson_append_document_end(outer.get(), &op);
    // The old expression may be released only here, after its bytes have been copied into `op`.
    expr = std::move(outer);
  }
  bson_iter_t it;
  bson_iter_init_find(&it, expr.get(), "e");
  // 1 counts as true, so an even number of negations ends in true. An odd loop count would need
  // Expected("false").
  EXPECT_EQ(Evaluate(*bson_iter_value(&it), "{}"), Expected("true"));  // an even count of $not

  std::string wide = R"({"$add": [)";
  // Only the first element goes without a comma. The 100000 ones add up to 100000, which still
  // fits an int, so the expected value is a plain int.
  for (int i = 0; i < 100000; ++i) wide += i ? ", 1" : "1";
  wide += "]}";
  // The third field is left empty because Evaluate() reads only the expression and document; the
  // expected value is given to EXPECT_EQ directly.
  EXPECT_EQ(Evaluate({wide.c_str(), "{}", ""}), Expected("100000"));
}

}  // namespace
}  // namespace memdb_engine_test
