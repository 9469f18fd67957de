// find: sort, projection, skip and limit; cursors, getMore and killCursors.
#include <string>

#include "support.h"

namespace memdb_engine_test {
namespace {

// Checks how find orders, shapes and pages its results, and how long the cursors behind them live.
// The first tests work on small collections whose results fit in the first batch. The Cursors
// fixture then loads 250 documents, more than the default first batch of 101, so a plain find
// leaves a cursor open for getMore to follow. Its tests cover batch limits, changes to the
// collection between batches, and the ways a cursor ends: exhausted, killed, dropped with its
// collection, or closed with its session or connection. The file ends with missing collections,
// separate namespaces and count.
TEST_F(EngineTest, SortFollowsTheTypeOrderAndIsStable) {
  Ok(R"({"insert": "c", "documents": [
      {"_id": 1, "a": "s"}, {"_id": 2, "a": 2}, {"_id": 3}, {"_id": 4, "a": {"$maxKey": 1}},
      {"_id": 5, "a": true}, {"_id": 6, "a": {"$oid": "5f0000000000000000000001"}},
      {"_id": 7, "a": 1.5}, {"_id": 8, "a": null}, {"_id": 9, "a": {"x": 1}},
      {"_id": 10, "a": {"$date": "2024-01-01T00:00:00Z"}}, {"_id": 11, "a": {"$minKey": 1}},
      {"_id": 12, "a": {"$numberLong": "2"}}, {"_id": 13, "a": {"$binary": {"base64": "AA==", "subType": "00"}}}]})");
  auto ids = [&](const char* sort) {
    // Reads the first batch and no more, which is enough for 13 documents.
    leaseq::BsonPtr reply =
        Ok(std::string(R"({"find": "c", "projection": {"_id": 1}, "sort": )") + sort + "}");
    std::vector<int> out;
    for (const std::string& d : Docs(*reply, "cursor.firstBatch"))
      out.push_back(Int(*Bson(d), "_id"));
    return out;
  };
  // Missing and null sort together as null, in insertion order; 2 and 2L tie likewise.
  EXPECT_EQ(ids(R"({"a": 1})"), (std::vector<int>{11, 3, 8, 7, 2, 12, 1, 9, 13, 6, 5, 10, 4}));
  // The second key settles ties and keeps its own direction: 2 still comes before 12 and 3 before
  // 8, although "a" runs downwards.
  EXPECT_EQ(ids(R"({"a": -1, "_id": 1})"),
            (std::vector<int>{4, 10, 5, 6, 13, 9, 1, 2, 12, 7, 3, 8, 11}));
}

TEST_F(EngineTest, SortByArraysUsesTheirSmallestOrLargestElement) {
  Ok(R"({"insert": "c", "documents": [
      {"_id": 1, "a": [5, 1]}, {"_id": 2, "a": 3}, {"_id": 3, "a": [2, 9]}, {"_id": 4, "a": []},
      {"_id": 5, "b": {"c": 4}}, {"_id": 6, "b": [{"c": 0}, {"c": 8}]}]})");
  // The filter keeps out documents that lack the sort field, which would otherwise join the order
  // as null.
  auto ids = [&](const char* sort, const char* filter = "{}") {
    leaseq::BsonPtr reply =
        Ok(std::string(R"({"find": "c", "filter": )") + filter + R"(, "sort": )" + sort + "}");
    std::vector<int> out;
    for (const std::string& d : Docs(*reply, "cursor.firstBatch"))
      out.push_back(Int(*Bson(d), "_id"));
    return out;
  };
  // Upwards an array counts by its smallest element: [5, 1] as 1, [2, 9] as 2, then the plain 3.
  // The empty array sorts before them all.
  EXPECT_EQ(ids(R"({"a": 1})", R"({"a": {"$exists": true}})"), (std::vector<int>{4, 1, 3, 2}));
  // Downwards the largest element counts: 9, then 5, then 3, with the empty array last.
  EXPECT_EQ(ids(R"({"a": -1})", R"({"a": {"$exists": true}})"), (std::vector<int>{3, 1, 2, 4}));
  EXPECT_EQ(ids(R"({"b.c": 1})", R"({"b": {"$exists": true}})"), (std::vector<int>{6, 5}));
  // Document 6 leads in both directions: its smallest "c" is 0 and its largest is 8, on either
  // side of the 4 in document 5.
  EXPECT_EQ(ids(R"({"b.c": -1})", R"({"b": {"$exists": true}})"), (std::vector<int>{6, 5}));
}

