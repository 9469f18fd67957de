// createIndexes, listIndexes, dropIndexes, the plans indexes give and the examination
// counters.
#include "chosen_plan.h"
#include "support.h"

namespace memdb_engine_test {
namespace {

// Fixture for the tests below, which work on collection "c" through the engine_ that EngineTest
// supplies. Create and List go through commands and look at replies, while Plan asks the planner
// directly, so a test can check both what a client sees and how much was read to get it.
class Indexes : public EngineTest {
 protected:
  // The definitions are spliced into the "indexes" array as they stand, so defs may hold one
  // object or several separated by commas. The call goes through Run, so a refusal comes back as a
  // reply for the caller to look at.
  leaseq::BsonPtr Create(const std::string& defs) {
    return Run(R"({"createIndexes": "c", "indexes": [)" + defs + "]}");
  }
  // Reads just the first batch of listIndexes, which is enough for the handful of indexes used
  // here. The "_id_" index is part of the list, so a size of 1 means that no other index is left.
  std::vector<std::string> List() {
    return Docs(*Ok(R"({"listIndexes": "c"})"), "cursor.firstBatch");
  }
  // The planner's choice for a find on db.c.
  ChosenPlan Plan(const std::string& filter, const std::string& sort = "{}", int64_t limit = 0) {
    return PlanFor(engine_, "c", filter, sort, 0, limit);
  }
};

// The steps build on one another, so their order matters: the index count goes 1, 2, 2, 3 through
// the creates, then 2 and 1 through the drops, and each reply is checked against the state the
// step before it left.
TEST_F(Indexes, CreateListAndDropAnswerAsTheServerDoes) {
  // The collection does not exist yet, and the create makes it. numIndexesBefore is still 1,
  // because the "_id_" index that comes with the collection is counted before the new one is
  // added.
  EXPECT_EQ(
      RelaxedJson(*Create(R"({"key": {"queue": 1, "free_at": 1}, "name": "queue_1_free_at_1"})")),
      Canon(R"({"createdCollectionAutomatically": true, "numIndexesBefore": 1,
                      "numIndexesAfter": 2, "ok": 1.0})"));
  // Repeating a definition with the same key and the same name succeeds and changes nothing: the
  // count stays at 2 on both sides, and a note takes the place of createdCollectionAutomatically
  // in the reply.
  EXPECT_EQ(
      RelaxedJson(*Create(R"({"key": {"queue": 1, "free_at": 1}, "name": "queue_1_free_at_1"})")),
      Canon(R"({"numIndexesBefore": 2, "numIndexesAfter": 2,
                      "note": "all indexes already exist", "ok": 1.0})"));
  // "v" and "background" are accepted in a definition, but the listing below shows that
  // "background" is not given back.
  EXPECT_EQ(
      RelaxedJson(*Create(R"({"key": {"a.b": -1}, "name": "ab", "v": 2, "background": true})")),
      Canon(R"({"createdCollectionAutomatically": false, "numIndexesBefore": 2,
                      "numIndexesAfter": 3, "ok": 1.0})"));
  // "_id_" comes first and the others follow in the order they were created. The comparison is of
  // whole documents in sequence, so a change in field order or index order may fail here.
  EXPECT_EQ(
      List(),
      (std::vector<std::string>{
          Canon(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"),
          Canon(R"({"v": 2, "key": {"queue": 1, "free_at": 1}, "name": "queue_1_free_at_1"})"),
          Canon(R"({"v": 2, "key": {"a.b": -1}, "name": "ab"})")}));
  // With three indexes and a batch size of 1, the first batch takes one and leaves the cursor open
  // for the other two. The getMore must name "$cmd.listIndexes.c", which is cursor.ns without its
  // "db." prefix, and not plain "c".
  leaseq::BsonPtr listed = Ok(R"({"listIndexes": "c", "cursor": {"batchSize": 1}})");
  EXPECT_EQ(Str(*listed, "cursor.ns"), "db.$cmd.listIndexes.c");
  EXPECT_EQ(Docs(*Ok(R"({"getMore": )" + std::to_string(Int64(*listed, "cursor.id")) +
                     R"(, "collection": "$cmd.listIndexes.c"})"),
                 "cursor.nextBatch")
                .size(),
            2u);

  // nIndexesWas counts the indexes before the drop, "_id_" included: 3 here, where one index is
  // picked by its key, and 2 for the "*" that follows. "*" spares "_id_", which is why List still
  // finds one.
  EXPECT_EQ(RelaxedJson(*Ok(R"({"dropIndexes": "c", "index": {"a.b": -1}})")),
            Canon(R"({"nIndexesWas": 3, "ok": 1.0})"));
  EXPECT_EQ(RelaxedJson(*Ok(R"({"dropIndexes": "c", "index": "*"})")),
            Canon(R"({"nIndexesWas": 2, "msg": "non-_id indexes dropped for collection",
                      "ok": 1.0})"));
  EXPECT_EQ(List().size(), 1u);
  // The collection outlived the loss of its indexes. With x_1 it has two again, which is what drop
  // reports; after that the collection itself is gone, and listIndexes answers with code 26 in
  // place of an empty list.
  Ok(R"({"insert": "c", "documents": [{"_id": 1}]})");
  Create(R"({"key": {"x": 1}, "name": "x_1"})");
  EXPECT_EQ(Int(*Ok(R"({"drop": "c"})"), "nIndexesWas"), 2);
  EXPECT_EQ(Int(*Run(R"({"listIndexes": "c"})"), "code"), 26);
}

// One command that must fail, with the error code expected and a piece of the message. The piece
// is looked up with find, so it may stand anywhere in errmsg and need not be the whole text.
struct RefusedIndex {
  const char* name;
  const char* command;
  int code;
  const char* message_part;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RefusedIndex. Without it a failing case would be printed as the raw bytes of the struct
// instead of its command.
void PrintTo(const RefusedIndex& c, std::ostream* os) { *os << c.command; }

class IndexRefusals : public Indexes, public ::testing::WithParamInterface<RefusedIndex> {};

// Every case starts from the same state: indexes "_id_" and "a_1", and one document whose p and q
// are both arrays. The command of the case then has to fail with its code and message and leave
// both indexes in place.
TEST_P(IndexRefusals, AreRefusedWithTheServersCodeAndChangeNothing) {
  Ok(R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1"}]})");
  // The two arrays matter to the cases that fail on data and not on the definition: an index over
  // p and q together meets parallel arrays, and a unique index on p meets an array it does not
  // keep.
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "p": [1, 2], "q": [3, 4]}]})");
  leaseq::BsonPtr reply = Run(GetParam().command);
  EXPECT_EQ(OkOf(*reply), 0.0) << RelaxedJson(*reply);
  EXPECT_EQ(Int(*reply, "code"), GetParam().code) << RelaxedJson(*reply);
  EXPECT_NE(Str(*reply, "errmsg").find(GetParam().message_part), std::string::npos)
      << RelaxedJson(*reply);
  // Two means "_id_" and "a_1". This catches a command carried out in part: b_1 would be valid
  // alone, but must not stay when b_2 in the same command is refused, and a_1 must survive a drop
  // that also names the unknown "nope".
  EXPECT_EQ(List().size(), 2u);
}

