// Filters: operators, type brackets, null and missing, dotted paths and arrays.
#include "support.h"

namespace memdb_engine_test {
namespace {

struct MatchCase {
  const char* doc;
  const char* filter;
  bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << c.doc << " ~ " << c.filter << " -> " << c.matches;
}

class Matching : public EngineTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(Matching, FindReturnsTheDocumentExactlyWhenItMatches) {
  const MatchCase& c = GetParam();
  Ok(std::string(R"({"insert": "c", "documents": [)") + c.doc + "]}");
  EXPECT_EQ(FindAll(c.filter).size(), c.matches ? 1u : 0u);
  // A filter and its negation through $nor split documents exactly.
  EXPECT_EQ(FindAll(std::string(R"({"$nor": [)") + c.filter + "]}").size(), c.matches ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Equality, Matching,
    ::testing::Values(MatchCase{R"({"a": 1})", R"({"a": 1})", true},
                      MatchCase{R"({"a": 1})", R"({"a": 2})", false},
                      MatchCase{R"({"a": 1})", R"({"a": 1.0})", true},
                      MatchCase{R"({"a": {"$numberLong": "1"}})",
                                R"({"a": {"$numberDecimal": "1.00"}})", true},
                      MatchCase{R"({"a": {"$numberLong": "9007199254740993"}})",
                                R"({"a": 9007199254740992.0})", false},
                      MatchCase{R"({"a": 1})", R"({"a": "1"})", false},
                      MatchCase{R"({"a": 1})", R"({"a": true})", false},
                      MatchCase{R"({"a": "x", "b": 2})", R"({"a": "x", "b": 2})", true},
                      MatchCase{R"({"a": "x", "b": 2})", R"({"a": "x", "b": 3})", false},
                      MatchCase{R"({"a": {"x": 1, "y": 2}})", R"({"a": {"x": 1, "y": 2}})", true},
                      MatchCase{R"({"a": {"x": 1, "y": 2}})", R"({"a": {"y": 2, "x": 1}})", false},
                      MatchCase{R"({"a": {"x": 1, "y": 2}})", R"({"a": {"x": 1}})", false},
                      MatchCase{R"({"a": {"x": 1}})", R"({"a": {"$eq": {"x": 1.0}}})", true},
                      MatchCase{R"({"a": 1})", R"({"a": {"$ne": 1}})", false},
                      MatchCase{R"({"a": 1})", R"({"b": {"$ne": 1}})", true},
                      MatchCase{R"({"_id": {"$oid": "5f0000000000000000000001"}})",
                                R"({"_id": {"$oid": "5f0000000000000000000001"}})", true}));

INSTANTIATE_TEST_SUITE_P(
    NullAndMissing, Matching,
    ::testing::Values(MatchCase{R"({})", R"({"a": null})", true},
                      MatchCase{R"({"a": null})", R"({"a": null})", true},
                      MatchCase{R"({"a": 0})", R"({"a": null})", false},
                      MatchCase{R"({"a": [1, null]})", R"({"a": null})", true},
                      MatchCase{R"({})", R"({"a": {"$ne": null}})", false},
                      MatchCase{R"({"a": false})", R"({"a": {"$ne": null}})", true},
                      MatchCase{R"({})", R"({"a": {"$in": [null, 5]}})", true},
                      MatchCase{R"({"a": 3})", R"({"a": {"$nin": [null, 5]}})", true},
                      MatchCase{R"({"a": null})", R"({"a": {"$exists": true}})", true},
                      MatchCase{R"({})", R"({"a": {"$exists": true}})", false},
                      MatchCase{R"({})", R"({"a": {"$exists": false}})", true},
                      MatchCase{R"({"a": []})", R"({"a": {"$exists": 1}})", true},
                      MatchCase{R"({})", R"({"a": {"$gte": null}})", true},
                      MatchCase{R"({})", R"({"a": {"$lt": null}})", false},
                      MatchCase{R"({"a": 5})", R"({"a.b": null})", true}));

INSTANTIATE_TEST_SUITE_P(
    Comparison, Matching,
    ::testing::Values(
        MatchCase{R"({"a": 6})", R"({"a": {"$gt": 5}})", true},
        MatchCase{R"({"a": 5})", R"({"a": {"$gt": 5}})", false},
        MatchCase{R"({"a": 5})", R"({"a": {"$gte": 5.0}})", true},
        MatchCase{R"({"a": 5.5})", R"({"a": {"$lt": 6}})", true},
        MatchCase{R"({"a": 5.5})", R"({"a": {"$lte": 5}})", false},
        MatchCase{R"({"a": {"$numberLong": "9007199254740993"}})",
                  R"({"a": {"$gt": 9007199254740992.0}})", true},
        MatchCase{R"({"a": {"$numberDecimal": "0.1"}})", R"({"a": {"$gt": 0.1}})", false},
        MatchCase{R"({"a": {"$numberDecimal": "0.1"}})", R"({"a": {"$lt": 0.1}})", true},
        MatchCase{R"({"a": "x"})", R"({"a": {"$gt": 5}})", false},
        MatchCase{R"({"a": 7})", R"({"a": {"$lt": "x"}})", false},
        MatchCase{R"({"a": "b"})", R"({"a": {"$gt": "a"}})", true},
        MatchCase{R"({"a": "ab"})", R"({"a": {"$gt": "a"}})", true},
        MatchCase{R"({"a": true})", R"({"a": {"$gt": false}})", true},
        MatchCase{R"({"a": {"$date": "2024-01-01T00:00:00Z"}})",
                  R"({"a": {"$lte": {"$date": "2024-01-01T00:00:00Z"}}})", true},
        MatchCase{R"({"a": {"$date": "2024-01-01T00:00:01Z"}})",
                  R"({"a": {"$lte": {"$date": "2024-01-01T00:00:00Z"}}})", false},
        MatchCase{R"({"a": {"$date": "2024-01-01T00:00:00Z"}})", R"({"a": {"$lte": 1e300}})",
                  false},
        MatchCase{R"({"a": "x"})", R"({"a": {"$gt": {"$minKey": 1}}})", true},
        MatchCase{R"({"a": {"x": 1}})", R"({"a": {"$lt": {"$maxKey": 1}}})", true},
        MatchCase{R"({"a": {"$numberDouble": "NaN"}})", R"({"a": {"$lt": 0}})", false},
        MatchCase{R"({"a": {"$numberDouble": "NaN"}})",
                  R"({"a": {"$gte": {"$numberDouble": "NaN"}}})", true},
        MatchCase{R"({"a": {"$numberDouble": "NaN"}})", R"({"a": {"$numberDouble": "NaN"}})", true},
        MatchCase{R"({"a": 3})", R"({"a": {"$gt": 1, "$lt": 5}})", true},
        MatchCase{R"({"a": 3})", R"({"a": {"$in": [1, 3.0]}})", true},
        MatchCase{R"({"a": 3})", R"({"a": {"$in": []}})", false},
        MatchCase{R"({"a": 3})", R"({"a": {"$nin": [3]}})", false}));

INSTANTIATE_TEST_SUITE_P(
    ArraysAndPaths, Matching,
    ::testing::Values(MatchCase{R"({"a": [1, 2, 3]})", R"({"a": 2})", true},
                      MatchCase{R"({"a": [1, 2]})", R"({"a": [1, 2]})", true},
                      MatchCase{R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
                      MatchCase{R"({"a": [[1, 2], 3]})", R"({"a": [1, 2]})", true},
                      MatchCase{R"({"a": [[1, 2], 3]})", R"({"a": 1})", false},
                      MatchCase{R"({"a": [1, 5]})", R"({"a": {"$gt": 4}})", true},
                      MatchCase{R"({"a": [1, 5]})", R"({"a": {"$gt": 2, "$lt": 4}})", true},
                      MatchCase{R"({"a": [1, 2]})", R"({"a": {"$in": [5, 2]}})", true},
                      MatchCase{R"({"a": [1, 2]})", R"({"a": {"$nin": [2]}})", false},
                      MatchCase{R"({"a": [1, 2]})", R"({"a": {"$ne": 2}})", false},
                      MatchCase{R"({"a": {"b": 1}})", R"({"a.b": 1})", true},
                      MatchCase{R"({"a": {"b": {"c": 1}}})", R"({"a.b.c": {"$gte": 1}})", true},
                      MatchCase{R"({"a": [{"b": 1}, {"b": 2}]})", R"({"a.b": 2})", true},
                      MatchCase{R"({"a": [{"b": 1}, {"c": 1}]})", R"({"a.b": null})", true},
                      MatchCase{R"({"a": [{"b": 1}, {"b": 2}]})", R"({"a.b": null})", false},
                      MatchCase{R"({"a": [{"b": [1, 2]}]})", R"({"a.b": 2})", true},
                      MatchCase{R"({"a": [5, 6]})", R"({"a.1": 6})", true},
                      MatchCase{R"({"a": [5, 6]})", R"({"a.0": 6})", false},
                      MatchCase{R"({"a": [{"b": 1}, {"b": 7}]})", R"({"a.1.b": 7})", true},
                      MatchCase{R"({"a": {"b": 1}})", R"({"a.b.c": {"$exists": true}})", false}));

INSTANTIATE_TEST_SUITE_P(
    Logical, Matching,
    ::testing::Values(MatchCase{R"({"a": 1, "b": 2})", R"({"$and": [{"a": 1}, {"b": 2}]})", true},
                      MatchCase{R"({"a": 1, "b": 2})", R"({"$and": [{"a": 1}, {"b": 3}]})", false},
                      MatchCase{R"({"a": 1})", R"({"$or": [{"a": 2}, {"a": 1}]})", true},
                      MatchCase{R"({"a": 1})", R"({"$or": [{"a": 2}, {"b": 1}]})", false},
                      MatchCase{R"({"a": 1})", R"({"$nor": [{"a": 2}, {"b": 1}]})", true},
                      MatchCase{R"({"a": 1})", R"({"$nor": [{"a": 2}, {"a": 1}]})", false},
                      MatchCase{R"({"a": 1})", R"({"a": {"$not": {"$gt": 0, "$lt": 0}}})", true},
                      MatchCase{R"({"a": 1, "b": 5})",
                                R"({"$or": [{"$and": [{"a": 1}, {"b": {"$gt": 4}}]}, {"c": 1}]})",
                                true},
                      MatchCase{R"({"a": 1})", R"({"a": 1, "$comment": "why"})", true}));

// The queue claim filter: equality on the queue and a date bound.
TEST_F(EngineTest, QueueFilterSelectsAvailableTasksOfOneQueue) {
  Ok(R"({"insert": "c", "documents": [
      {"_id": 1, "queue": "mail", "available_from": {"$date": "2024-01-01T00:00:00Z"}},
      {"_id": 2, "queue": "mail", "available_from": {"$date": "2024-01-01T00:00:09Z"}},
      {"_id": 3, "queue": "", "available_from": {"$date": "2024-01-01T00:00:00Z"}},
      {"_id": 4, "queue": "mail", "available_from": {"$date": "2023-12-31T00:00:00Z"}}]})");
  EXPECT_EQ(
      FindAll(R"({"queue": "mail",
                        "available_from": {"$lte": {"$date": "2024-01-01T00:00:05Z"}}})"),
      (std::vector<std::string>{
          Canon(
              R"({"_id": 1, "queue": "mail", "available_from": {"$date": "2024-01-01T00:00:00Z"}})"),
          Canon(
              R"({"_id": 4, "queue": "mail", "available_from": {"$date": "2023-12-31T00:00:00Z"}})")}));
  EXPECT_EQ(FindAll(R"({"queue": ""})").size(), 1u);
}

struct RefusedCase {
  const char* filter;
  const char* message_part;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.filter; }

class RefusedFilter : public EngineTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFilter, IsBadValueInFindUpdateAndDelete) {
  const RefusedCase& c = GetParam();
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "a": "x"}]})");
  for (const std::string& cmd : {std::string(R"({"find": "c", "filter": )") + c.filter + "}",
                                 std::string(R"({"count": "c", "query": )") + c.filter + "}"}) {
    leaseq::BsonPtr reply = Run(cmd);
    EXPECT_EQ(OkOf(*reply), 0.0) << Json(*reply);
    EXPECT_EQ(Int(*reply, "code"), 2) << Json(*reply);
    EXPECT_NE(Str(*reply, "errmsg").find(c.message_part), std::string::npos) << Json(*reply);
  }
  // In a write the refusal is a write error of that statement, and nothing changes.
  for (const std::string& cmd :
       {std::string(R"({"update": "c", "updates": [{"q": )") + c.filter +
            R"(, "u": {"$set": {"a": "y"}}, "multi": true}]})",
        std::string(R"({"delete": "c", "deletes": [{"q": )") + c.filter + R"(, "limit": 0}]})"}) {
    leaseq::BsonPtr reply = Run(cmd);
    EXPECT_EQ(OkOf(*reply), 1.0) << Json(*reply);
    EXPECT_EQ(Int(*reply, "writeErrors.0.code"), 2) << Json(*reply);
    EXPECT_EQ(Int(*reply, "n"), 0) << Json(*reply);
  }
  EXPECT_EQ(FindAll(), std::vector<std::string>{Canon(R"({"_id": 1, "a": "x"})")});
}

