// findAndModify, update pipelines and $expr, through the engine.
#include <chrono>
#include <string>
#include <thread>

#include "chosen_plan.h"
#include "support.h"

namespace memdb_engine_test {
namespace {

// Runs findAndModify, update pipelines and $expr filters through the engine and compares replies
// and stored documents as JSON text. Commands are written as JSON literals and sent through the
// helpers of the EngineTest base, and expected literals go through Canon so that both sides have
// the same form. One fixture seeds three documents, and its table of replies works on them in
// sequence, so those cases depend on their order. The other fixture gives a pipeline a collection
// holding a single document and reduces the outcome to one string, a document or an error. The
// last tests check that an expression met again takes a new $$NOW, while a single command keeps to
// one instant.
class FindAndModify : public EngineTest {
 protected:
  // Within "q": "a" the rank order (2, then 1) is the reverse of the insertion order (1, then 2),
  // so a case can tell whether a sort was applied. The stats checked later count these three
  // inserts too.
  void SetUp() override {
    Ok(R"({"insert": "c", "documents": [
        {"_id": 1, "q": "a", "rank": 3, "n": 0},
        {"_id": 2, "q": "a", "rank": 1, "n": 0},
        {"_id": 3, "q": "b", "rank": 2, "n": 0}]})");
  }
};

// The cases run in order on one collection and build on each other. Document 2 ends with "n": 1
// because the first case incremented it, although that reply still showed 0. The second removal of
// _id 3 finds nothing because the one before it took the document. Adding or moving a case can
// change the replies and the totals checked at the end.
TEST_F(FindAndModify, RepliesAsTheServerDoes) {
  struct Case {
    const char* args;
    const char* reply;
  };
  const Case cases[] = {
      // The document as it was, the first in sort order.
      {R"("query": {"q": "a"}, "sort": {"rank": 1}, "update": {"$inc": {"n": 1}})",
       R"({"lastErrorObject": {"n": 1, "updatedExisting": true},
           "value": {"_id": 2, "q": "a", "rank": 1, "n": 0}, "ok": 1.0})"},
      // As it is now, projected; without a sort the first in insertion order.
      {R"("query": {"q": "a"}, "update": {"$inc": {"n": 1}}, "new": true, "fields": {"n": 1})",
       R"({"lastErrorObject": {"n": 1, "updatedExisting": true},
           "value": {"_id": 1, "n": 1}, "ok": 1.0})"},
      {R"("query": {"q": "z"}, "update": {"$inc": {"n": 1}})",
       R"({"lastErrorObject": {"n": 0, "updatedExisting": false}, "value": null, "ok": 1.0})"},
      {R"("query": {"_id": 3}, "remove": true, "fields": {"_id": 0, "q": 1})",
       R"({"lastErrorObject": {"n": 1}, "value": {"q": "b"}, "ok": 1.0})"},
      {R"("query": {"_id": 3}, "remove": true)",
       R"({"lastErrorObject": {"n": 0}, "value": null, "ok": 1.0})"},
      {R"("query": {"q": "new", "rank": 9}, "update": {"$set": {"n": 5}}, "upsert": true)",
       R"({"lastErrorObject": {"n": 1, "updatedExisting": false, "upserted": 0}, "value": null,
           "ok": 1.0})"},
      {R"("query": {"_id": 7}, "update": {"x": 1}, "upsert": true, "new": true)",
       R"({"lastErrorObject": {"n": 1, "updatedExisting": false, "upserted": 7},
           "value": {"_id": 7, "x": 1}, "ok": 1.0})"},
      // A replacement keeps "_id"; a pipeline sees the document as $$ROOT.
      {R"("query": {"_id": 1}, "update": {"q": "r"}, "new": true)",
       R"({"lastErrorObject": {"n": 1, "updatedExisting": true}, "value": {"_id": 1, "q": "r"},
           "ok": 1.0})"},
      {R"("query": {"_id": 2}, "update": [{"$set": {"m": {"$add": ["$rank", 10]}}}],
          "new": true, "writeConcern": {"w": 1}, "maxTimeMS": 100,
          "bypassDocumentValidation": false)",
       R"({"lastErrorObject": {"n": 1, "updatedExisting": true},
           "value": {"_id": 2, "q": "a", "rank": 1, "n": 1, "m": 11}, "ok": 1.0})"},
  };
  for (const Case& c : cases) {
    // The args are bare members without braces, so the prefix ends with a comma and the closing
    // brace is added here.
    std::string cmd = std::string(R"({"findAndModify": "c", )") + c.args + "}";
    leaseq::BsonPtr reply = Run(cmd);
    std::string got = RelaxedJson(*reply);
    // "upserted": 0 in an expected reply is a marker and not a value to compare. It picks the
    // branch that checks for an ObjectId in that place; the rest of that reply is not compared.
    if (std::string(c.reply).find(R"("upserted": 0)") != std::string::npos) {
      // The generated ObjectId is not known in advance.
      EXPECT_NE(got.find(R"("upserted" : { "$oid" : ")"), std::string::npos) << got;
      // The skipped comparison is made up for after the loop, where the upserted document is
      // looked up by "q" with its generated _id projected away.
      continue;
    }
    EXPECT_EQ(got, Canon(c.reply)) << cmd;
  }
  EXPECT_EQ(FindAll(R"({"q": "new"})", R"(, "projection": {"_id": 0})"),
            std::vector<std::string>{Canon(R"({"q": "new", "rank": 9, "n": 5})")});
  // The totals cover the seeding as well as the cases. Four updates matched a document (the two
  // $inc, the replacement and the pipeline), one removal found its target, and three seeded
  // documents plus two upserts make five inserts. An upsert that inserts counts as inserted and
  // not as updated.
  memdb::Engine::Stats stats = engine_.GetStats();
  EXPECT_EQ(stats.updated, 4u);
  EXPECT_EQ(stats.deleted, 1u);
  EXPECT_EQ(stats.inserted, 5u);
}