// The codes tell near conflicts apart: the key of a_1 under another name gives 85, the name a_1
// with another key gives 86, and the same name and key with other options gives 85 again. Two
// messages are easy to misread: {"$exists": false} is reported as $not, and the parallel arrays
// are listed as [q] [p], the reverse of the key's order.
INSTANTIATE_TEST_SUITE_P(
    Definitions, IndexRefusals,
    ::testing::Values(
        RefusedIndex{"same_key_other_name",
                     R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "other"}]})",
                     85, "Index already exists with a different name: a_1"},
        RefusedIndex{"same_name_other_key",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "a_1"}]})", 86,
                     "An existing index has the same name as the requested index"},
        RefusedIndex{"same_key_twice_in_one_command",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "b_1"},
                                                          {"key": {"b": 1}, "name": "b_2"}]})",
                     85, "Index already exists with a different name: b_1"},
        RefusedIndex{
            "parallel_arrays",
            R"({"createIndexes": "c", "indexes": [{"key": {"p": 1, "q": 1}, "name": "pq"}]})", 171,
            "cannot index parallel arrays [q] [p]"},
        RefusedIndex{"unique_over_an_array",
                     R"({"createIndexes": "c", "indexes": [{"key": {"p": 1}, "name": "p",
                                                           "unique": true}]})",
                     2, "memdb does not keep arrays in the unique index p"},
        RefusedIndex{
            "sparse",
            R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "b", "sparse": true}]})",
            2, "sparse"},
        RefusedIndex{"partial_or",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "b",
                                "partialFilterExpression": {"$or": [{"b": 1}, {"c": 1}]}}]})",
                     67, "unsupported expression in partial index: $or"},
        RefusedIndex{"partial_not_exists",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "b",
                                "partialFilterExpression": {"b": {"$exists": false}}}]})",
                     67, "unsupported expression in partial index: $not"},
        RefusedIndex{"partial_in",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "b",
                                "partialFilterExpression": {"b": {"$in": [1, 2]}}}]})",
                     67, "unsupported expression in partial index: b $in"},
        RefusedIndex{"partial_nested_and",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "b",
                        "partialFilterExpression": {"$and": [{"$and": [{"b": 1}]}]}}]})",
                     67, "$and only supported in partialFilterExpression at top level"},
        RefusedIndex{"partial_not_an_object",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "b",
                                                           "partialFilterExpression": 1}]})",
                     14, "The field 'partialFilterExpression' must be an object"},
        RefusedIndex{"partial_type_memdb_lacks",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "b",
                                "partialFilterExpression": {"b": {"$type": "string"}}}]})",
                     2, "$type"},
        RefusedIndex{"ttl_negative",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "b",
                                                           "expireAfterSeconds": -1}]})",
                     72, "cannot be less than 0"},
        RefusedIndex{"ttl_not_a_number",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "b",
                                                           "expireAfterSeconds": "5"}]})",
                     14, "must be numeric"},
        RefusedIndex{"ttl_compound",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 1, "c": 1}, "name": "b",
                                                           "expireAfterSeconds": 5}]})",
                     2, "one field only"},
        RefusedIndex{"same_name_other_options",
                     R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1",
                                                           "expireAfterSeconds": 5}]})",
                     85, "An existing index has the same name as the requested index"},
        RefusedIndex{"text",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": "text"}, "name": "b"}]})",
                     2, "text"},
        RefusedIndex{
            "hashed",
            R"({"createIndexes": "c", "indexes": [{"key": {"b": "hashed"}, "name": "b"}]})", 2,
            "hashed"},
        RefusedIndex{
            "unknown_option",
            R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}, "name": "b", "foo": 1}]})", 197,
            "The field 'foo' is not valid for an index specification"},
        RefusedIndex{"empty_key",
                     R"({"createIndexes": "c", "indexes": [{"key": {}, "name": "b"}]})", 67,
                     "Index keys cannot be empty."},
        RefusedIndex{"zero_direction",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": 0}, "name": "b"}]})", 67,
                     "Values in v:2 index key pattern"},
        RefusedIndex{"bool_direction",
                     R"({"createIndexes": "c", "indexes": [{"key": {"b": true}, "name": "b"}]})",
                     67, "Values in v:2 index key pattern cannot be of type bool"},
        RefusedIndex{"dollar_field",
                     R"({"createIndexes": "c", "indexes": [{"key": {"$b": 1}, "name": "b"}]})", 67,
                     "field name starts with '$'"},
        RefusedIndex{"no_key", R"({"createIndexes": "c", "indexes": [{"name": "b"}]})", 9,
                     "The 'key' field is a required property"},
        RefusedIndex{"no_name", R"({"createIndexes": "c", "indexes": [{"key": {"b": 1}}]})", 9,
                     "The 'name' field is a required property"},
        RefusedIndex{"no_specs", R"({"createIndexes": "c", "indexes": []})", 2,
                     "at least one index"},
        RefusedIndex{"no_indexes_field", R"({"createIndexes": "c"})", 40414,
                     "'createIndexes.indexes' is missing"},
        RefusedIndex{"drop_unknown_name", R"({"dropIndexes": "c", "index": "nope"})", 27,
                     "index not found with name [nope]"},
        RefusedIndex{"drop_unknown_key", R"({"dropIndexes": "c", "index": {"nope": 1}})", 27,
                     "can't find index with key: { nope: 1 }"},
        RefusedIndex{"drop_id_index", R"({"dropIndexes": "c", "index": "_id_"})", 72,
                     "cannot drop _id index"},
        RefusedIndex{"drop_names_one_unknown", R"({"dropIndexes": "c", "index": ["a_1", "nope"]})",
                     27, "[nope]"},
        RefusedIndex{"drop_on_missing_collection", R"({"dropIndexes": "other", "index": "a_1"})",
                     26, "ns not found db.other"}),
    CaseName());