INSTANTIATE_TEST_SUITE_P(
    Operators, RefusedFilter,
    ::testing::Values(
        RefusedCase{R"({"a": {"$in": [{"$regularExpression": {"pattern": "x", "options": ""}}]}})",
                    "regular expressions in $in"},
        RefusedCase{R"({"a": {"$regularExpression": {"pattern": "x", "options": ""}}})",
                    "regular expression"},
        RefusedCase{R"({"a": {"$elemMatch": {"b": 1}}})", "$elemMatch"},
        RefusedCase{R"({"a": {"$not": {"$regularExpression": {"pattern": "x", "options": ""}}}})",
                    "regular expression"},
        RefusedCase{R"({"a": {"$size": 1}})", "$size"},
        RefusedCase{R"({"$where": "true"})", "$where"},
        RefusedCase{R"({"$expr": {"$dateToString": {}}})", "$dateToString"},
        RefusedCase{R"({"a": {"$foo": 1}})", "unknown operator: $foo"},
        RefusedCase{R"({"a": {"$gt": 1, "b": 1}})", "unknown operator: b"},
        RefusedCase{R"({"$foo": 1})", "unknown top level operator: $foo"},
        RefusedCase{R"({"$or": []})", "nonempty"},
        RefusedCase{R"({"$and": {"a": 1}})", "must be an array"},
        RefusedCase{R"({"$or": [1]})", "full objects"},
        RefusedCase{R"({"a": {"$in": 5}})", "$in needs an array"}));

}  // namespace
}  // namespace memdb_engine_test