// Covers three kinds of refusal: arguments that contradict each other, fields that are unknown or
// of the wrong type, and updates that fail while being parsed or applied. A known stage that an
// update may not use ($match, 72) is told apart from an unknown name (40324). Changing _id gives
// 66 in both update styles, but with different messages. The $add cases fail on the data, since
// "q" holds a string in document 1.
TEST_F(FindAndModify, RefusesBadCombinationsWithTheServersErrors) {
  struct Case {
    const char* args;
    int code;
    // Null means that just the code is compared, not the message.
    const char* msg;
  };
  const Case cases[] = {
      {R"("query": {})", 9, "Either an update or remove=true must be specified"},
      {R"("remove": true, "update": {"$set": {"a": 1}})", 9,
       "Cannot specify both an update and remove=true"},
      {R"("remove": true, "new": true)", 9,
       "Cannot specify both new=true and remove=true; 'remove' always returns the deleted "
       "document"},
      {R"("remove": true, "upsert": true)", 9, "Cannot specify both upsert=true and remove=true "},
      {R"("update": 5)", 9, "Update argument must be either an object or an array"},
      {R"("query": 1, "remove": true)", 14,
       "BSON field 'findAndModify.query' is the wrong type 'int', expected type 'object'"},
      {R"("remove": true, "colour": 1)", 40415,
       "BSON field 'findAndModify.colour' is an unknown field."},
      {R"("update": {"$set": {"a": 1}}, "arrayFilters": [])", 2, nullptr},
      {R"("update": {"$set": {"a": 1}}, "hint": {"_id": 1})", 2, nullptr},
      {R"("query": {"_id": 1}, "update": {"$set": {"_id": 5}})", 66,
       "Performing an update on the path '_id' would modify the immutable field '_id'"},
      {R"("query": {"_id": 1}, "update": [{"$set": {"_id": 5}}])", 66,
       "After applying the update, the (immutable) field '_id' was found to have been altered "
       "to _id: 5"},
      {R"("query": {"_id": 1}, "update": [{"$match": {}}])", 72,
       "$match is not allowed to be used within an update"},
      {R"("query": {"_id": 1}, "update": [{"$frobnicate": {}}])", 40324,
       "Unrecognized pipeline stage name: '$frobnicate'"},
      {R"("query": {"_id": 1}, "update": [{"$set": {"a": {"$bogus": 1}}}])", 168,
       "Unrecognized expression '$bogus'"},
      {R"("query": {"_id": 1}, "update": [{"$set": {"a": {"$add": ["$q", 1]}}}])", 16554,
       "$add only supports numeric or date types, not string"},
      {R"("query": {"$expr": {"$add": ["$q", 1]}}, "remove": true)", 16554,
       "$add only supports numeric or date types, not string"},
  };
  for (const Case& c : cases) {
    std::string cmd = std::string(R"({"findAndModify": "c", )") + c.args + "}";
    leaseq::BsonPtr reply = Run(cmd);
    EXPECT_EQ(OkOf(*reply), 0.0) << cmd;
    EXPECT_EQ(Int(*reply, "code"), c.code) << cmd << " -> " << RelaxedJson(*reply);
    // The null test must come first, since a null message cannot be compared with a string.
    if (c.msg) {
      EXPECT_EQ(Str(*reply, "errmsg"), c.msg) << cmd;
    }
  }
  // Nothing changed on the way.
  EXPECT_EQ(FindAll(R"({"_id": 1})"),
            std::vector<std::string>{Canon(R"({"_id": 1, "q": "a", "rank": 3, "n": 0})")});
}