// The index exists before any document does, so here the writes must do the check that
// createIndexes does over existing data in the refusals above. The refusal is reported as a write
// error of the one statement, with the same code 171.
TEST_F(Indexes, ParallelArraysAreRefusedOnWritesToo) {
  Ok(R"({"createIndexes": "c", "indexes": [{"key": {"p": 1, "q": 1}, "name": "pq"}]})");
  // Both documents are allowed: the first has an array in just one of the two indexed fields, and
  // the array of the second is in r, which this index does not cover.
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "p": [1, 2], "q": 3},
                                       {"_id": 2, "r": [{"s": 1}], "p": 1}]})");
  leaseq::BsonPtr inserted =
      Run(R"({"insert": "c", "documents": [{"_id": 3, "p": [1], "q": [2]}]})");
  EXPECT_EQ(Int(*inserted, "writeErrors.0.code"), 171) << RelaxedJson(*inserted);
  // The $set looks harmless by itself. It is refused because p of document 1 is already an array,
  // so the check has to look at the document as it would be after the update.
  leaseq::BsonPtr updated = Run(R"({"update": "c", "updates": [{"q": {"_id": 1},
                                                              "u": {"$set": {"q": [5]}}}]})");
  EXPECT_EQ(Int(*updated, "writeErrors.0.code"), 171) << RelaxedJson(*updated);
  // Document 3 was not stored, and document 1 still has q as 3, so a refused write leaves nothing
  // behind.
  EXPECT_EQ(FindAll(R"({"_id": {"$in": [1, 3]}})"),
            std::vector<std::string>{Canon(R"({"_id": 1, "p": [1, 2], "q": 3})")});
  // Paths through one array are not parallel.
  Ok(R"({"createIndexes": "c", "indexes": [{"key": {"r.s": 1, "r.t": 1}, "name": "rst"}]})");
  // r.s and r.t both run through the one array r, so the pair is taken from the same element each
  // time. The second element has no t, which is no error either. Document 2, already stored with
  // an array in r, did not stop the index from being built.
  Ok(R"({"insert": "c", "documents": [{"_id": 4, "r": [{"s": 1, "t": 2}, {"s": 3}]}]})");
}

