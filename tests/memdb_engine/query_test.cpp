// Filters: operators, type brackets, null and missing, dotted paths and arrays.
#include "support.h"

namespace memdb_engine_test {
namespace {

// One row of a matching table. The JSON texts are string literals that get pasted into commands,
// so a row owns nothing and is filled in field order by its braces.
struct MatchCase {
  // Letters, digits and underscores only, the characters GoogleTest accepts in the name of a
  // parameterised test. Keep names unique within one instantiation, since duplicate test names are
  // rejected.
  const char* name;
  // A single document, put as it stands between the brackets of an insert's "documents" array.
  // "_id" may be left out, and "{}" serves for the cases about missing fields.
  const char* doc;
  // Must be a complete filter object, because the test uses it both as the find filter and as the
  // single branch of a $nor.
  const char* filter;
  // Fixes two expectations at once: true means one document from the filter and none from its
  // $nor, false the reverse.
  bool matches;
};

// GoogleTest finds this overload through the namespace of the argument's type, so it must stay
// beside MatchCase. Without it a failure would show the raw bytes of the struct, which are mostly
// pointers. The verdict prints as 1 or 0.
void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << c.doc << " ~ " << c.filter << " -> " << c.matches;
}

// GoogleTest builds a new fixture object for each case, and the engine is a member of it, so the
// documents of one case are not seen by the next. The counts of 0 and 1 depend on that.
// WithParamInterface adds only the parameter, since EngineTest already derives from
// ::testing::Test.
class Matching : public EngineTest, public ::testing::WithParamInterface<MatchCase> {};

// With one document stored, the size of the result is the verdict. For "ne_missing_field", {"a":
// 1} against {"b": {"$ne": 1}} must give 1 document, and then 0 through $nor. Asking both ways
// also catches a filter that is ignored or refused, which a lone expectation of 0 could hide.
TEST_P(Matching, FindReturnsTheDocumentExactlyWhenItMatches) {
  const MatchCase& c = GetParam();
  // Ok also expects a reply without "writeErrors", so a row whose document cannot be stored is
  // reported here and not only as a puzzling count below.
  Ok(std::string(R"({"insert": "c", "documents": [)") + c.doc + "]}");
  // Comparing sizes is enough: the collection holds nothing else, so a result of one can only be
  // the inserted document.
  EXPECT_EQ(FindAll(c.filter).size(), c.matches ? 1u : 0u);
  // A filter and its negation through $nor split documents exactly.
  EXPECT_EQ(FindAll(std::string(R"({"$nor": [)") + c.filter + "]}").size(), c.matches ? 0u : 1u);
}

// Numbers are equal by value whatever their type, and this holds inside embedded documents too.
// The comparison must be exact: 9007199254740993 is 2^53 + 1, which a double cannot hold, so
// converting the long to double would round it to 9007199254740992 and make
// "long_beyond_double_precision" match. Embedded documents are equal only as a whole and with
// their fields in the same order.
INSTANTIATE_TEST_SUITE_P(
    Equality, Matching,
    ::testing::Values(
        MatchCase{"int_equals_int", R"({"a": 1})", R"({"a": 1})", true},
        MatchCase{"int_differs", R"({"a": 1})", R"({"a": 2})", false},
        MatchCase{"int_equals_double", R"({"a": 1})", R"({"a": 1.0})", true},
        MatchCase{"long_equals_decimal", R"({"a": {"$numberLong": "1"}})",
                  R"({"a": {"$numberDecimal": "1.00"}})", true},
        MatchCase{"long_beyond_double_precision", R"({"a": {"$numberLong": "9007199254740993"}})",
                  R"({"a": 9007199254740992.0})", false},
        MatchCase{"number_is_not_string", R"({"a": 1})", R"({"a": "1"})", false},
        MatchCase{"number_is_not_bool", R"({"a": 1})", R"({"a": true})", false},
        MatchCase{"two_fields_match", R"({"a": "x", "b": 2})", R"({"a": "x", "b": 2})", true},
        MatchCase{"two_fields_one_differs", R"({"a": "x", "b": 2})", R"({"a": "x", "b": 3})",
                  false},
        MatchCase{"document_equals", R"({"a": {"x": 1, "y": 2}})", R"({"a": {"x": 1, "y": 2}})",
                  true},
        MatchCase{"document_order_matters", R"({"a": {"x": 1, "y": 2}})",
                  R"({"a": {"y": 2, "x": 1}})", false},
        MatchCase{"document_must_be_whole", R"({"a": {"x": 1, "y": 2}})", R"({"a": {"x": 1}})",
                  false},
        MatchCase{"eq_document_with_double", R"({"a": {"x": 1}})", R"({"a": {"$eq": {"x": 1.0}}})",
                  true},
        MatchCase{"ne_same_value", R"({"a": 1})", R"({"a": {"$ne": 1}})", false},
        MatchCase{"ne_missing_field", R"({"a": 1})", R"({"b": {"$ne": 1}})", true},
        MatchCase{"object_id_equals", R"({"_id": {"$oid": "5f0000000000000000000001"}})",
                  R"({"_id": {"$oid": "5f0000000000000000000001"}})", true}),
    CaseName());

// Equality with null covers a missing field as well as a stored null, and $in, $nin and $ne follow
// the same rule; only $exists tells the two apart. $gte null therefore accepts a missing field
// through its "equal" half, while $lt null does not. A path that runs into a scalar, as "a.b" does
// with {"a": 5}, counts as missing.
INSTANTIATE_TEST_SUITE_P(
    NullAndMissing, Matching,
    ::testing::Values(
        MatchCase{"null_matches_missing", R"({})", R"({"a": null})", true},
        MatchCase{"null_matches_null", R"({"a": null})", R"({"a": null})", true},
        MatchCase{"null_is_not_zero", R"({"a": 0})", R"({"a": null})", false},
        MatchCase{"null_in_array", R"({"a": [1, null]})", R"({"a": null})", true},
        MatchCase{"ne_null_missing", R"({})", R"({"a": {"$ne": null}})", false},
        MatchCase{"ne_null_false", R"({"a": false})", R"({"a": {"$ne": null}})", true},
        MatchCase{"in_null_missing", R"({})", R"({"a": {"$in": [null, 5]}})", true},
        MatchCase{"nin_null_value", R"({"a": 3})", R"({"a": {"$nin": [null, 5]}})", true},
        MatchCase{"exists_null", R"({"a": null})", R"({"a": {"$exists": true}})", true},
        MatchCase{"exists_missing", R"({})", R"({"a": {"$exists": true}})", false},
        MatchCase{"not_exists_missing", R"({})", R"({"a": {"$exists": false}})", true},
        MatchCase{"exists_empty_array", R"({"a": []})", R"({"a": {"$exists": 1}})", true},
        MatchCase{"gte_null_missing", R"({})", R"({"a": {"$gte": null}})", true},
        MatchCase{"lt_null_missing", R"({})", R"({"a": {"$lt": null}})", false},
        MatchCase{"path_through_scalar_is_null", R"({"a": 5})", R"({"a.b": null})", true}),
    CaseName());

// Ordering operators compare only values of the same kind, so a string is neither above nor below
// 5; MinKey and MaxKey are the exception and bound other types as well. The decimal 0.1 is exact
// while the double 0.1 is stored slightly above it, hence $lt matches and $gt does not. NaN is not
// below 0 but equals itself, so $gte NaN accepts it.
INSTANTIATE_TEST_SUITE_P(
    Comparison, Matching,
    ::testing::Values(
        MatchCase{"gt", R"({"a": 6})", R"({"a": {"$gt": 5}})", true},
        MatchCase{"gt_equal", R"({"a": 5})", R"({"a": {"$gt": 5}})", false},
        MatchCase{"gte_double", R"({"a": 5})", R"({"a": {"$gte": 5.0}})", true},
        MatchCase{"lt_int", R"({"a": 5.5})", R"({"a": {"$lt": 6}})", true},
        MatchCase{"lte_smaller", R"({"a": 5.5})", R"({"a": {"$lte": 5}})", false},
        MatchCase{"long_gt_double_precision", R"({"a": {"$numberLong": "9007199254740993"}})",
                  R"({"a": {"$gt": 9007199254740992.0}})", true},
        MatchCase{"decimal_tenth_not_gt_double", R"({"a": {"$numberDecimal": "0.1"}})",
                  R"({"a": {"$gt": 0.1}})", false},
        MatchCase{"decimal_tenth_lt_double", R"({"a": {"$numberDecimal": "0.1"}})",
                  R"({"a": {"$lt": 0.1}})", true},
        MatchCase{"string_not_gt_number", R"({"a": "x"})", R"({"a": {"$gt": 5}})", false},
        MatchCase{"number_not_lt_string", R"({"a": 7})", R"({"a": {"$lt": "x"}})", false},
        MatchCase{"string_gt", R"({"a": "b"})", R"({"a": {"$gt": "a"}})", true},
        MatchCase{"string_prefix_gt", R"({"a": "ab"})", R"({"a": {"$gt": "a"}})", true},
        MatchCase{"bool_gt", R"({"a": true})", R"({"a": {"$gt": false}})", true},
        MatchCase{"date_lte_equal", R"({"a": {"$date": "2024-01-01T00:00:00Z"}})",
                  R"({"a": {"$lte": {"$date": "2024-01-01T00:00:00Z"}}})", true},
        MatchCase{"date_lte_later", R"({"a": {"$date": "2024-01-01T00:00:01Z"}})",
                  R"({"a": {"$lte": {"$date": "2024-01-01T00:00:00Z"}}})", false},
        MatchCase{"date_not_lte_number", R"({"a": {"$date": "2024-01-01T00:00:00Z"}})",
                  R"({"a": {"$lte": 1e300}})", false},
        MatchCase{"gt_min_key", R"({"a": "x"})", R"({"a": {"$gt": {"$minKey": 1}}})", true},
        MatchCase{"lt_max_key", R"({"a": {"x": 1}})", R"({"a": {"$lt": {"$maxKey": 1}}})", true},
        MatchCase{"nan_not_lt", R"({"a": {"$numberDouble": "NaN"}})", R"({"a": {"$lt": 0}})",
                  false},
        MatchCase{"nan_gte_nan", R"({"a": {"$numberDouble": "NaN"}})",
                  R"({"a": {"$gte": {"$numberDouble": "NaN"}}})", true},
        MatchCase{"nan_equals_nan", R"({"a": {"$numberDouble": "NaN"}})",
                  R"({"a": {"$numberDouble": "NaN"}})", true},
        MatchCase{"range", R"({"a": 3})", R"({"a": {"$gt": 1, "$lt": 5}})", true},
        MatchCase{"in", R"({"a": 3})", R"({"a": {"$in": [1, 3.0]}})", true},
        MatchCase{"in_empty", R"({"a": 3})", R"({"a": {"$in": []}})", false},
        MatchCase{"nin", R"({"a": 3})", R"({"a": {"$nin": [3]}})", false}),
    CaseName());

// Sets past a few elements are searched in order rather than one by one: the same answers,
// across numeric types, null and missing, arrays and other types.
#define LONG_SET(...) \
  R"({"a": {"$in": ["x", "y", {"b": 1}, 10, 11, 12, 13, 14, 15)" __VA_ARGS__ "]}}"
// LONG_SET() has nine elements, ten with the extra null. Strings and a document stand ahead of the
// numbers, although BSON order puts numbers first, so a search that relied on the order as written
// would miss members. 12.5 lies between the neighbours 12 and 13 and must not be taken for either,
// and the string "10" must not meet the number 10.
INSTANTIATE_TEST_SUITE_P(
    LongSets, Matching,
    ::testing::Values(MatchCase{"long_in_int", R"({"a": 12})", LONG_SET(), true},
                      MatchCase{"long_in_double_for_int", R"({"a": 13.0})", LONG_SET(), true},
                      MatchCase{"long_in_long", R"({"a": {"$numberLong": "15"}})", LONG_SET(),
                                true},
                      MatchCase{"long_in_string", R"({"a": "y"})", LONG_SET(), true},
                      MatchCase{"long_in_document", R"({"a": {"b": 1.0}})", LONG_SET(), true},
                      MatchCase{"long_in_absent", R"({"a": 16})", LONG_SET(), false},
                      MatchCase{"long_in_between", R"({"a": 12.5})", LONG_SET(), false},
                      MatchCase{"long_in_other_type", R"({"a": "10"})", LONG_SET(), false},
                      MatchCase{"long_in_array_element", R"({"a": [0, 14]})", LONG_SET(), true},
                      MatchCase{"long_in_array_none", R"({"a": [0, 9]})", LONG_SET(), false},
                      MatchCase{"long_in_missing", R"({})", LONG_SET(), false},
                      MatchCase{"long_in_null_missing", R"({})", LONG_SET(", null"), true},
                      MatchCase{"long_in_null_null", R"({"a": null})", LONG_SET(", null"), true},
                      MatchCase{"long_in_null_value", R"({"a": 9})", LONG_SET(", null"), false},
                      MatchCase{"long_nin", R"({"a": 11})",
                                R"({"a": {"$nin": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]}})", false},
                      MatchCase{"long_nin_absent", R"({"a": 0})",
                                R"({"a": {"$nin": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]}})", true}),
    CaseName());
#undef LONG_SET

// $not matches what its operators do not: missing fields, other types, arrays
// without a matching element.
INSTANTIATE_TEST_SUITE_P(
    Not, Matching,
    ::testing::Values(
        MatchCase{"not_gt_below", R"({"a": 5})", R"({"a": {"$not": {"$gt": 6}}})", true},
        MatchCase{"not_gt_above", R"({"a": 7})", R"({"a": {"$not": {"$gt": 6}}})", false},
        MatchCase{"not_gt_missing", R"({})", R"({"a": {"$not": {"$gt": 6}}})", true},
        MatchCase{"not_gt_other_type", R"({"a": "x"})", R"({"a": {"$not": {"$gt": 6}}})", true},
        MatchCase{"not_gt_array_with_match", R"({"a": [1, 7]})", R"({"a": {"$not": {"$gt": 6}}})",
                  false},
        MatchCase{"not_gt_array_without_match", R"({"a": [1, 2]})",
                  R"({"a": {"$not": {"$gt": 6}}})", true},
        MatchCase{"not_range_inside", R"({"a": 3})", R"({"a": {"$not": {"$gt": 1, "$lt": 5}}})",
                  false},
        MatchCase{"not_range_outside", R"({"a": 6})", R"({"a": {"$not": {"$gt": 1, "$lt": 5}}})",
                  true},
        MatchCase{"not_lt_nan", R"({"a": {"$numberDouble": "NaN"}})",
                  R"({"a": {"$not": {"$lt": 0}}})", true},
        MatchCase{"not_in", R"({"a": 2})", R"({"a": {"$not": {"$in": [1, 2]}}})", false},
        MatchCase{"not_gt_same_date", R"({"a": {"$date": "2024-01-01T00:00:00Z"}})",
                  R"({"a": {"$not": {"$gt": {"$date": "2024-01-01T00:00:00Z"}}}})", true}),
    CaseName());

// A condition is tried on the array as a whole and on its direct elements, but no deeper: [[1, 2],
// 3] matches [1, 2] and not 1. Two bounds may be met by different elements: in [1, 5], 5 satisfies
// $gt 2 and 1 satisfies $lt 4, though no element lies between. $ne and $nin fail as soon as one
// element is equal. A path steps into the documents of an array, and a numeric part such as the 1
// in "a.1" picks an element by its position from zero.
INSTANTIATE_TEST_SUITE_P(
    ArraysAndPaths, Matching,
    ::testing::Values(
        MatchCase{"array_element", R"({"a": [1, 2, 3]})", R"({"a": 2})", true},
        MatchCase{"array_whole", R"({"a": [1, 2]})", R"({"a": [1, 2]})", true},
        MatchCase{"array_order", R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
        MatchCase{"nested_array_element", R"({"a": [[1, 2], 3]})", R"({"a": [1, 2]})", true},
        MatchCase{"no_deep_element", R"({"a": [[1, 2], 3]})", R"({"a": 1})", false},
        MatchCase{"array_gt", R"({"a": [1, 5]})", R"({"a": {"$gt": 4}})", true},
        MatchCase{"array_range_any_elements", R"({"a": [1, 5]})", R"({"a": {"$gt": 2, "$lt": 4}})",
                  true},
        MatchCase{"array_in", R"({"a": [1, 2]})", R"({"a": {"$in": [5, 2]}})", true},
        MatchCase{"array_nin", R"({"a": [1, 2]})", R"({"a": {"$nin": [2]}})", false},
        MatchCase{"array_ne", R"({"a": [1, 2]})", R"({"a": {"$ne": 2}})", false},
        MatchCase{"dotted_path", R"({"a": {"b": 1}})", R"({"a.b": 1})", true},
        MatchCase{"deep_dotted_path", R"({"a": {"b": {"c": 1}}})", R"({"a.b.c": {"$gte": 1}})",
                  true},
        MatchCase{"path_into_array", R"({"a": [{"b": 1}, {"b": 2}]})", R"({"a.b": 2})", true},
        MatchCase{"path_into_array_missing_is_null", R"({"a": [{"b": 1}, {"c": 1}]})",
                  R"({"a.b": null})", true},
        MatchCase{"path_into_array_no_null", R"({"a": [{"b": 1}, {"b": 2}]})", R"({"a.b": null})",
                  false},
        MatchCase{"path_into_nested_arrays", R"({"a": [{"b": [1, 2]}]})", R"({"a.b": 2})", true},
        MatchCase{"array_index", R"({"a": [5, 6]})", R"({"a.1": 6})", true},
        MatchCase{"array_index_other", R"({"a": [5, 6]})", R"({"a.0": 6})", false},
        MatchCase{"array_index_then_field", R"({"a": [{"b": 1}, {"b": 7}]})", R"({"a.1.b": 7})",
                  true},
        MatchCase{"path_past_scalar_missing", R"({"a": {"b": 1}})",
                  R"({"a.b.c": {"$exists": true}})", false}),
    CaseName());

// The test wraps each filter in a further $nor, so these rows also check operators nested inside
// one another. In "nested_and_or" the first branch holds, since a is 1 and 5 is above 4, and the
// missing "c" of the second branch does no harm.
INSTANTIATE_TEST_SUITE_P(
    Logical, Matching,
    ::testing::Values(
        MatchCase{"and", R"({"a": 1, "b": 2})", R"({"$and": [{"a": 1}, {"b": 2}]})", true},
        MatchCase{"and_one_fails", R"({"a": 1, "b": 2})", R"({"$and": [{"a": 1}, {"b": 3}]})",
                  false},
        MatchCase{"or", R"({"a": 1})", R"({"$or": [{"a": 2}, {"a": 1}]})", true},
        MatchCase{"or_none", R"({"a": 1})", R"({"$or": [{"a": 2}, {"b": 1}]})", false},
        MatchCase{"nor", R"({"a": 1})", R"({"$nor": [{"a": 2}, {"b": 1}]})", true},
        MatchCase{"nor_second_matches", R"({"a": 1})", R"({"$nor": [{"a": 2}, {"a": 1}]})", false},
        MatchCase{"nested_and_or", R"({"a": 1, "b": 5})",
                  R"({"$or": [{"$and": [{"a": 1}, {"b": {"$gt": 4}}]}, {"c": 1}]})", true},
        MatchCase{"comment_ignored", R"({"a": 1})", R"({"a": 1, "$comment": "why"})", true}),
    CaseName());

// The queue claim filter: equality on the queue and a date bound.
TEST_F(EngineTest, QueueFilterSelectsAvailableTasksOfOneQueue) {
  // Measured against the bound of 00:00:05 used below, task 1 is five seconds early, task 2 four
  // seconds late and task 4 a day early. Task 3 meets the bound but sits in another queue, so each
  // half of the filter has a document that it alone must exclude.
  Ok(R"({"insert": "c", "documents": [
      {"_id": 1, "queue": "mail", "available_from": {"$date": "2024-01-01T00:00:00Z"}},
      {"_id": 2, "queue": "mail", "available_from": {"$date": "2024-01-01T00:00:09Z"}},
      {"_id": 3, "queue": "", "available_from": {"$date": "2024-01-01T00:00:00Z"}},
      {"_id": 4, "queue": "mail", "available_from": {"$date": "2023-12-31T00:00:00Z"}}]})");
  // The vectors are compared position by position. No sort is given, so task 1 comes before task 4
  // as inserted, although the date of task 4 is earlier. Canon passes the expected text through
  // the same JSON writer as the reply, so spacing in the literals does not count.
  EXPECT_EQ(
      FindAll(R"({"queue": "mail",
                        "available_from": {"$lte": {"$date": "2024-01-01T00:00:05Z"}}})"),
      (std::vector<std::string>{
          Canon(
              R"({"_id": 1, "queue": "mail", "available_from": {"$date": "2024-01-01T00:00:00Z"}})"),
          Canon(
              R"({"_id": 4, "queue": "mail", "available_from": {"$date": "2023-12-31T00:00:00Z"}})")}));
  // Equality on the queue value of task 3, this time without a date bound, must find that task and
  // none of the three in "mail".
  EXPECT_EQ(FindAll(R"({"queue": ""})").size(), 1u);
}