// _id may be mixed with either kind of projection. Alone, {"_id": 0} excludes and keeps the rest,
// while {"_id": 1} includes nothing else. In the array "e", an inclusion of "e.c" drops the scalar
// 6 but an exclusion of "e.f" keeps it.
TEST_F(EngineTest, ProjectionIncludesOrExcludes) {
  Ok(R"({"insert": "c", "documents": [
      {"_id": 1, "a": 1, "b": {"c": 2, "d": 3}, "e": [{"c": 4, "f": 5}, 6]}]})");
  struct Case {
    const char* projection;
    const char* result;
  } cases[] = {
      {R"({})", R"({"_id": 1, "a": 1, "b": {"c": 2, "d": 3}, "e": [{"c": 4, "f": 5}, 6]})"},
      {R"({"a": 1})", R"({"_id": 1, "a": 1})"},
      {R"({"a": true, "_id": 0})", R"({"a": 1})"},
      {R"({"b.c": 1, "e.c": 1})", R"({"_id": 1, "b": {"c": 2}, "e": [{"c": 4}]})"},
      {R"({"a": 0})", R"({"_id": 1, "b": {"c": 2, "d": 3}, "e": [{"c": 4, "f": 5}, 6]})"},
      {R"({"b.c": 0, "e.f": 0, "_id": 0})", R"({"a": 1, "b": {"d": 3}, "e": [{"c": 4}, 6]})"},
      {R"({"_id": 0})", R"({"a": 1, "b": {"c": 2, "d": 3}, "e": [{"c": 4, "f": 5}, 6]})"},
      {R"({"_id": 1})", R"({"_id": 1})"},
      {R"({"zz": 1})", R"({"_id": 1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindAll("{}", std::string(R"(, "projection": )") + c.projection),
              std::vector<std::string>{Canon(c.result)})
        << c.projection;
  }
  // When inclusion and exclusion are mixed, the first field sets the kind and the code depends on
  // it: 31254 for an exclusion after an inclusion, 31253 the other way round. A path overlapping
  // its parent (31249) is told apart from the same path given twice (31250).
  struct Refused {
    const char* projection;
    int code;
  } refused[] = {{R"({"a": 1, "b": 0})", 31254},
                 {R"({"a": 0, "b": 1})", 31253},
                 {R"({"a": 1, "a.b": 1})", 31249},
                 {R"({"a.b": 1, "a.b": 1})", 31250},
                 {R"({"a": "x"})", 2},
                 {R"({"a": {"$slice": 1}})", 2},
                 {R"({"a.$": 1})", 2}};
  for (const Refused& r : refused) {
    leaseq::BsonPtr reply =
        Run(std::string(R"({"find": "c", "projection": )") + r.projection + "}");
    EXPECT_EQ(OkOf(*reply), 0.0) << r.projection;
    EXPECT_EQ(Int(*reply, "code"), r.code) << r.projection << " -> " << RelaxedJson(*reply);
  }
}

class Cursors : public EngineTest {
 protected:
  void SetUp() override {
    std::string docs;
    // _id runs from 0 to 249 in insertion order, so an unsorted scan returns ascending numbers and
    // the tests can compute what a batch holds. "even" is true for 125 of them.
    for (int i = 0; i < 250; ++i) {
      docs += (i ? ", " : "") + std::string(R"({"_id": )") + std::to_string(i) + R"(, "even": )" +
              (i % 2 ? "false" : "true") + "}";
    }
    Ok(R"({"insert": "c", "documents": [)" + docs + "]}");
  }

  // Runs getMore on `id` and returns the reply.
  leaseq::BsonPtr More(int64_t id, const std::string& extra = "") {
    // The id is sent as a 64-bit integer. Text in `extra` must begin with a comma, since it is
    // added after the last member.
    return Run(R"({"getMore": {"$numberLong": ")" + std::to_string(id) +
               R"("}, "collection": "c")" + extra + "}");
  }

  // Every _id the cursor returns after its first batch, following it to the end.
  std::vector<int> Drain(int64_t id, const std::string& extra = "") {
    std::vector<int> out;
    // An id of 0 means that the cursor is exhausted, so draining a find that fitted in its first
    // batch sends no getMore and returns nothing.
    while (id != 0) {
      leaseq::BsonPtr reply = More(id, extra);
      EXPECT_EQ(OkOf(*reply), 1.0) << RelaxedJson(*reply);
      // EXPECT_EQ does not leave the function, and a failed reply has no cursor to follow, so the
      // loop is left here.
      if (OkOf(*reply) != 1.0) break;
      for (const std::string& d : Docs(*reply, "cursor.nextBatch"))
        out.push_back(Int(*Bson(d), "_id"));
      id = Int64(*reply, "cursor.id");
    }
    return out;
  }
};