// A document with an array in an indexed field takes the index out of the plans
// until it is gone, and results stay right meanwhile.
TEST_F(Indexes, ArraysInAnIndexedFieldFallBackToAScan) {
  Ok(R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1"}]})");
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "a": 1}, {"_id": 2, "a": [1, 5]},
                                       {"_id": 3, "a": 5}]})");
  // Document 2 holds [1, 5] in the indexed field, and that one document is enough to rule the
  // index out for a query on 5.
  EXPECT_EQ(Plan(R"({"a": 5})").kind, memdb::Plan::kCollScan);
  // An array sorts descending by its greatest element, so document 2 ties with document 3 at 5 and
  // comes first in the expected result.
  EXPECT_EQ(FindAll(R"({"a": 5})", R"(, "sort": {"a": -1})"),
            (std::vector<std::string>{Canon(R"({"_id": 2, "a": [1, 5]})"),
                                      Canon(R"({"_id": 3, "a": 5})")}));
  // This removes the one document with an array in a. Nothing rebuilds the index by command, yet
  // the next plan must use it again and visit just the key 5 of the two that are left, 1 and 5.
  Ok(R"({"delete": "c", "deletes": [{"q": {"_id": 2}, "limit": 1}]})");
  ChosenPlan chosen = Plan(R"({"a": 5})");
  EXPECT_EQ(chosen.kind, memdb::Plan::kIndexScan);
  EXPECT_EQ(chosen.index, "a_1");
  EXPECT_EQ(chosen.counts.keys, 1u);
}

// A partial index holds only what its filter matches, so a plan may use it only when the
// query keeps to those documents: here, when it fixes the key to a value other than null.
TEST_F(Indexes, APartialIndexServesOnlyQueriesWithinItsFilter) {
  // The uniqueness covers what the filter lets in, so documents without a key may share a queue.
  // {"$exists": true} also lets in an explicit null.
  Ok(R"({"createIndexes": "c", "indexes": [{"key": {"queue": 1, "key": 1}, "name": "qk",
          "unique": true, "partialFilterExpression": {"key": {"$exists": true}}}]})");
  // Documents 2 and 3 look alike to a query for null, but 3 is in the index and 2 is not. Using
  // the index for such a query would lose document 2.
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "queue": "q", "key": "a"}, {"_id": 2, "queue": "q"},
                                       {"_id": 3, "queue": "q", "key": null}]})");
  // The counts show what a wrong plan would miss. {"key": null} matches documents 2 and 3, so 2
  // are found, and "a" or null matches all three. {"$gt": "0"} matches document 1 alone, which is
  // in the index, but a range does not fix the key to a value and is answered by a scan.
  const struct {
    const char* filter;
    const char* index;  // "" for a collection scan
    size_t found;
  } cases[] = {
      {R"({"queue": "q", "key": "a"})", "qk", 1},
      {R"({"queue": "q", "key": {"$in": ["a", "b"]}})", "qk", 1},
      {R"({"queue": "q"})", "", 3},
      {R"({"queue": "q", "key": null})", "", 2},
      {R"({"queue": "q", "key": {"$in": ["a", null]}})", "", 3},
      {R"({"queue": "q", "key": {"$gt": "0"}})", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const ChosenPlan chosen = Plan(c.filter);
    EXPECT_EQ(chosen.index, c.index);
    EXPECT_EQ(chosen.returned, c.found);
  }
  // An update that gives a document a key brings it into the index, and one that takes the
  // key away takes it out; the unique check follows.
  Ok(R"({"update": "c", "updates": [{"q": {"_id": 2}, "u": {"$set": {"key": "b"}}},
                                     {"q": {"_id": 1}, "u": {"$unset": {"key": 1}}}]})");
  EXPECT_EQ(Plan(R"({"queue": "q", "key": "b"})").returned, 1u);
  EXPECT_EQ(Plan(R"({"queue": "q", "key": "a"})").returned, 0u);
  // Document 2 now holds "b", and document 1 gave up "a". So the first insert takes "a" without a
  // conflict and the second collides on "b"; the error carries index 1, the position of the
  // failing document in the command.
  EXPECT_EQ(Int(*Run(R"({"insert": "c", "documents": [{"_id": 4, "queue": "q", "key": "a"},
                                                     {"_id": 5, "queue": "q", "key": "b"}]})"),
                "writeErrors.0.index"),
            1);
}