// One row of the refusal table: a filter that is well-formed JSON but that the engine must reject.
// Bson has to be able to parse it, because the refusal under test is the engine's and not the
// parser's.
struct RefusedCase {
  const char* name;
  // Pasted unchanged into four commands, so it must make sense as the filter of a find, a count,
  // an update and a delete.
  const char* filter;
  // Looked for anywhere in "errmsg", so the wording around it may change freely. It should name
  // the offending operator or rule, to show that the filter was refused for the expected reason.
  // Only the find and count replies are checked against it.
  const char* message_part;
};

// The filter alone identifies a failing row, as the expected outcome is the same throughout the
// table.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.filter; }

// Like Matching, this starts each case with an engine of its own, so the closing check sees only
// the document which that case inserted.
class RefusedFilter : public EngineTest, public ::testing::WithParamInterface<RefusedCase> {};

// The same refusal takes two shapes. A read fails as a command, with ok 0 and code 2 at the top of
// the reply; a write command succeeds with ok 1 and carries code 2 inside "writeErrors". Clients
// read these from different places, so both are pinned down.
TEST_P(RefusedFilter, IsBadValueInFindUpdateAndDelete) {
  const RefusedCase& c = GetParam();
  // The stored "x" differs from the "y" that the update below would set, so a write that went
  // ahead in spite of the refusal would show in the last check.
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "a": "x"}]})");
  // find takes its condition under "filter" and count under "query", so the two commands reach the
  // filter through different fields.
  for (const std::string& cmd : {std::string(R"({"find": "c", "filter": )") + c.filter + "}",
                                 std::string(R"({"count": "c", "query": )") + c.filter + "}"}) {
    // Run and not Ok, because Ok would itself report the failure that is wanted here.
    leaseq::BsonPtr reply = Run(cmd);
    // OkOf gives -1 when "ok" is absent, so a reply without the field does not pass as a refusal.
    EXPECT_EQ(OkOf(*reply), 0.0) << RelaxedJson(*reply);
    // A missing code reads as -999 and fails too. Code 2 is BadValue in MongoDB's numbering.
    EXPECT_EQ(Int(*reply, "code"), 2) << RelaxedJson(*reply);
    // The reply is printed on a mismatch, so the actual message can be compared with the expected
    // part.
    EXPECT_NE(Str(*reply, "errmsg").find(c.message_part), std::string::npos) << RelaxedJson(*reply);
  }
  // In a write the refusal is a write error of that statement, and nothing changes.
  for (const std::string& cmd :
       {std::string(R"({"update": "c", "updates": [{"q": )") + c.filter +
            R"(, "u": {"$set": {"a": "y"}}, "multi": true}]})",
        std::string(R"({"delete": "c", "deletes": [{"q": )") + c.filter + R"(, "limit": 0}]})"}) {
    // Ok would not do here either: it expects a reply without "writeErrors", and this one must
    // have them.
    leaseq::BsonPtr reply = Run(cmd);
    // An error in one statement does not fail the command as a whole, so ok stays 1 and a caller
    // has to look further.
    EXPECT_EQ(OkOf(*reply), 1.0) << RelaxedJson(*reply);
    // Each command carries a single statement, so its error is entry 0 of the array.
    EXPECT_EQ(Int(*reply, "writeErrors.0.code"), 2) << RelaxedJson(*reply);
    // "n" has to be present and zero: if it were missing, Int would return -999.
    EXPECT_EQ(Int(*reply, "n"), 0) << RelaxedJson(*reply);
  }
  // Read once after both writes, this covers a document changed by the update as well as one
  // removed by the delete. Comparing the full list would also reveal an extra document.
  EXPECT_EQ(FindAll(), std::vector<std::string>{Canon(R"({"_id": 1, "a": "x"})")});
}