// The all-lowercase command name has to reach the same command. The second half covers an upsert
// whose _id comes from the pipeline: the query matches nothing, so a new document is built, and
// $set then gives it the _id of document 1. The reply must be a duplicate key error that names the
// value 1.
TEST_F(FindAndModify, LowercaseAliasAndDuplicateUpsert) {
  leaseq::BsonPtr reply =
      Run(R"({"findandmodify": "c", "query": {"_id": 3}, "update": {"$set": {"n": 1}}})");
  EXPECT_EQ(Int(*reply, "lastErrorObject.n"), 1) << RelaxedJson(*reply);
  // A pipeline that gives a new document the "_id" of an existing one.
  reply = Run(R"({"findAndModify": "c", "query": {"q": "none"}, "upsert": true,
                  "update": [{"$set": {"_id": 1}}]})");
  EXPECT_EQ(Int(*reply, "code"), 11000) << RelaxedJson(*reply);
  EXPECT_EQ(Int(*reply, "keyValue._id"), 1) << RelaxedJson(*reply);
}

// What a findAndModify selects from: a scan sorted after it, or the "_id" index alone.
TEST_F(FindAndModify, SelectsThroughThePlannersChoice) {
  // No index serves "q", so the plan is a collection scan that reads all three documents and
  // returns one. The plan does not deliver the rank order itself, hence sorted is false.
  ChosenPlan chosen = PlanFor(engine_, "c", R"({"q": "a"})", R"({"rank": 1})", 0, 1);
  EXPECT_EQ(chosen.kind, memdb::Plan::kCollScan);
  EXPECT_FALSE(chosen.sorted);
  EXPECT_EQ(chosen.returned, 1u);
  EXPECT_EQ(chosen.counts.docs, 3u);
  // The counters run on from the seeding and the plan check, so the test compares differences
  // around the command and not absolute values.
  memdb::Engine::Stats before = engine_.GetStats();
  // Takes document 2, which has the lowest rank of the two matches. Document 3 is left for the _id
  // lookup below.
  Ok(R"({"findAndModify": "c", "query": {"q": "a"}, "sort": {"rank": 1}, "remove": true})");
  memdb::Engine::Stats after = engine_.GetStats();
  EXPECT_EQ(after.scanned_objects - before.scanned_objects, 3u);
  EXPECT_EQ(after.collection_scans - before.collection_scans, 1u);
  EXPECT_EQ(after.deleted - before.deleted, 1u);

  chosen = PlanFor(engine_, "c", R"({"_id": 3})", "{}", 0, 1);
  EXPECT_EQ(chosen.kind, memdb::Plan::kIdHack);
  EXPECT_EQ(chosen.returned, 1u);
  before = engine_.GetStats();
  // "n" is already 0 in document 3, yet lastErrorObject.n is 1, because it counts the document
  // found and not a change in its content.
  leaseq::BsonPtr reply =
      Ok(R"({"findAndModify": "c", "query": {"_id": 3}, "update": {"$set": {"n": 0}}})");
  EXPECT_EQ(Int(*reply, "lastErrorObject.n"), 1) << RelaxedJson(*reply);
  after = engine_.GetStats();
  // A lookup by _id reads the one document and starts no collection scan, against three documents
  // and one scan above.
  EXPECT_EQ(after.scanned_objects - before.scanned_objects, 1u);
  EXPECT_EQ(after.collection_scans - before.collection_scans, 0u);
}