// The claim's shape: equality on the queue, free_at up to now (or missing), the
// oldest first. Leased tasks lie outside the bounds, so one key is examined.
TEST_F(Indexes, SortedIndexedQueryWithALimitStopsEarly) {
  Ok(R"({"createIndexes": "c", "indexes": [{"key": {"queue": 1, "free_at": 1},
                                            "name": "queue_1_free_at_1"}]})");
  std::string docs;
  // These 2000 tasks have dates from 10000 to 11999, all past the 9000 that the claim below uses
  // as its limit, so they stand for leased tasks that must not be visited.
  for (int i = 0; i < 2000; ++i) {
    docs += std::string(i ? "," : "") + R"({"queue": "q", "free_at": {"$date": {"$numberLong": ")" +
            std::to_string(10000 + i) + R"("}}})";
  }
  Ok(R"({"insert": "c", "documents": [)" + docs + "]}");
  // "free" is the one task of queue "q" within the limit. "other" has an even earlier date but is
  // in queue "r", so a plan that lost the condition on the queue would return it first.
  Ok(R"({"insert": "c", "documents": [{"_id": "free", "queue": "q",
                                       "free_at": {"$date": {"$numberLong": "5"}}},
                                      {"_id": "other", "queue": "r",
                                       "free_at": {"$date": {"$numberLong": "1"}}}]})");
  // Negating $gt, in place of writing $lte, also takes in tasks that have no free_at. That is why
  // the bounds checked below start at MinKey and not at the lowest date.
  const std::string claim =
      R"({"queue": "q", "free_at": {"$not": {"$gt": {"$date": {"$numberLong": "9000"}}}}})";
  // The engine's counters run on from command to command, so what one command read is the
  // difference between a reading just before it and one just after.
  memdb::Engine::Stats before = engine_.GetStats();
  EXPECT_EQ(
      Docs(*Ok(R"({"find": "c", "filter": )" + claim + R"(, "sort": {"free_at": 1}, "limit": 1})"),
           "cursor.firstBatch"),
      std::vector<std::string>{
          Canon(R"({"_id": "free", "queue": "q", "free_at": {"$date": {"$numberLong": "5"}}})")});
  memdb::Engine::Stats after = engine_.GetStats();
  EXPECT_EQ(after.scanned - before.scanned, 1u);
  EXPECT_EQ(after.scanned_objects - before.scanned_objects, 1u);

  // The index gives the order and stops at the first free task: no sort, one key.
  ChosenPlan chosen = Plan(claim, R"({"free_at": 1})", 1);
  EXPECT_EQ(chosen.kind, memdb::Plan::kIndexScan);
  EXPECT_EQ(chosen.index, "queue_1_free_at_1");
  EXPECT_TRUE(chosen.sorted);
  // ASSERT ends the test when it fails, which keeps the element accesses below from reading past
  // the end of a vector. One entry belongs to each field of the key, so bounds[1] is for free_at.
  ASSERT_EQ(chosen.bounds.size(), 2u);
  ASSERT_FALSE(chosen.bounds[1].empty());
  EXPECT_EQ(chosen.bounds[1][0], "[MinKey, new Date(9000)]");
  EXPECT_EQ(chosen.returned, 1u);
  EXPECT_EQ(chosen.counts.keys, 1u);
  EXPECT_EQ(chosen.counts.docs, 1u);

  // The claim itself: a findAndModify selects through the same plan.
  before = engine_.GetStats();
  leaseq::BsonPtr claimed = Ok(R"({"findAndModify": "c", "query": )" + claim +
                               R"(, "sort": {"free_at": 1},
          "update": {"$set": {"free_at": {"$date": {"$numberLong": "99999"}}}}})");
  // The claim moved "free" to 99999, past the limit. From here on queue "q" has no free task left,
  // which the checks further down do not depend on.
  EXPECT_EQ(Str(*claimed, "value._id"), "free") << RelaxedJson(*claimed);
  after = engine_.GetStats();
  EXPECT_EQ(after.scanned - before.scanned, 1u);
  EXPECT_EQ(after.scanned_objects - before.scanned_objects, 1u);
  // A sort the index cannot give is done after the scan.
  chosen = Plan(R"({"queue": "r"})", R"({"x": 1})", 1);
  EXPECT_FALSE(chosen.sorted);
  EXPECT_EQ(chosen.returned, 1u);

  // Backwards over the same index: the latest lease first, still from the index.
  chosen = Plan(R"({"queue": "q"})", R"({"free_at": -1})", 2);
  EXPECT_EQ(chosen.index, "queue_1_free_at_1");
  EXPECT_TRUE(chosen.sorted);
  EXPECT_TRUE(chosen.backward);
  EXPECT_EQ(chosen.counts.docs, 2u);
}

