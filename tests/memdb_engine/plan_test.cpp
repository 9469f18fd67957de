// Index plans against collection scans: random documents, filters, sorts and writes
// run on two engines, one with indexes and one without, must give the same answers.
#include <algorithm>
#include <random>
#include <set>

#include "support.h"

namespace memdb_engine_test {
namespace {

// Values of mixed types, including ones that compare equal across types, NaN,
// null, undefined, MinKey/MaxKey and dates.
constexpr const char* kValues[] = {
    "-1",
    "0",
    "1",
    "2",
    "1.0",
    "2.5",
    R"({"$numberDouble": "NaN"})",
    R"({"$numberDouble": "-Infinity"})",
    R"({"$numberLong": "2"})",
    R"({"$numberDecimal": "2"})",
    R"("")",
    R"("a")",
    R"("ab")",
    R"("b")",
    "null",
    R"({"$undefined": true})",
    "false",
    "true",
    R"({"$date": {"$numberLong": "0"}})",
    R"({"$date": {"$numberLong": "1000"}})",
    R"({"$date": {"$numberLong": "2000"}})",
    R"({"x": 1})",
    R"({"x": "a"})",
    R"({"$minKey": 1})",
    R"({"$maxKey": 1})",
    R"({"$oid": "5f0000000000000000000001"})",
};

constexpr const char* kFields[] = {"a", "b", "c", "d.e", "u"};

const char* const kIndexes[] = {
    R"({"key": {"a": 1, "u": 1}, "name": "a_1_u_1"})",
    R"({"key": {"b": -1, "a": 1, "u": 1}, "name": "b_-1_a_1_u_1"})",
    R"({"key": {"b": 1, "u": -1}, "name": "b_1_u_-1"})",
    R"({"key": {"d.e": 1, "u": 1}, "name": "d.e_1_u_1"})",
    R"({"key": {"u": 1}, "name": "u_1"})",
    // Bounds on "b" behind "c" and an open or ranged "a": sought within each "a".
    R"({"key": {"c": 1, "a": 1, "b": -1}, "name": "c_1_a_1_b_-1"})",
};

// Sorts end in the unique "u", so that every order is total and results must agree
// position by position; some are given by an index (forwards or backwards), some not.
constexpr const char* kSorts[] = {
    "",
    R"({"a": 1, "u": 1})",
    R"({"a": -1, "u": -1})",
    R"({"b": 1, "u": -1})",
    R"({"b": -1, "u": 1})",
    R"({"b": -1, "a": 1, "u": 1})",
    R"({"d.e": -1, "u": -1})",
    R"({"u": 1})",
    R"({"c": 1, "u": 1})",
    R"({"a": 1, "u": -1})",
};

class Generator {
 public:
  Generator(uint32_t seed, bool arrays) : rng_(seed), arrays_(arrays) {}

  std::string Value() { return kValues[Pick(std::size(kValues))]; }

  // A document with a unique "u" and random other fields, some missing.
  std::string Document(int u) {
    std::string doc = R"({"_id": )" + std::to_string(u) + R"(, "u": )" + std::to_string(u);
    for (const char* f : {"a", "b", "c"}) {
      if (Pick(6) == 0) continue;
      // Arrays in "a" only: two indexed arrays in one document cannot be indexed.
      bool array = arrays_ && f[0] == 'a' && Pick(15) == 0;
      doc += std::string(", \"") + f +
             "\": " + (array ? "[" + Value() + ", " + Value() + "]" : Value());
    }
    if (Pick(3) != 0) doc += R"(, "d": {"e": )" + Value() + "}";
    return doc + "}";
  }

  std::string Condition() {
    std::string field = std::string("\"") + kFields[Pick(std::size(kFields))] + "\"";
    if (field == "\"u\"") {
      const char* ops[] = {"$lt", "$gte", "$lte", "$gt"};
      return field + R"(: {")" + ops[Pick(4)] + R"(": )" + std::to_string(Pick(120)) + "}";
    }
    switch (Pick(11)) {
      case 0:
        return field + ": " + Value();
      case 1:
        return field + R"(: {"$eq": )" + Value() + "}";
      case 2:
        return field + R"(: {"$in": [)" + Value() + ", " + Value() + "]}";
      case 3:
        return field + R"(: {"$gt": )" + Value() + "}";
      case 4:
        return field + R"(: {"$lte": )" + Value() + "}";
      case 5:
        return field + R"(: {"$gte": )" + Value() + R"(, "$lt": )" + Value() + "}";
      case 6:
        return field + R"(: {"$not": {"$gt": )" + Value() + "}}";
      case 7:
        return field + R"(: {"$not": {)" + (Pick(2) ? R"("$lt": )" : R"("$gte": )") + Value() +
               "}}";
      case 8:
        return field + R"(: {"$ne": )" + Value() + "}";
      case 9:
        return field + R"(: {"$exists": )" + (Pick(2) ? "true" : "false") + "}";
      default:
        return field + R"(: {"$nin": [)" + Value() + "]}";
    }
  }