// Stages of an update pipeline, applied through the update command.
class Pipeline : public EngineTest {
 protected:
  // The document {_id: 1, ...`doc`} after the update `stages`, or the error's code.
  std::string After(const std::string& doc, const std::string& stages) {
    // Empties the collection first, so that one test can call this many times and reuse the same
    // _id without a duplicate key.
    Ok(R"({"delete": "c", "deletes": [{"q": {}, "limit": 0}]})");
    Ok(R"({"insert": "c", "documents": [)" + doc + "]}");
    // The stages are pasted in as raw JSON and must form a complete value, usually an array.
    leaseq::BsonPtr reply = Run(R"({"update": "c", "updates": [{"q": {}, "u": )" + stages + "}]}");
    // A statement that fails is reported in writeErrors, so this is looked at before "ok". The
    // value -999 is taken to mean that the reply has no such field.
    if (Int(*reply, "writeErrors.0.code") != -999) {
      return "error " + std::to_string(Int(*reply, "writeErrors.0.code")) + ": " +
             Str(*reply, "writeErrors.0.errmsg");
    }
    if (OkOf(*reply) != 1.0) return "error " + RelaxedJson(*reply);
    std::vector<std::string> docs = FindAll();
    // Anything but one document becomes a readable count, so a wrong number shows up as a failed
    // comparison and not as an index past the end.
    return docs.size() == 1 ? docs[0] : "<" + std::to_string(docs.size()) + " documents>";
  }
};