// The claim with priorities: equality on the queue, no condition on the priority, free_at
// up to now, in the order (priority, free_at). The index {queue, priority, free_at} gives
// the order, and the free_at range is sought within each priority, so the leased tasks of
// every level lie outside what is examined: a key per level passed, and the free one.
TEST_F(Indexes, ARangeAfterAnOpenFieldIsSoughtWithinEachValue) {
  // The first index has the tightest bounds for the claim but cannot give the order by priority;
  // the second can. The third, with u descending, serves the $in queries at the end.
  Ok(R"({"createIndexes": "c", "indexes": [
      {"key": {"queue": 1, "free_at": 1}, "name": "queue_1_free_at_1"},
      {"key": {"queue": 1, "priority": 1, "free_at": 1}, "name": "queue_1_priority_1_free_at_1"},
      {"key": {"queue": 1, "priority": 1, "u": -1}, "name": "queue_1_priority_1_u_-1"}]})");
  auto date = [](int ms) {
    return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + R"("}})";
  };
  std::string docs;
  // 10 levels (the first without the field) of 200 leased tasks each.
  for (int level = 0; level < 10; ++level) {
    for (int i = 0; i < 200; ++i) {
      // Level 0 leaves priority out and sorts ahead of the others. u is level * 1000 + i, so level
      // 0 has 0 to 199 and level 1 has 1000 to 1199, and no value occurs twice among these tasks.
      // Their dates run from 10000 to 10199, past the claim's 9000.
      docs += std::string(docs.empty() ? "" : ",") + R"({"queue": "q", )" +
              (level ? R"("priority": )" + std::to_string(level) + ", " : "") + R"("u": )" +
              std::to_string(level * 1000 + i) + R"(, "free_at": )" + date(10000 + i) + "}";
    }
  }
  Ok(R"({"insert": "c", "documents": [)" + docs + "]}");
  // Both free tasks are in level 7, behind seven levels of leased ones. "late" has date 3 and
  // "early" has 5, so "late" comes first in the order by free_at, whatever the ids suggest.
  // "other" would sort ahead of both if the queue were not part of the bounds.
  Ok(R"({"insert": "c", "documents": [
      {"_id": "late", "queue": "q", "priority": 7, "u": 1, "free_at": )" +
     date(3) + R"(},
      {"_id": "early", "queue": "q", "priority": 7, "u": 2, "free_at": )" +
     date(5) + R"(},
      {"_id": "other", "queue": "r", "free_at": )" +
     date(1) + "}]}");
  const std::string claim =
      R"({"queue": "q", "free_at": {"$not": {"$gt": {"$date": {"$numberLong": "9000"}}}}})";
  const std::string order = R"({"priority": 1, "free_at": 1})";
  ChosenPlan chosen = Plan(claim, order, 1);
  EXPECT_EQ(chosen.index, "queue_1_priority_1_free_at_1");
  EXPECT_TRUE(chosen.sorted);
  ASSERT_EQ(chosen.bounds.size(), 3u);
  // The open field has its full range, and the field after it keeps its own bounds all the same.
  // Levels 0 to 6 hold 7 * 200 = 1400 leased keys ahead of level 7; if free_at were merely tested
  // on the way, those would be counted in keys, where the plan reports 1.
  EXPECT_EQ(chosen.bounds[1], std::vector<std::string>{"[MinKey, MaxKey]"});
  EXPECT_EQ(chosen.bounds[2][0], "[MinKey, new Date(9000)]");
  EXPECT_EQ(chosen.returned, 1u);
  EXPECT_EQ(chosen.counts.keys, 1u);  // only the free task's key is visited

  // What a find gives, in order: both free ones of level 7, earliest free first.
  std::vector<std::string> ids;
  for (const std::string& doc : Docs(*Ok(R"({"find": "c", "filter": )" + claim + R"(, "sort": )" +
                                         order + R"(, "projection": {"_id": 1}})"),
                                     "cursor.firstBatch")) {
    ids.push_back(doc);
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{Canon(R"({"_id": "late"})"), Canon(R"({"_id": "early"})")}));

  // A descending field after the open one is sought the same way, its intervals reversed.
  chosen = Plan(R"({"queue": "q", "u": {"$in": [1, 2, 1003]}})", R"({"priority": 1, "u": -1})");
  EXPECT_EQ(chosen.index, "queue_1_priority_1_u_-1");
  EXPECT_TRUE(chosen.sorted);
  EXPECT_EQ(chosen.returned, 5u);  // u 1 and 2 of levels 0 and 7, 1003 of level 1
  EXPECT_EQ(chosen.counts.keys, 5u);
  // Backwards, the inner bounds are dropped and the range alone is scanned: still right.
  chosen = Plan(R"({"queue": "q", "u": {"$in": [1, 2, 1003]}})", R"({"priority": -1, "u": 1})");
  EXPECT_TRUE(chosen.backward);
  EXPECT_EQ(chosen.returned, 5u);
}