TEST_F(Cursors, FirstBatchIs101AndGetMoreReturnsTheRest) {
  leaseq::BsonPtr first = Ok(R"({"find": "c"})");
  EXPECT_EQ(Docs(*first, "cursor.firstBatch").size(), 101u);
  EXPECT_EQ(Str(*first, "cursor.ns"), "db.c");
  int64_t id = Int64(*first, "cursor.id");
  ASSERT_GT(id, 0);
  std::vector<int> rest = Drain(id);
  // The first batch took 0 to 100, which leaves 250 - 101 = 149 documents starting at 101.
  ASSERT_EQ(rest.size(), 149u);
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], static_cast<int>(i) + 101);
  // An exhausted cursor is gone from the engine, so asking again gives 43 and not an empty batch.
  leaseq::BsonPtr gone = More(id);
  EXPECT_EQ(Int(*gone, "code"), 43);
  EXPECT_EQ(Str(*gone, "errmsg"), "cursor id " + std::to_string(id) + " not found");
}

TEST_F(Cursors, BatchSizeSkipLimitAndSingleBatch) {
  struct Case {
    const char* options;
    size_t first;
    size_t total;
    // The _id expected first. The -1 for an empty batch is never compared.
    int first_id;
  } cases[] = {
      {R"(, "batchSize": 10)", 10, 250, 0},
      {R"(, "batchSize": 0)", 0, 250, 0},
      {R"(, "filter": {"even": true}, "batchSize": 7)", 7, 125, 0},
      {R"(, "skip": 240)", 10, 10, 240},
      {R"(, "skip": 300)", 0, 0, -1},
      {R"(, "limit": 5)", 5, 5, 0},
      {R"(, "limit": 150, "batchSize": 100)", 100, 150, 0},
      {R"(, "limit": 120, "singleBatch": true)", 101, 101, 0},
      {R"(, "limit": -3)", 3, 3, 0},
      {R"(, "skip": 5, "limit": 5, "sort": {"_id": -1})", 5, 5, 244},
      {R"(, "sort": {"even": 1, "_id": -1}, "batchSize": 3)", 3, 250, 249},
  };
  for (const Case& c : cases) {
    leaseq::BsonPtr first = Ok(std::string(R"({"find": "c")") + c.options + "}");
    std::vector<std::string> batch = Docs(*first, "cursor.firstBatch");
    EXPECT_EQ(batch.size(), c.first) << c.options;
    if (!batch.empty()) {
      EXPECT_EQ(Int(*Bson(batch[0]), "_id"), c.first_id) << c.options;
    }
    int64_t id = Int64(*first, "cursor.id");
    // The cursor must be closed exactly when the first batch holds the whole result. A batchSize
    // of 0 gives an empty batch with an open cursor, while singleBatch closes it at 101 although
    // the limit was 120.
    EXPECT_EQ(id == 0, c.first == c.total) << c.options;
    std::vector<int> rest = Drain(id, R"(, "batchSize": 40)");
    EXPECT_EQ(batch.size() + rest.size(), c.total) << c.options;
  }
}

TEST_F(Cursors, LiveCursorSkipsDeletedAndUpdatedAwayDocumentsAndNeverRepeats) {
  // Ten even documents, 0 to 18, are returned before the collection changes.
  leaseq::BsonPtr first = Ok(R"({"find": "c", "filter": {"even": true}, "batchSize": 10})");
  int64_t id = Int64(*first, "cursor.id");
  // Delete ahead of the cursor, make others stop matching, and grow one that is left.
  Ok(R"({"delete": "c", "deletes": [{"q": {"_id": {"$gte": 100, "$lt": 150}}, "limit": 0}]})");
  Ok(R"({"update": "c", "updates": [{"q": {"_id": {"$gte": 200}}, "u": {"$set": {"even": false}}, "multi": true}]})");
  Ok(R"({"update": "c", "updates": [{"q": {"_id": 2}, "u": {"$set": {"big": "x"}}}]})");
  // The unsorted cursor reads the collection as it goes, so a document inserted behind its
  // position in the scan still turns up, at the end.
  Ok(R"({"insert": "c", "documents": [{"_id": 1000, "even": true}]})");
  std::vector<int> rest = Drain(id);
  std::vector<int> expected;
  // Starts at 20, after the first batch. Left are 20 to 98 and 150 to 198; the changed document 2
  // was already returned and must not come again.
  for (int i = 20; i < 250; i += 2) {
    if ((i < 100 || i >= 150) && i < 200) expected.push_back(i);
  }
  expected.push_back(1000);
  EXPECT_EQ(rest, expected);
}

