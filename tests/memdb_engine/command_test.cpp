// Command fields: what drivers add is accepted, anything unknown or unsupported refused.
#include <string>

#include "support.h"

namespace memdb_engine_test {
namespace {

// One command and the outcome expected of it. The code also selects the checks: 0 asks for ok 1
// and no writeErrors, while another value asks for ok 0 and exactly that code.
struct CommandCase {
  const char* name;
  const char* command;
  int code;  // 0: accepted
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter,
// so a failing case shows its command text. It must stay in the namespace of CommandCase to be
// found.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.command; }

class Commands : public EngineTest, public ::testing::WithParamInterface<CommandCase> {
 protected:
  // Runs before each case, so the commands meet a collection "c" that already holds _id 1. That is
  // why the accepted insert uses _id 2: a repeated _id would come back as a write error.
  void SetUp() override { Ok(R"({"insert": "c", "documents": [{"_id": 1, "a": 1}]})"); }
};

TEST_P(Commands, AreAcceptedOrRefusedWithTheServersCode) {
  const CommandCase& c = GetParam();
  leaseq::BsonPtr reply = Run(c.command);
  if (c.code == 0) {
    EXPECT_EQ(OkOf(*reply), 1.0) << RelaxedJson(*reply);
    bson_iter_t it;
    // A write command reports the failure of a single statement in writeErrors and still answers
    // ok 1, so checking ok alone would let a failed insert or update pass as accepted.
    EXPECT_FALSE(bson_iter_init_find(&it, reply.get(), "writeErrors")) << RelaxedJson(*reply);
  } else {
    EXPECT_EQ(OkOf(*reply), 0.0) << RelaxedJson(*reply);
    EXPECT_EQ(Int(*reply, "code"), c.code) << RelaxedJson(*reply);
    // Only the presence of a name is checked, not which one it is; the number above is what pins
    // the error down.
    EXPECT_NE(Str(*reply, "codeName"), "<none>") << RelaxedJson(*reply);
  }
}

// Fields that drivers attach on their own, or options whose given value asks for nothing special.
// Acceptance can depend on the value: read concern "local" passes here while "snapshot" is refused
// below, and w of 1 or "majority" passes while 2 is refused. The insert into system.js is the
// exception to the refusal of system collections. A new driver field belongs in this list with
// code 0.
INSTANTIATE_TEST_SUITE_P(
    DriverFields, Commands,
    ::testing::Values(
        CommandCase{
            "find_driver_fields",
            R"({"find": "c", "filter": {}, "lsid": {"id": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}}},
                       "$clusterTime": {"clusterTime": {"$timestamp": {"t": 1, "i": 1}}}, "$db": "db",
                       "$readPreference": {"mode": "primaryPreferred"}, "readConcern": {"level": "local"},
                       "maxTimeMS": 100, "comment": "x", "apiVersion": "1", "apiStrict": false})",
            0},
        CommandCase{
            "insert_driver_fields",
            R"({"insert": "c", "documents": [{"_id": 2}], "ordered": true, "writeConcern": {"w": 1, "j": true},
                       "bypassDocumentValidation": false, "txnNumber": {"$numberLong": "1"}})",
            0},
        CommandCase{
            "update_write_concern",
            R"({"update": "c", "updates": [{"q": {}, "u": {"$set": {"a": 2}}, "upsert": false, "multi": false}],
                       "writeConcern": {"w": "majority", "wtimeout": 1000}})",
            0},
        CommandCase{
            "delete_write_concern",
            R"({"delete": "c", "deletes": [{"q": {"_id": 5}, "limit": 1}], "writeConcern": {}})",
            0},
        CommandCase{"find_cursor_flags",
                    R"({"find": "c", "noCursorTimeout": true, "allowPartialResults": false})", 0},
        CommandCase{"insert_stored_javascript",
                    R"({"insert": "system.js", "documents": [{"_id": "f"}]})", 0}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    Refused, Commands,
    ::testing::Values(
        CommandCase{"find_hint", R"({"find": "c", "hint": {"_id": 1}})", 2},
        CommandCase{"find_collation", R"({"find": "c", "collation": {"locale": "fr"}})", 2},
        CommandCase{"find_tailable", R"({"find": "c", "tailable": true})", 2},
        CommandCase{"find_unknown_field", R"({"find": "c", "bogus": 1})", 40415},
        CommandCase{"find_negative_skip", R"({"find": "c", "skip": -1})", 51024},
        CommandCase{"find_batch_size_string", R"({"find": "c", "batchSize": "10"})", 14},
        CommandCase{"find_filter_not_document", R"({"find": "c", "filter": 1})", 14},
        CommandCase{"find_snapshot_read", R"({"find": "c", "readConcern": {"level": "snapshot"}})",
                    2},
        CommandCase{"find_transaction", R"({"find": "c", "startTransaction": true})", 2},
        CommandCase{"find_empty_name", R"({"find": ""})", 73},
        CommandCase{"find_name_not_string", R"({"find": 5})", 73},
        CommandCase{"insert_w2", R"({"insert": "c", "documents": [{}], "writeConcern": {"w": 2}})",
                    2},
        CommandCase{"insert_unknown_write_concern",
                    R"({"insert": "c", "documents": [{}], "writeConcern": {"x": 1}})", 9},
        CommandCase{"insert_without_documents", R"({"insert": "c"})", 40414},
        CommandCase{"insert_empty_documents", R"({"insert": "c", "documents": []})", 16},
        CommandCase{"insert_document_not_object", R"({"insert": "c", "documents": [1]})", 14},
        CommandCase{"insert_let", R"({"insert": "c", "documents": [{}], "let": {}})", 2},
        CommandCase{"update_collation",
                    R"({"update": "c", "updates": [{"q": {}, "u": {}, "collation": {}}]})", 2},
        CommandCase{"update_array_filters",
                    R"({"update": "c", "updates": [{"q": {}, "u": {}, "arrayFilters": []}]})", 2},
        CommandCase{"update_u_not_document", R"({"update": "c", "updates": [{"q": {}, "u": 5}]})",
                    9},
        CommandCase{"update_without_u", R"({"update": "c", "updates": [{"q": {}}]})", 40414},
        CommandCase{"delete_without_limit", R"({"delete": "c", "deletes": [{"q": {}}]})", 40414},
        CommandCase{"get_more_int_id", R"({"getMore": 5, "collection": "c"})", 14},
        CommandCase{"get_more_without_collection", R"({"getMore": {"$numberLong": "5"}})", 40414},
        CommandCase{"kill_cursors_int_id", R"({"killCursors": "c", "cursors": [5]})", 14},
        CommandCase{"drop_unknown_field", R"({"drop": "c", "bogus": 1})", 40415},
        CommandCase{
            "aggregate_without_cursor",
            R"({"aggregate": "c", "pipeline": [{"$match": {}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}]})",
            9},
        CommandCase{"aggregate_match_only",
                    R"({"aggregate": "c", "pipeline": [{"$match": {}}], "cursor": {}})", 2},
        CommandCase{
            "aggregate_group_by_field",
            R"({"aggregate": "c", "pipeline": [{"$group": {"_id": "$a", "n": {"$sum": 1}}}], "cursor": {}})",
            2},
        CommandCase{
            "aggregate_sum_field",
            R"({"aggregate": "c", "pipeline": [{"$match": {}}, {"$group": {"_id": 1, "n": {"$sum": "$a"}}}], "cursor": {}})",
            2},
        CommandCase{
            "aggregate_sort",
            R"({"aggregate": "c", "pipeline": [{"$match": {}}, {"$sort": {"a": 1}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}], "cursor": {}})",
            2},
        CommandCase{"aggregate_number_not_one",
                    R"({"aggregate": 2, "pipeline": [{"$match": {}}], "cursor": {}})", 9},
        CommandCase{"aggregate_name_not_string",
                    R"({"aggregate": true, "pipeline": [{"$match": {}}], "cursor": {}})", 14},
        CommandCase{"aggregate_one_collection_stage",
                    R"({"aggregate": 1, "pipeline": [{"$match": {}}], "cursor": {}})", 73},
        CommandCase{"aggregate_one_current_op",
                    R"({"aggregate": 1, "pipeline": [{"$currentOp": {}}], "cursor": {}})", 2},
        CommandCase{"aggregate_one_without_cursor",
                    R"({"aggregate": 1.0, "pipeline": [{"$match": {}}]})", 9},
        CommandCase{"aggregate_decimal_one",
                    R"({"aggregate": {"$numberDecimal": "1.0"}, "pipeline": [], "cursor": {}})",
                    73},
        CommandCase{"insert_system_collection", R"({"insert": "system.users", "documents": [{}]})",
                    13},
        CommandCase{"find_system_collection", R"({"find": "system.views"})", 13},
        CommandCase{"get_more_system_collection",
                    R"({"getMore": {"$numberLong": "5"}, "collection": "system.users"})", 13},
        CommandCase{"list_collections", R"({"listCollections": 1})", 59},
        CommandCase{"explain", R"({"explain": {"find": "c"}})", 59}),
    CaseName());