  std::string Filter() {
    std::string f = "{";
    int n = static_cast<int>(Pick(3));
    for (int i = 0; i <= n; ++i) f += (i ? ", " : "") + Condition();
    if (Pick(8) == 0) f += R"(, "$or": [{)" + Condition() + "}, {" + Condition() + "}]";
    if (Pick(8) == 0) f += R"(, "$and": [{)" + Condition() + "}]";
    if (Pick(6) == 0) {
      // Every branch fixes one field, as a batch's {_id, ...} pairs do.
      std::string field = std::string("\"") + kFields[Pick(std::size(kFields))] + "\"";
      f += R"(, "$or": [{)" + field + ": " + Value() + ", " + Condition() + "}, {" + field +
           R"(: {"$eq": )" + Value() + "}}]";
    }
    return f + "}";
  }

  const char* Sort() { return kSorts[Pick(std::size(kSorts))]; }
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
  bool arrays_;
};

class PlanEquivalence : public ::testing::TestWithParam<std::tuple<uint32_t, bool>> {
 protected:
  // Runs the command on both engines; the replies must be equal.
  leaseq::BsonPtr Both(const std::string& json) {
    leaseq::BsonPtr cmd = Bson(json);
    leaseq::BsonPtr a = plain_.Run(FirstKey(*cmd), "db", *cmd);
    leaseq::BsonPtr b = indexed_.Run(FirstKey(*cmd), "db", *cmd);
    EXPECT_EQ(RelaxedJson(*a), RelaxedJson(*b)) << json;
    return b;
  }

  std::vector<std::string> Find(memdb::Engine& engine, const std::string& filter,
                                const std::string& extra) {
    leaseq::BsonPtr cmd =
        Bson(R"({"find": "c", "filter": )" + filter + extra + R"(, "batchSize": 100000})");
    leaseq::BsonPtr reply = engine.Run("find", "db", *cmd);
    EXPECT_EQ(OkOf(*reply), 1.0) << filter << extra << " -> " << RelaxedJson(*reply);
    return Docs(*reply, "cursor.firstBatch");
  }

  memdb::Engine plain_, indexed_;
};

TEST_P(PlanEquivalence, IndexedAndScannedCollectionsGiveTheSameResults) {
  auto [seed, arrays] = GetParam();
  Generator gen(seed, arrays);
  for (const char* index : kIndexes) {
    leaseq::BsonPtr cmd =
        Bson(std::string(R"({"createIndexes": "c", "indexes": [)") + index + "]}");
    ASSERT_EQ(OkOf(*indexed_.Run("createIndexes", "db", *cmd)), 1.0) << index;
  }
  int next_u = 0;
  for (; next_u < 150; ++next_u)
    Both(R"({"insert": "c", "documents": [)" + gen.Document(next_u) + "]}");

  const uint64_t scans_before = indexed_.GetStats().collection_scans;
  int queries = 0;
  for (int round = 0; round < 400; ++round) {
    std::string filter = gen.Filter();
    switch (gen.Pick(8)) {
      case 0: {  // writes keep the indexes in step
        Both(R"({"update": "c", "updates": [{"q": )" + filter + R"(, "u": {"$set": {"a": )" +
             gen.Value() + R"(, "d.e": )" + gen.Value() + R"(}}, "multi": true}]})");
        break;
      }
      case 1:
        Both(R"({"delete": "c", "deletes": [{"q": )" + filter + R"(, "limit": 0}]})");
        for (int i = 0; i < 3; ++i, ++next_u) {
          Both(R"({"insert": "c", "documents": [)" + gen.Document(next_u) + "]}");
        }
        break;
      case 2:
        Both(R"({"count": "c", "query": )" + filter + "}");
        ++queries;
        break;
      default: {
        std::string sort = gen.Sort();
        std::string extra = sort.empty() ? "" : R"(, "sort": )" + sort;
        int64_t limit = gen.Pick(3) == 0 ? static_cast<int64_t>(gen.Pick(5)) + 1 : 0;
        int64_t skip = gen.Pick(4) == 0 ? static_cast<int64_t>(gen.Pick(3)) : 0;
        if (limit) extra += R"(, "limit": )" + std::to_string(limit);
        if (skip) extra += R"(, "skip": )" + std::to_string(skip);
        std::vector<std::string> a = Find(plain_, filter, extra);
        std::vector<std::string> b = Find(indexed_, filter, extra);
        ++queries;
        if (!sort.empty()) {
          EXPECT_EQ(a, b) << filter << extra;
        } else if (limit == 0 && skip == 0) {
          // Unsorted: the same documents, in index order or insertion order.
          std::sort(a.begin(), a.end());
          std::sort(b.begin(), b.end());
          EXPECT_EQ(a, b) << filter << extra;
        } else {
          // Unsorted with a limit: as many, each one of those the filter matches.
          std::vector<std::string> all = Find(plain_, filter, "");
          std::set<std::string> matching(all.begin(), all.end());
          EXPECT_EQ(a.size(), b.size()) << filter << extra;
          for (const std::string& d : b) EXPECT_TRUE(matching.count(d)) << filter << extra << d;
        }
      }
    }
    if (HasFailure()) return;
  }
  EXPECT_EQ(Find(plain_, "{}", R"(, "sort": {"u": 1})"),
            Find(indexed_, "{}", R"(, "sort": {"u": 1})"));
  if (!arrays) {
    // Most queries must have used an index, or the comparison proves little.
    EXPECT_LT(indexed_.GetStats().collection_scans - scans_before, uint64_t(queries) / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PlanEquivalence,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u), ::testing::Bool()));

}  // namespace
}  // namespace memdb_engine_test