TEST_F(Cursors, SortedCursorKeepsItsResultsWhileTheCollectionChanges) {
  // A sort needs the whole result before the first batch, so the cursor holds its own results: 249
  // to 200 go out now, and 199 to 0 must survive the delete.
  leaseq::BsonPtr first = Ok(R"({"find": "c", "sort": {"_id": -1}, "batchSize": 50})");
  Ok(R"({"delete": "c", "deletes": [{"q": {}, "limit": 0}]})");
  std::vector<int> rest = Drain(Int64(*first, "cursor.id"));
  ASSERT_EQ(rest.size(), 200u);
  EXPECT_EQ(rest.front(), 199);
  EXPECT_EQ(rest.back(), 0);
}

TEST_F(Cursors, BatchesStayWithin16MiB) {
  // Drops the 250 documents of the fixture, which would otherwise fill the first batches.
  Ok(R"({"drop": "c"})");
  std::string five_mib(5 * 1024 * 1024, 'x');
  for (int i = 0; i < 7; ++i) {
    Ok(R"({"insert": "c", "documents": [{"_id": )" + std::to_string(i) + R"(, "s": ")" + five_mib +
       R"("}]})");
  }
  leaseq::BsonPtr first = Ok(R"({"find": "c"})");
  // Three documents of 5 MiB make about 15 MiB, and a fourth would pass 16, so the seven come as
  // 3, 3 and 1. Size ends these batches long before the count of 101.
  EXPECT_EQ(Docs(*first, "cursor.firstBatch").size(), 3u);
  leaseq::BsonPtr second = More(Int64(*first, "cursor.id"));
  EXPECT_EQ(Docs(*second, "cursor.nextBatch").size(), 3u);
  leaseq::BsonPtr third = More(Int64(*second, "cursor.id"));
  EXPECT_EQ(Docs(*third, "cursor.nextBatch").size(), 1u);
  EXPECT_EQ(Int64(*third, "cursor.id"), 0);
}

// Killing one cursor must leave the other on the same collection untouched, so `b` still yields
// its 149 documents.
TEST_F(Cursors, KillCursorsReportsKilledAndUnknownIds) {
  int64_t a = Int64(*Ok(R"({"find": "c"})"), "cursor.id");
  int64_t b = Int64(*Ok(R"({"find": "c"})"), "cursor.id");
  ASSERT_NE(a, b);
  leaseq::BsonPtr reply = Ok(R"({"killCursors": "c", "cursors": [{"$numberLong": ")" +
                             std::to_string(a) + R"("}, {"$numberLong": "12345"}]})");
  EXPECT_EQ(RelaxedJson(*reply),
            Canon(R"({"cursorsKilled": [{"$numberLong": ")" + std::to_string(a) +
                  R"("}], "cursorsNotFound": [{"$numberLong": "12345"}],
                                "cursorsAlive": [], "cursorsUnknown": [], "ok": 1.0})"));
  EXPECT_EQ(Int(*More(a), "code"), 43);
  EXPECT_EQ(Drain(b).size(), 149u);
}

TEST_F(Cursors, GetMoreChecksTheNamespace) {
  int64_t id = Int64(*Ok(R"({"find": "c"})"), "cursor.id");
  leaseq::BsonPtr reply = Run(R"({"getMore": {"$numberLong": ")" + std::to_string(id) +
                              R"("}, "collection": "other"})");
  EXPECT_EQ(Int(*reply, "code"), 13);
  // The refused getMore must not use up or close the cursor: all 149 documents are still to come.
  EXPECT_EQ(Drain(id).size(), 149u);
}

TEST_F(Cursors, DropEndsTheCollectionAndItsCursors) {
  int64_t id = Int64(*Ok(R"({"find": "c"})"), "cursor.id");
  EXPECT_EQ(RelaxedJson(*Ok(R"({"drop": "c"})")),
            Canon(R"({"nIndexesWas": 1, "ns": "db.c", "ok": 1.0})"));
  EXPECT_EQ(Int(*More(id), "code"), 43);
  EXPECT_TRUE(FindAll().empty());
  leaseq::BsonPtr again = Run(R"({"drop": "c"})");
  EXPECT_EQ(RelaxedJson(*again), Canon(R"({"ok": 0.0, "errmsg": "ns not found", "code": 26,
                                    "codeName": "NamespaceNotFound"})"));
}