// A batch claim's guard: the ids it read, and the queue's conditions again. The ids are
// what is read, not every free task of the queue, in updates, finds and deletes alike.
TEST_F(Indexes, IdsInAGuardBeatTheQueueIndex) {
  Ok(R"({"createIndexes": "c", "indexes": [{"key": {"queue": 1, "free_at": 1},
                                            "name": "queue_1_free_at_1"}]})");
  std::string docs;
  // free_at equals the id, which makes the limit easy to follow: the guard's 998 lets in ids 0 to
  // 998, so a plan by the queue index would read 999 documents.
  for (int i = 0; i < 1000; ++i) {
    docs += std::string(i ? "," : "") + R"({"_id": )" + std::to_string(i) +
            R"(, "queue": "q", "free_at": {"$date": {"$numberLong": ")" + std::to_string(i) +
            R"("}}})";
  }
  Ok(R"({"insert": "c", "documents": [)" + docs + "]}");
  // Of the four ids, 5000 does not exist and 999 exists but has a date past 998. Three documents
  // are therefore read and two, 3 and 500, match.
  const std::string guard =
      R"({"_id": {"$in": [500, 3, 999, 5000]}, "queue": "q",
          "free_at": {"$not": {"$gt": {"$date": {"$numberLong": "998"}}}}})";
  // The delete has to come last, since it removes two of the three documents that the update and
  // the find are expected to read. A limit of 0 deletes every match, not just one.
  const std::string commands[] = {
      R"({"update": "c", "updates": [{"q": )" + guard +
          R"(, "u": {"$set": {"claim": "n"}}, "multi": true}]})",
      R"({"find": "c", "filter": )" + guard + R"(, "sort": {"free_at": 1}})",
      R"({"delete": "c", "deletes": [{"q": )" + guard + R"(, "limit": 0}]})"};
  for (const std::string& command : commands) {
    memdb::Engine::Stats before = engine_.GetStats();
    Ok(command);
    // Three of the four ids exist, so three documents are read.
    EXPECT_EQ(engine_.GetStats().scanned_objects - before.scanned_objects, 3u) << command;
  }
  // 999 is past free_at's bound: the update marked two, the delete took those two.
  EXPECT_EQ(FindAll(R"({"claim": "n"})"), std::vector<std::string>{});
  // Document 999 is still there and has no claim field, so it was read by the update and the
  // delete but changed by neither.
  EXPECT_EQ(FindAll(R"({"_id": {"$in": [3, 500, 999]}})"),
            std::vector<std::string>{Canon(
                R"({"_id": 999, "queue": "q", "free_at": {"$date": {"$numberLong": "999"}}})")});
  EXPECT_EQ(Plan(guard).index, "_id_");
}

TEST_F(Indexes, IdLookupsUseTheIdIndexInEveryCommand) {
  std::string docs;
  for (int i = 0; i < 500; ++i)
    docs += std::string(i ? "," : "") + R"({"_id": )" + std::to_string(i) + "}";
  Ok(R"({"insert": "c", "documents": [)" + docs + "]}");
  // A filter that is nothing but an equality on _id gets a plan kind of its own, kIdHack, in place
  // of an ordinary index scan.
  ChosenPlan chosen = Plan(R"({"_id": 7})");
  EXPECT_EQ(chosen.kind, memdb::Plan::kIdHack);
  EXPECT_EQ(chosen.counts.docs, 1u);
  // Every command plans its filter so: each reads the one document.
  const std::string commands[] = {
      R"({"find": "c", "filter": {"_id": 7}})", R"({"count": "c", "query": {"_id": 7}})",
      R"({"update": "c", "updates": [{"q": {"_id": 7}, "u": {"$set": {"x": 1}}}]})",
      R"({"delete": "c", "deletes": [{"q": {"_id": 7}, "limit": 1}]})"};
  for (const std::string& command : commands) {
    memdb::Engine::Stats before = engine_.GetStats();
    Ok(command);
    EXPECT_EQ(engine_.GetStats().scanned_objects - before.scanned_objects, 1u) << command;
  }
  EXPECT_EQ(FindAll(R"({"_id": 7})").size(), 0u);
  // With more conditions, the "_id" index still gives the one candidate.
  chosen = Plan(R"({"_id": 8, "x": null})");
  EXPECT_EQ(chosen.index, "_id_");
  EXPECT_EQ(chosen.counts.docs, 1u);
}

