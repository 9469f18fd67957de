// Command fields: what drivers add is accepted, anything unknown or unsupported refused.
#include <string>

#include "support.h"

namespace memdb_engine_test {
namespace {

struct CommandCase {
  const char* command;
  int code;  // 0: accepted
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.command; }

class Commands : public EngineTest, public ::testing::WithParamInterface<CommandCase> {
 protected:
  void SetUp() override { Ok(R"({"insert": "c", "documents": [{"_id": 1, "a": 1}]})"); }
};

TEST_P(Commands, AreAcceptedOrRefusedWithTheServersCode) {
  const CommandCase& c = GetParam();
  leaseq::BsonPtr reply = Run(c.command);
  if (c.code == 0) {
    EXPECT_EQ(OkOf(*reply), 1.0) << Json(*reply);
    bson_iter_t it;
    EXPECT_FALSE(bson_iter_init_find(&it, reply.get(), "writeErrors")) << Json(*reply);
  } else {
    EXPECT_EQ(OkOf(*reply), 0.0) << Json(*reply);
    EXPECT_EQ(Int(*reply, "code"), c.code) << Json(*reply);
    EXPECT_NE(Str(*reply, "codeName"), "<none>") << Json(*reply);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DriverFields, Commands,
    ::testing::Values(
        CommandCase{
            R"({"find": "c", "filter": {}, "lsid": {"id": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}}},
                       "$clusterTime": {"clusterTime": {"$timestamp": {"t": 1, "i": 1}}}, "$db": "db",
                       "$readPreference": {"mode": "primaryPreferred"}, "readConcern": {"level": "local"},
                       "maxTimeMS": 100, "comment": "x", "apiVersion": "1", "apiStrict": false})",
            0},
        CommandCase{
            R"({"insert": "c", "documents": [{"_id": 2}], "ordered": true, "writeConcern": {"w": 1, "j": true},
                       "bypassDocumentValidation": false, "txnNumber": {"$numberLong": "1"}})",
            0},
        CommandCase{
            R"({"update": "c", "updates": [{"q": {}, "u": {"$set": {"a": 2}}, "upsert": false, "multi": false}],
                       "writeConcern": {"w": "majority", "wtimeout": 1000}})",
            0},
        CommandCase{
            R"({"delete": "c", "deletes": [{"q": {"_id": 5}, "limit": 1}], "writeConcern": {}})",
            0},
        CommandCase{R"({"find": "c", "noCursorTimeout": true, "allowPartialResults": false})", 0}));

INSTANTIATE_TEST_SUITE_P(
    Refused, Commands,
    ::testing::Values(
        CommandCase{R"({"find": "c", "hint": {"_id": 1}})", 2},
        CommandCase{R"({"find": "c", "collation": {"locale": "fr"}})", 2},
        CommandCase{R"({"find": "c", "tailable": true})", 2},
        CommandCase{R"({"find": "c", "bogus": 1})", 40415},
        CommandCase{R"({"find": "c", "skip": -1})", 51024},
        CommandCase{R"({"find": "c", "batchSize": "10"})", 14},
        CommandCase{R"({"find": "c", "filter": 1})", 14},
        CommandCase{R"({"find": "c", "readConcern": {"level": "snapshot"}})", 2},
        CommandCase{R"({"find": "c", "startTransaction": true})", 2},
        CommandCase{R"({"find": ""})", 73}, CommandCase{R"({"find": 5})", 73},
        CommandCase{R"({"insert": "c", "documents": [{}], "writeConcern": {"w": 2}})", 2},
        CommandCase{R"({"insert": "c", "documents": [{}], "writeConcern": {"x": 1}})", 9},
        CommandCase{R"({"insert": "c"})", 40414},
        CommandCase{R"({"insert": "c", "documents": []})", 16},
        CommandCase{R"({"insert": "c", "documents": [1]})", 14},
        CommandCase{R"({"insert": "c", "documents": [{}], "let": {}})", 2},
        CommandCase{R"({"update": "c", "updates": [{"q": {}, "u": {}, "collation": {}}]})", 2},
        CommandCase{R"({"update": "c", "updates": [{"q": {}, "u": {}, "arrayFilters": []}]})", 2},
        CommandCase{R"({"update": "c", "updates": [{"q": {}, "u": 5}]})", 9},
        CommandCase{R"({"update": "c", "updates": [{"q": {}}]})", 40414},
        CommandCase{R"({"delete": "c", "deletes": [{"q": {}}]})", 40414},
        CommandCase{R"({"getMore": 5, "collection": "c"})", 14},
        CommandCase{R"({"getMore": {"$numberLong": "5"}})", 40414},
        CommandCase{R"({"killCursors": "c", "cursors": [5]})", 14},
        CommandCase{R"({"drop": "c", "bogus": 1})", 40415},
        CommandCase{
            R"({"aggregate": "c", "pipeline": [{"$match": {}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}]})",
            9},
        CommandCase{R"({"aggregate": "c", "pipeline": [{"$match": {}}], "cursor": {}})", 2},
        CommandCase{
            R"({"aggregate": "c", "pipeline": [{"$group": {"_id": "$a", "n": {"$sum": 1}}}], "cursor": {}})",
            2},
        CommandCase{
            R"({"aggregate": "c", "pipeline": [{"$match": {}}, {"$group": {"_id": 1, "n": {"$sum": "$a"}}}], "cursor": {}})",
            2},
        CommandCase{
            R"({"aggregate": "c", "pipeline": [{"$match": {}}, {"$sort": {"a": 1}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}], "cursor": {}})",
            2},
        CommandCase{R"({"listCollections": 1})", 59}));

TEST_F(EngineTest, NothingIsWrittenWhenALaterStatementIsMalformed) {
  leaseq::BsonPtr reply = Run(
      R"({"update": "c", "updates": [{"q": {}, "u": {"a": 1}, "upsert": true}, {"q": {}, "u": {}, "bogus": 1}]})");
  EXPECT_EQ(Int(*reply, "code"), 40415) << Json(*reply);
  reply = Run(R"({"delete": "c", "deletes": [{"q": {}, "limit": 0}, {"q": {}, "limit": 3}]})");
  EXPECT_EQ(Int(*reply, "code"), 9) << Json(*reply);
  EXPECT_TRUE(FindAll().empty());
}

TEST_F(EngineTest, AggregateCountsAsDriversAskForIt) {
  Ok(R"({"insert": "c", "documents": [{"a": 1}, {"a": 2}, {"a": 3}, {"a": 4}]})");
  auto count = [&](const std::string& stages) {
    leaseq::BsonPtr reply =
        Ok(R"({"aggregate": "c", "cursor": {}, "pipeline": [{"$match": {"a": {"$gt": 1}}})" +
           stages + R"(, {"$group": {"_id": 1, "n": {"$sum": 1}}}]})");
    EXPECT_EQ(Int64(*reply, "cursor.id"), 0);
    return Docs(*reply, "cursor.firstBatch");
  };
  EXPECT_EQ(count(""), std::vector<std::string>{Canon(R"({"_id": 1, "n": 3})")});
  EXPECT_EQ(count(R"(, {"$skip": 1}, {"$limit": 1})"),
            std::vector<std::string>{Canon(R"({"_id": 1, "n": 1})")});
  EXPECT_TRUE(count(R"(, {"$skip": 5})").empty());
}

}  // namespace
}  // namespace memdb_engine_test