// noCursorTimeout does not keep a cursor past its owner: its session when the find ran in
// one (ended by endSessions), else the connection it came on.
TEST_F(Cursors, CursorsDieWithTheirSessionOrConnection) {
  // 21 letters plus "A==" are 24 base64 characters, which decode to the 16 bytes of a UUID
  // (subtype 04). A different letter gives a different session.
  auto session = [](char c) {
    return R"({"id": {"$binary": {"base64": ")" + std::string(21, c) +
           R"(A==", "subType": "04"}}})";
  };
  auto open = [&](const std::string& lsid, uint64_t connection) {
    // A batch of one out of 250 documents leaves the cursor open. The command goes straight to the
    // engine so that the connection number can be given.
    leaseq::BsonPtr cmd = Bson(R"({"find": "c", "noCursorTimeout": true, "batchSize": 1)" +
                               (lsid.empty() ? "" : R"(, "lsid": )" + lsid) + "}");
    int64_t id = Int64(*engine_.Run("find", "db", *cmd, connection), "cursor.id");
    EXPECT_NE(id, 0);
    return id;
  };
  // Both sessions use connection 7 as well, which shows that a session's cursor outlives the
  // connection it came on.
  const int64_t in_a = open(session('A'), 7), in_b = open(session('B'), 7);
  const int64_t of_7 = open("", 7), of_8 = open("", 8), unowned = open("", 0);

  // Without a batchSize, getMore would return all the rest and exhaust the cursor, and the later
  // checks would find it gone for the wrong reason.
  const std::string one = R"(, "batchSize": 1)";  // the cursors stay open
  engine_.ConnectionClosed(7);
  EXPECT_EQ(Int(*More(of_7, one), "code"), 43);
  for (int64_t alive : {in_a, in_b, of_8, unowned}) {
    EXPECT_EQ(OkOf(*More(alive, one)), 1.0) << alive;
  }

  // Ends session A alone; the cursor of session B must go on.
  engine_.EndSessions(*Bson(R"({"endSessions": [)" + session('A') + "]}"));
  EXPECT_EQ(Int(*More(in_a, one), "code"), 43);
  for (int64_t alive : {in_b, of_8, unowned}) EXPECT_EQ(OkOf(*More(alive, one)), 1.0) << alive;
}

TEST_F(EngineTest, FindOnAMissingCollectionIsAnEmptyExhaustedCursor) {
  EXPECT_EQ(
      RelaxedJson(*Ok(R"({"find": "nothere", "filter": {"a": 1}})")),
      Canon(
          R"({"cursor": {"firstBatch": [], "id": {"$numberLong": "0"}, "ns": "db.nothere"}, "ok": 1.0})"));
}

TEST_F(EngineTest, CollectionsAreSeparateByDatabaseAndName) {
  Ok(R"({"insert": "c", "documents": [{"_id": 1}]})");
  Ok(R"({"insert": "d", "documents": [{"_id": 1}]})");
  // The same collection name in another database is a different collection, which does not exist
  // here and so reads as empty.
  leaseq::BsonPtr other_db = engine_.Run("find", "other", *Bson(R"({"find": "c"})"));
  EXPECT_TRUE(Docs(*other_db, "cursor.firstBatch").empty());
  EXPECT_EQ(Str(*other_db, "cursor.ns"), "other.c");
  EXPECT_EQ(FindAll().size(), 1u);
}

TEST_F(EngineTest, CountAnswersForMatchingDocuments) {
  Ok(R"({"insert": "c", "documents": [{"a": 1}, {"a": 2}, {"a": 3}]})");
  EXPECT_EQ(Int(*Ok(R"({"count": "c"})"), "n"), 3);
  EXPECT_EQ(Int(*Ok(R"({"count": "c", "query": {"a": {"$gt": 1}}})"), "n"), 2);
  // Skip and limit apply to the count: three match, skipping one leaves two, and the limit makes
  // it 1.
  EXPECT_EQ(Int(*Ok(R"({"count": "c", "query": {}, "skip": 1, "limit": 1})"), "n"), 1);
  EXPECT_EQ(Int(*Ok(R"({"count": "none"})"), "n"), 0);
}

}  // namespace
}  // namespace memdb_engine_test