TEST_F(Indexes, AnOrWhoseBranchesEachFixTheIdReadsOnlyThoseDocuments) {
  std::string docs;
  for (int i = 0; i < 500; ++i) {
    // attempts is the id modulo 3, so 4 and 7 have 1 and 8 has 2. The expectations below follow
    // from this.
    docs += std::string(i ? "," : "") + R"({"_id": )" + std::to_string(i) + R"(, "attempts": )" +
            std::to_string(i % 3) + "}";
  }
  Ok(R"({"insert": "c", "documents": [)" + docs + "]}");
  // A batch of fenced finishes: two current, one of another attempt, one gone.
  const std::string fenced =
      R"({"$or": [{"_id": 4, "attempts": 1}, {"_id": 7, "attempts": 1}, {"_id": 8, "attempts": 0},)"
      R"( {"$and": [{"_id": {"$eq": 900}}], "attempts": 0}]})";
  // The ids of all four branches are gathered, also the one written as $eq inside a nested $and.
  // 900 is beyond the 500 documents, so three are read; 8 has attempts 2 and not 0, so two match.
  ChosenPlan chosen = Plan(fenced);
  EXPECT_EQ(chosen.index, "_id_");
  EXPECT_EQ(chosen.counts.docs, 3u);
  EXPECT_EQ(FindAll(fenced), (std::vector<std::string>{Canon(R"({"_id": 4, "attempts": 1})"),
                                                       Canon(R"({"_id": 7, "attempts": 1})")}));
  memdb::Engine::Stats before = engine_.GetStats();
  leaseq::BsonPtr reply =
      Ok(R"({"delete": "c", "deletes": [{"q": )" + fenced + R"(, "limit": 0}]})");
  EXPECT_EQ(Int(*reply, "n"), 2);
  EXPECT_EQ(engine_.GetStats().scanned_objects - before.scanned_objects, 3u);
  // A branch that leaves the field open sends the query back to a scan of everything.
  chosen = Plan(R"({"$or": [{"_id": 6}, {"attempts": 2}]})");
  EXPECT_EQ(chosen.kind, memdb::Plan::kCollScan);
  // Document 6 has attempts 0, so the branches do not overlap: one by id, and 166 with remainder
  // 2, from 2 to 497. The delete above took 4 and 7, whose attempts were 1, and does not change
  // the count.
  EXPECT_EQ(chosen.returned, 1u + 166u);
}

// An unsorted find over an index fixes the documents it will visit when it starts,
// and fetches their current versions batch by batch.
TEST_F(Indexes, IndexCursorsFetchCurrentVersionsAndSkipGoneOnes) {
  Ok(R"({"createIndexes": "c", "indexes": [{"key": {"k": 1}, "name": "k_1"}]})");
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "k": 1}, {"_id": 2, "k": 2}, {"_id": 3, "k": 3},
                                       {"_id": 4, "k": 4}, {"_id": 5, "k": 5}]})");
  // Two of the five matches are returned and the cursor stays open with three to go, so the writes
  // below fall between its batches.
  leaseq::BsonPtr first = Ok(R"({"find": "c", "filter": {"k": {"$gte": 1}}, "batchSize": 2})");
  EXPECT_EQ(
      Docs(*first, "cursor.firstBatch"),
      (std::vector<std::string>{Canon(R"({"_id": 1, "k": 1})"), Canon(R"({"_id": 2, "k": 2})")}));
  // Each write tests a different case: 3 changes but still matches, 1 moves to k 9, ahead of where
  // the cursor stands, and 4 drops below the range. A cursor that walked the live index would meet
  // document 1 a second time.
  Ok(R"({"update": "c", "updates": [{"q": {"_id": 3}, "u": {"$set": {"x": "new"}}},
                                     {"q": {"_id": 1}, "u": {"$set": {"k": 9}}},
                                     {"q": {"_id": 4}, "u": {"$set": {"k": -1}}}]})");
  Ok(R"({"delete": "c", "deletes": [{"q": {"_id": 5}, "limit": 1}]})");
  leaseq::BsonPtr more = Ok(R"({"getMore": )" + std::to_string(Int64(*first, "cursor.id")) +
                            R"(, "collection": "c"})");
  // 3 as it is now; 4 no longer matches; 5 is gone; 1, moved ahead, is not seen twice.
  EXPECT_EQ(Docs(*more, "cursor.nextBatch"),
            std::vector<std::string>{Canon(R"({"_id": 3, "k": 3, "x": "new"})")});
  // A cursor id of 0 tells the client that the cursor is exhausted, even though just one of the
  // three remaining documents was returned.
  EXPECT_EQ(Int64(*more, "cursor.id"), 0);
}

}  // namespace
}  // namespace memdb_engine_test