// Some rows use operators the engine refuses outright, such as $elemMatch, $size and $where;
// others misuse operators it knows. Once a condition is a document of operators, each key must be
// one, so {"$gt": 1, "b": 1} is reported as unknown operator b, and the same goes for the inside
// of $not. $not belongs under a field, so at the top level it is unknown. $or needs a nonempty
// array of objects. An operator that becomes supported has to leave this table.
INSTANTIATE_TEST_SUITE_P(
    Operators, RefusedFilter,
    ::testing::Values(
        RefusedCase{"in_regex",
                    R"({"a": {"$in": [{"$regularExpression": {"pattern": "x", "options": ""}}]}})",
                    "regular expressions in $in"},
        RefusedCase{"regex", R"({"a": {"$regularExpression": {"pattern": "x", "options": ""}}})",
                    "regular expression"},
        RefusedCase{"elem_match", R"({"a": {"$elemMatch": {"b": 1}}})", "$elemMatch"},
        RefusedCase{"not_regex",
                    R"({"a": {"$not": {"$regularExpression": {"pattern": "x", "options": ""}}}})",
                    "regular expression"},
        RefusedCase{"not_scalar", R"({"a": {"$not": 5}})", "$not needs a regex or a document"},
        RefusedCase{"not_empty", R"({"a": {"$not": {}}})", "$not cannot be empty"},
        RefusedCase{"not_field", R"({"a": {"$not": {"b": 1}}})", "unknown operator: b"},
        RefusedCase{"size", R"({"a": {"$size": 1}})", "$size"},
        RefusedCase{"where", R"({"$where": "true"})", "$where"},
        RefusedCase{"expr_unsupported_operator", R"({"$expr": {"$dateToString": {}}})",
                    "$dateToString"},
        RefusedCase{"not_top_level", R"({"$not": {"a": 1}})", "unknown top level operator: $not"},
        RefusedCase{"unknown_operator", R"({"a": {"$foo": 1}})", "unknown operator: $foo"},
        RefusedCase{"operator_mixed_with_field", R"({"a": {"$gt": 1, "b": 1}})",
                    "unknown operator: b"},
        RefusedCase{"unknown_top_level_operator", R"({"$foo": 1})",
                    "unknown top level operator: $foo"},
        RefusedCase{"or_empty", R"({"$or": []})", "nonempty"},
        RefusedCase{"and_not_array", R"({"$and": {"a": 1}})", "must be an array"},
        RefusedCase{"or_non_object", R"({"$or": [1]})", "full objects"},
        RefusedCase{"in_not_array", R"({"a": {"$in": 5}})", "$in needs an array"}),
    CaseName());

}  // namespace
}  // namespace memdb_engine_test