// Documents are compared as text, so field order is part of the expectation. An update puts back
// an _id that the pipeline dropped: $unset of "_id" changes nothing, and a $replaceRoot to {x: 2}
// still yields _id 1. Error messages are compared whole, with the code in front as After writes
// it.
TEST_F(Pipeline, StagesGiveTheServersDocuments) {
  struct Case {
    const char* doc;
    const char* stages;
    const char* want;  // a document, or "error N: message"
  };
  const Case cases[] = {
      // $set keeps fields in place and appends new ones in the order given.
      {R"({"_id": 1, "a": 1, "b": 2})", R"([{"$set": {"c": 3, "a": 10, "d.e": 1}}])",
       R"({"_id": 1, "a": 10, "b": 2, "c": 3, "d": {"e": 1}})"},
      // Each expression sees the document as the stage got it.
      {R"({"_id": 1, "a": 1})", R"([{"$set": {"a": 5, "b": "$a"}}, {"$addFields": {"c": "$a"}}])",
       R"({"_id": 1, "a": 5, "b": 1, "c": 5})"},
      // A nested object adds to an embedded document, and to every document of an array.
      {R"({"_id": 1, "e": {"x": 1}, "l": [{"x": 1}, 2, [{"x": 3}]]})",
       R"([{"$set": {"e": {"y": 2}, "l": {"y": 2}}}])",
       R"({"_id": 1, "e": {"x": 1, "y": 2}, "l": [{"x": 1, "y": 2}, {"y": 2}, [{"x": 3, "y": 2}]]})"},
      {R"({"_id": 1, "a": 1, "b": 2})", R"([{"$set": {"a": "$$REMOVE"}}])",
       R"({"_id": 1, "b": 2})"},
      {R"({"_id": 1, "a": 1, "b": {"c": 1, "d": 2}})", R"([{"$unset": ["a", "b.c"]}])",
       R"({"_id": 1, "b": {"d": 2}})"},
      {R"({"_id": 1, "a": 1})", R"([{"$unset": "_id"}])", R"({"_id": 1, "a": 1})"},
      {R"({"_id": 1, "a": 1, "b": {"c": 1, "d": 2}, "z": 0})",
       R"([{"$project": {"b.d": 1, "a": 1, "s": {"$add": ["$a", 1]}}}])",
       R"({"_id": 1, "a": 1, "b": {"d": 2}, "s": 2})"},
      {R"({"_id": 1, "a": 1, "b": 2})", R"([{"$project": {"a": 0}}])", R"({"_id": 1, "b": 2})"},
      {R"({"_id": 1, "a": {"_id": 1, "b": 2}})", R"([{"$replaceWith": "$a"}])",
       R"({"_id": 1, "b": 2})"},
      {R"({"_id": 1, "a": {"b": 2}})", R"([{"$replaceRoot": {"newRoot": {"x": "$a.b"}}}])",
       R"({"_id": 1, "x": 2})"},
      {R"({"_id": 1, "a": 1})", "[]", R"({"_id": 1, "a": 1})"},
      {R"({"_id": 1})", R"([{"$set": {}}])",
       "error 40177: Invalid $set :: caused by :: specification must have at least one field"},
      {R"({"_id": 1})", R"([{"$set": {"a.b": 1, "a": 2}}])",
       "error 40176: Invalid $set :: caused by :: specification contains two conflicting paths. "
       "Cannot specify both 'a' and 'a.b': { a.b: 1, a: 2 }"},
      {R"({"_id": 1})", R"([{"$set": {"a": {}}}])",
       "error 40180: Invalid $set :: caused by :: an empty object is not a valid value. Found "
       "empty object at path a"},
      {R"({"_id": 1})", R"([{"$set": {"$a": 1}}])",
       "error 16410: Invalid $set :: caused by :: FieldPath field names may not start with '$'. "
       "Consider using $getField or $setField."},
      {R"({"_id": 1})", R"([{"$set": 1}])",
       "error 40272: $set specification stage must be an object, got int"},
      {R"({"_id": 1})", R"([{"$unset": 1}])",
       "error 31002: $unset specification must be a string or an array"},
      {R"({"_id": 1})", R"([{"$project": {"a": 1, "b": 0}}])",
       "error 31254: Invalid $project :: caused by :: Cannot do exclusion on field b in inclusion "
       "projection"},
      {R"({"_id": 1, "a": 1})", R"([{"$replaceWith": "$a"}])",
       "error 40228: 'replacement document' must evaluate to an object, but resulting value was: "
       "1. Type of resulting value: 'int'. Input document: { _id: 1, a: 1 }"},
      {R"({"_id": 1})", R"([{"$set": {"a": 1}, "$unset": "b"}])",
       "error 40323: A pipeline stage specification object must contain exactly one field."},
      {R"({"_id": 1})", R"([5])",
       "error 14: Each element of the 'pipeline' array must be an object"},
  };
  for (const Case& c : cases) {
    // rfind with position 0 tests for a prefix. Error texts are not JSON and must not go through
    // Canon.
    std::string want = std::string(c.want).rfind("error", 0) == 0 ? c.want : Canon(c.want);
    EXPECT_EQ(After(c.doc, c.stages), want) << c.stages << " on " << c.doc;
  }
}

// Parsed pipelines are kept by their bytes: one met again still works on its own document
// and its own instant, and a pipeline that differs in one byte is not taken for it.
TEST_F(Pipeline, APipelineMetAgainAppliesAfresh) {
  // "b" depends on the document and "t" on the clock, so a result carried over from the first run
  // would show in one or the other.
  const std::string stages = R"([{"$set": {"b": {"$add": ["$a", 1]}, "t": "$$NOW"}}])";
  const std::string first = After(R"({"_id": 1, "a": 1})", stages);
  // The text is cut before "t", whose value cannot be known in advance. What remains lacks its
  // closing brace, which is why the literal has none and is written in the output's own spacing.
  EXPECT_EQ(first.substr(0, first.find(R"(, "t")")), R"({ "_id" : 1, "a" : 1, "b" : 2)");
  // Dates hold whole milliseconds. Without a pause both updates could fall in the same one and
  // give equal values of "t" although each read the clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string again = After(R"({"_id": 1, "a": 41})", stages);
  EXPECT_EQ(again.substr(0, again.find(R"(, "t")")), R"({ "_id" : 1, "a" : 41, "b" : 42)");
  EXPECT_NE(again.substr(again.find(R"("t")")), first.substr(first.find(R"("t")")))
      << "the second update took the first one's $$NOW";
  // Here the constant is 2, so "b" must be 1 + 2 = 3. Reusing the first pipeline would give 2.
  EXPECT_EQ(After(R"({"_id": 1, "a": 1})", R"([{"$set": {"b": {"$add": ["$a", 2]}, "t": 0}}])"),
            Canon(R"({"_id": 1, "a": 1, "b": 3, "t": 0})"));
}