TEST_F(EngineTest, NothingIsWrittenWhenALaterStatementIsMalformed) {
  // The first statement is valid and would upsert {"a": 1}; the second has an unknown field. The
  // whole list must therefore be checked before the first statement runs, or a refused command
  // would leave a document behind.
  leaseq::BsonPtr reply = Run(
      R"({"update": "c", "updates": [{"q": {}, "u": {"a": 1}, "upsert": true}, {"q": {}, "u": {}, "bogus": 1}]})");
  EXPECT_EQ(Int(*reply, "code"), 40415) << RelaxedJson(*reply);
  // Here the fault is the limit of 3 in the second statement; the limit of 0 in the first is valid
  // and means all matches.
  reply = Run(R"({"delete": "c", "deletes": [{"q": {}, "limit": 0}, {"q": {}, "limit": 3}]})");
  EXPECT_EQ(Int(*reply, "code"), 9) << RelaxedJson(*reply);
  // The test inserts nothing itself, so a document found here could only come from the refused
  // upsert.
  EXPECT_TRUE(FindAll().empty());
}

TEST_F(EngineTest, AggregateCountsAsDriversAskForIt) {
  Ok(R"({"insert": "c", "documents": [{"a": 1}, {"a": 2}, {"a": 3}, {"a": 4}]})");
  // The stages text is spliced in between $match and $group, so it must be empty or begin with a
  // comma. The cursor id of 0 means that the first batch is the whole result and no getMore is
  // needed.
  auto count = [&](const std::string& stages) {
    leaseq::BsonPtr reply =
        Ok(R"({"aggregate": "c", "cursor": {}, "pipeline": [{"$match": {"a": {"$gt": 1}}})" +
           stages + R"(, {"$group": {"_id": 1, "n": {"$sum": 1}}}]})");
    EXPECT_EQ(Int64(*reply, "cursor.id"), 0);
    return Docs(*reply, "cursor.firstBatch");
  };
  // Of the values 1 to 4, three are greater than 1. In the next check, skipping one leaves two and
  // the limit cuts them to one, so n is 1.
  EXPECT_EQ(count(""), std::vector<std::string>{Canon(R"({"_id": 1, "n": 3})")});
  EXPECT_EQ(count(R"(, {"$skip": 1}, {"$limit": 1})"),
            std::vector<std::string>{Canon(R"({"_id": 1, "n": 1})")});
  // Skipping 5 of 3 matches leaves $group without input, and it then yields no document at all,
  // not one with n of 0. A caller has to read an empty batch as a count of zero.
  EXPECT_TRUE(count(R"(, {"$skip": 5})").empty());
}

}  // namespace
}  // namespace memdb_engine_test