// With $max of "$a" and 2, document 1 goes from 1 to 2 while document 2 already has 2. Both match,
// so n is 2, but just one changes, so nModified is 1.
TEST_F(Pipeline, UpdateCommandCountsPipelineChanges) {
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "a": 1}, {"_id": 2, "a": 2}]})");
  leaseq::BsonPtr reply = Ok(R"({"update": "c", "updates": [
      {"q": {}, "u": [{"$set": {"a": {"$max": ["$a", 2]}}}], "multi": true}]})");
  EXPECT_EQ(RelaxedJson(*reply), Canon(R"({"n": 2, "nModified": 1, "ok": 1.0})"));
  // Nothing has _id 3, so the pipeline starts from a document made of the query's equality. It has
  // no "b", so $ifNull falls back to 7.
  reply = Ok(R"({"update": "c", "updates": [
      {"q": {"_id": 3}, "u": [{"$set": {"b": {"$ifNull": ["$b", 7]}}}], "upsert": true}]})");
  EXPECT_EQ(Int(*reply, "upserted.0._id"), 3) << RelaxedJson(*reply);
  EXPECT_EQ(FindAll(R"({"_id": 3})"), std::vector<std::string>{Canon(R"({"_id": 3, "b": 7})")});
}

// The steps share one collection, and later ones rely on what earlier ones leave. Document 3 has
// no "a": it fails $gt, since a missing value sorts below numbers, but passes $not.
TEST_F(EngineTest, ExprAndNotFilterEveryCommand) {
  Ok(R"({"insert": "c", "documents": [
      {"_id": 1, "a": 1, "b": 2}, {"_id": 2, "a": 5, "b": 2}, {"_id": 3, "b": 2}]})");
  const std::string gt = R"({"$expr": {"$gt": ["$a", "$b"]}})";
  EXPECT_EQ(FindAll(gt), std::vector<std::string>{Canon(R"({"_id": 2, "a": 5, "b": 2})")});
  EXPECT_EQ(Int(*Ok(R"({"count": "c", "query": )" + gt + "}"), "n"), 1);
  // Inside $or and $nor, and $not on a field (missing fields pass $not).
  EXPECT_EQ(FindAll(R"({"$or": [{"_id": 1}, )" + gt + "]}").size(), 2u);
  // $nor turns the match around: document 2 is the one with a > b, so 1 and 3 remain.
  EXPECT_EQ(FindAll(R"({"$nor": [)" + gt + "]}").size(), 2u);
  EXPECT_EQ(FindAll(R"({"a": {"$not": {"$gt": 2}}})").size(), 2u);
  // $not negates the two conditions together. For a = 1 both hold, so document 1 is rejected; a =
  // 5 fails $lt and passes, as does the missing field.
  EXPECT_EQ(FindAll(R"({"a": {"$not": {"$gte": 1, "$lt": 5}}})").size(), 2u);
  leaseq::BsonPtr reply = Run(R"({"find": "c", "filter": {"a": {"$not": 1}}})");
  EXPECT_EQ(Str(*reply, "errmsg"), "$not needs a regex or a document");
  // $not is an operator on a field; at the top level of a filter it is refused.
  reply = Run(R"({"find": "c", "filter": {"$not": {"a": 1}}})");
  EXPECT_EQ(Int(*reply, "code"), 2);

  reply = Ok(R"({"update": "c", "updates": [{"q": )" + gt +
             R"(, "u": {"$set": {"hit": true}}, "multi": true}]})");
  EXPECT_EQ(Int(*reply, "nModified"), 1);
  // Removes document 1. Documents 2 and 3 must stay for the failing expression below.
  reply = Ok(R"({"delete": "c", "deletes": [{"q": {"$expr": {"$eq": ["$a", 1]}}, "limit": 0}]})");
  EXPECT_EQ(Int(*reply, "n"), 1);

  // An expression that fails on a document fails the command, as on the server.
  const std::string bad = R"({"$expr": {"$divide": [1, {"$ifNull": ["$a", 0]}]}})";
  reply = Run(R"({"find": "c", "filter": )" + bad + "}");
  EXPECT_EQ(Int(*reply, "code"), 16608) << RelaxedJson(*reply);
  reply = Run(R"({"count": "c", "query": )" + bad + "}");
  EXPECT_EQ(Int(*reply, "code"), 16608) << RelaxedJson(*reply);
  // The delete reports the failure under its statement in writeErrors, where find and count fail
  // as whole commands.
  reply = Run(R"({"delete": "c", "deletes": [{"q": )" + bad + R"(, "limit": 0}]})");
  EXPECT_EQ(Int(*reply, "writeErrors.0.code"), 16608) << RelaxedJson(*reply);
  // An unknown operator gives 168, the same code as in an update pipeline.
  reply = Run(R"({"find": "c", "filter": {"$expr": {"$nope": 1}}})");
  EXPECT_EQ(Int(*reply, "code"), 168) << RelaxedJson(*reply);
}

// A parsed $expr is kept by its bytes: met again, it sees its own command's $$NOW and
// documents, and a filter that differs in a constant is not taken for it.
TEST_F(EngineTest, AnExprMetAgainEvaluatesAfresh) {
  // The stored date lies 50 ms ahead of the clock. The first find has to run within that time, and
  // the 80 ms sleep then carries the clock past it.
  const int64_t soon = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       50;
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "t": {"$date": {"$numberLong": ")" +
     std::to_string(soon) + R"("}}, "n": 5}]})");
  const std::string before_now = R"({"$expr": {"$lt": ["$t", "$$NOW"]}})";
  EXPECT_TRUE(FindAll(before_now).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(FindAll(before_now).size(), 1u) << "the second find took the first one's $$NOW";
  // With n = 5, "greater than 4" matches and "greater than 5" does not, so mixing up the two
  // filters would change one of the results.
  EXPECT_EQ(FindAll(R"({"$expr": {"$gt": ["$n", 4]}})").size(), 1u);
  EXPECT_TRUE(FindAll(R"({"$expr": {"$gt": ["$n", 5]}})").empty());
  // Repeats the filter with constant 4 after an insert: the kept expression must also see the new
  // document, which makes two.
  Ok(R"({"insert": "c", "documents": [{"_id": 2, "n": 9}]})");
  EXPECT_EQ(FindAll(R"({"$expr": {"$gt": ["$n", 4]}})").size(), 2u);
}

// Uses 2000 documents so that an update reading the clock anew for each one would be likely to
// cross a millisecond. The filter uses $$NOW as well, and comparing it with itself lets all
// documents through.
TEST_F(EngineTest, NowIsOneInstantForTheWholeCommand) {
  std::string docs;
  for (int i = 0; i < 2000; ++i)
    docs += (i ? ", " : "") + std::string(R"({"i": )") + std::to_string(i) + "}";
  Ok(R"({"insert": "c", "documents": [)" + docs + "]}");
  Ok(R"({"update": "c", "updates": [
      {"q": {"$expr": {"$lte": ["$$NOW", "$$NOW"]}}, "u": [{"$set": {"t": "$$NOW"}}], "multi": true}]})");
  leaseq::BsonPtr reply = Ok(
      R"({"aggregate": "c", "pipeline": [{"$match": {}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}], "cursor": {}})");
  EXPECT_EQ(Int(*reply, "cursor.firstBatch.0.n"), 2000);
  // Every document got the same instant: sorted by it, the first and the last agree.
  std::vector<std::string> first =
      FindAll("{}", R"(, "sort": {"t": 1}, "limit": 1, "projection": {"_id": 0, "t": 1})");
  std::vector<std::string> last =
      FindAll("{}", R"(, "sort": {"t": -1}, "limit": 1, "projection": {"_id": 0, "t": 1})");
  // Two empty results would also compare equal, and first[0] is read below, so the test stops here
  // if nothing came back.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first, last);
  // Had the update set no "t", both ends would still agree. Finding "$date" shows that a date was
  // really stored.
  EXPECT_NE(first[0].find("$date"), std::string::npos) << first[0];
}

}  // namespace
}  // namespace memdb_engine_test
