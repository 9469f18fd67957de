// insert, update and delete: stored documents, write replies and write errors.
#include <string>

#include "memdb/engine/value.h"
#include "support.h"

namespace memdb_engine_test {
namespace {

// A missing `_id` is generated and put in front, and a given one is moved there. The first
// document gets an ObjectId nobody can predict, so only its start and end are compared. The second
// arrives as b, _id and comes back as _id, b.
TEST_F(EngineTest, InsertPutsIdFirstAndGeneratesMissingOnes) {
  leaseq::BsonPtr reply = Ok(R"({"insert": "c", "documents": [{"a": 1}, {"b": 2, "_id": 7}]})");
  EXPECT_EQ(RelaxedJson(*reply), Canon(R"({"n": 2, "ok": 1.0})"));
  std::vector<std::string> docs = FindAll();
  ASSERT_EQ(docs.size(), 2u);
  // Position 0 rather than mere presence is what shows that the generated `_id` leads the stored
  // document.
  EXPECT_EQ(docs[0].find(R"({ "_id" : { "$oid" : ")"), 0u) << docs[0];
  EXPECT_NE(docs[0].find(R"("a" : 1 })"), std::string::npos) << docs[0];
  EXPECT_EQ(docs[1], Canon(R"({"_id": 7, "b": 2})"));
}

// Repeated `_id` fields are dropped without an error. From {"b": 2, "_id": 3, "_id": 4} the 3
// survives because it comes first among the `_id` fields, and it still moves ahead of b.
TEST_F(EngineTest, InsertKeepsOnlyTheFirstIdWhereverItStands) {
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "a": 1, "_id": 2}, {"b": 2, "_id": 3, "_id": 4}]})");
  EXPECT_EQ(FindAll(), (std::vector<std::string>{Canon(R"({"_id": 1, "a": 1})"),
                                                 Canon(R"({"_id": 3, "b": 2})")}));
}

TEST_F(EngineTest, DuplicateIdIsAWriteErrorAndOrderedStopsThere) {
  Ok(R"({"insert": "c", "documents": [{"_id": 1}]})");
  // The second document's key is the double 1.0 and the stored one is the integer 1. They collide,
  // so uniqueness goes by numeric value and not by BSON type.
  leaseq::BsonPtr ordered =
      Run(R"({"insert": "c", "documents": [{"_id": 2}, {"_id": 1.0}, {"_id": 3}]})");
  // A write error does not fail the command: ok stays 1 and the failure is found under
  // writeErrors. Here n is 1 because `_id` 2 went in before the stop and `_id` 3 was not tried.
  EXPECT_EQ(OkOf(*ordered), 1.0);
  EXPECT_EQ(Int(*ordered, "n"), 1);
  EXPECT_EQ(Int(*ordered, "writeErrors.0.index"), 1);
  EXPECT_EQ(Int(*ordered, "writeErrors.0.code"), 11000);
  // The message prints the key as 1 although the refused document spelled it 1.0.
  EXPECT_EQ(Str(*ordered, "writeErrors.0.errmsg"),
            "E11000 duplicate key error collection: db.c index: _id_ dup key: { _id: 1 }");
  EXPECT_EQ(Int(*ordered, "writeErrors.0.keyValue._id"), 1);

  // With ordered false the command goes on past each failure. Documents 0 and 2 go in, 1 repeats
  // an older key, and 3 repeats the key that document 0 of this same command has just stored.
  leaseq::BsonPtr unordered = Run(
      R"({"insert": "c", "documents": [{"_id": 4}, {"_id": 1}, {"_id": 5}, {"_id": 4}], "ordered": false})");
  EXPECT_EQ(Int(*unordered, "n"), 2);
  // The index of an error is the position in the documents array of the command, not a running
  // number of the errors, hence 1 and 3.
  EXPECT_EQ(Int(*unordered, "writeErrors.0.index"), 1);
  EXPECT_EQ(Int(*unordered, "writeErrors.1.index"), 3);
  EXPECT_EQ(FindAll().size(), 4u);  // 1, 2, 4, 5
}

TEST_F(EngineTest, OversizedDocumentIsRefusedWithTheServersError) {
  // One byte over the limit: the document header, the key, the string's framing.
  leaseq::BsonPtr cmd = Bson(R"({"insert": "c"})");
  // Both are views that libbson sets up inside the buffer of the command while the array and the
  // document are open. They must be closed innermost first, and the parent must not be appended to
  // until its child is closed.
  bson_t docs, doc;
  bson_append_array_begin(cmd.get(), "documents", -1, &docs);
  bson_append_document_begin(&docs, "0", -1, &doc);
  BSON_APPEND_INT32(&doc, "_id", 1);
  // The bytes around the string's text: 4 for the document length, 9 for `_id` (type, name with
  // its NUL, int32), 8 for s (type, name with its NUL, length, closing NUL) and 1 for the
  // document's end. That makes 22, so the text is 16777195 bytes long and the document 16777217.
  const size_t fixed = 4 + (1 + 4 + 4) + (1 + 2 + 4 + 1) + 1;
  std::string big(16777216 + 1 - fixed, 'x');
  bson_append_utf8(&doc, "s", -1, big.data(), static_cast<int>(big.size()));
  bson_append_document_end(&docs, &doc);
  bson_append_array_end(cmd.get(), &docs);
  leaseq::BsonPtr reply = Run(*cmd);
  EXPECT_EQ(Int(*reply, "n"), 0);
  EXPECT_EQ(Int(*reply, "writeErrors.0.code"), 10334);
  EXPECT_EQ(Str(*reply, "writeErrors.0.errmsg"),
            "object to insert too large. size in bytes: 16777217, max size: 16777216");
  EXPECT_TRUE(FindAll().empty());

  // Exactly at the limit is stored.
  leaseq::BsonPtr at_limit = Bson(R"({"insert": "c"})");
  bson_append_array_begin(at_limit.get(), "documents", -1, &docs);
  bson_append_document_begin(&docs, "0", -1, &doc);
  BSON_APPEND_INT32(&doc, "_id", 1);
  // One character less brings the document to exactly 16777216 bytes, the largest size that is
  // accepted.
  big.pop_back();
  bson_append_utf8(&doc, "s", -1, big.data(), static_cast<int>(big.size()));
  bson_append_document_end(&docs, &doc);
  bson_append_array_end(at_limit.get(), &docs);
  EXPECT_EQ(Int(*Run(*at_limit), "n"), 1);
}

// {"insert": "c", "documents": [{"_id": 1, "x": {"a": {"a": ... 1}}}]} with `levels`
// embedded documents below the top of the inserted one.
leaseq::BsonPtr InsertNested(int levels) {
  leaseq::BsonPtr inner = leaseq::NewBson();
  BSON_APPEND_INT32(inner.get(), "a", 1);
  // Starts at 1 because the innermost {"a": 1}, hung under x, is already one level. With levels 3
  // the loop wraps it twice. Zero would still give one embedded document, so callers must pass at
  // least 1.
  for (int i = 1; i < levels; ++i) {
    leaseq::BsonPtr outer = leaseq::NewBson();
    BSON_APPEND_DOCUMENT(outer.get(), "a", inner.get());
    // The old inner document can be released here, since appending it to the outer one copied its
    // bytes.
    inner = std::move(outer);
  }
  // The `_id` is fixed, so only one of these inserts can succeed in a collection. The test below
  // can use the helper twice because its first command is refused.
  leaseq::BsonPtr doc = Bson(R"({"_id": 1})");
  BSON_APPEND_DOCUMENT(doc.get(), "x", inner.get());
  leaseq::BsonPtr cmd = Bson(R"({"insert": "c"})");
  bson_t docs;
  bson_append_array_begin(cmd.get(), "documents", -1, &docs);
  BSON_APPEND_DOCUMENT(&docs, "0", doc.get());
  bson_append_array_end(cmd.get(), &docs);
  return cmd;
}

// Nesting is counted in one pass for documents of the common types and by the iterator
// for the others (a regular expression here): both count alike, and stop past the limit.
TEST(NestingDepth, CountsAlikeWhateverTheTypes) {
  // The limit handed to NestingDepth below is 200, so 100 and 101 are ordinary depths here and
  // only 300 goes past it. Zero shows that the top document itself is not counted.
  for (int levels : {0, 1, 7, 100, 101, 300}) {
    for (bool regex : {false, true}) {
      leaseq::BsonPtr doc = leaseq::NewBson();
      // The regular expression sits in the innermost document, so for nested cases it is met only
      // after all the levels have been entered.
      if (regex) BSON_APPEND_REGEX(doc.get(), "r", "a", "");
      BSON_APPEND_UTF8(doc.get(), "s", "x");
      for (int i = 0; i < levels; ++i) {
        leaseq::BsonPtr outer = leaseq::NewBson();
        BSON_APPEND_INT32(outer.get(), "n", i);
        BSON_APPEND_ARRAY(outer.get(), "a", doc.get());
        doc = std::move(outer);
      }
      const int depth = memdb::NestingDepth(bson_get_data(doc.get()), doc->len, 200);
      if (levels <= 200) {
        EXPECT_EQ(depth, levels) << levels << (regex ? " with a regex" : "");
      } else {
        // Past the limit only "more than 200" is promised. Counting may stop early, so the result
        // need not be 300.
        EXPECT_GT(depth, 200) << levels << (regex ? " with a regex" : "");
      }
    }
  }
}

// "$"-prefixed names are stored anywhere but in "_id", where only a DBRef's may stand.
TEST_F(EngineTest, InvalidDocumentsAreRefused) {
  // A case without errmsg has only its code compared. The last two cases pin down what counts as a
  // DBRef: $ref without $id is refused, and so is a proper pair followed by another $ name.
  struct Case {
    const char* doc;
    int code;
    const char* errmsg = nullptr;
  } cases[] = {
      {R"({"_id": [1]})", 53},
      {R"({"_id": {"$a": 1}})", 52,
       "_id fields may not contain '$'-prefixed fields: $a is not valid for storage."},
      {R"({"_id": {"a": [{"b": 1}, {"$c": 1}]}})", 52,
       "_id fields may not contain '$'-prefixed fields: $c is not valid for storage."},
      {R"({"_id": {"$ref": "c", "n": 1}})", 52},
      {R"({"_id": {"$ref": "c", "$id": 1, "$x": 1}})", 52},
  };
  for (const Case& c : cases) {
    leaseq::BsonPtr reply = Run(R"({"insert": "c", "documents": [)" + std::string(c.doc) + "]}");
    EXPECT_EQ(Int(*reply, "writeErrors.0.code"), c.code) << c.doc << " -> " << RelaxedJson(*reply);
    if (c.errmsg) {
      EXPECT_EQ(Str(*reply, "writeErrors.0.errmsg"), c.errmsg);
    }
  }
  // The limit is 100 embedded levels: 101 is refused with code 15 and leaves nothing behind, while
  // 100 is stored further down.
  leaseq::BsonPtr too_deep = Run(*InsertNested(101));
  EXPECT_EQ(Int(*too_deep, "writeErrors.0.code"), 15) << RelaxedJson(*too_deep);
  EXPECT_TRUE(FindAll().empty());
  EXPECT_EQ(Int(*Run(*InsertNested(100)), "n"), 1);
  Ok(R"({"insert": "c", "documents": [{"d": {"$x": 1}}, {"$set": 1, "$a": {"$b": 2}},
                                      {"_id": {"$ref": "c", "$id": 1, "$db": "d"}}]})");
  // The document nested 100 deep plus the three just inserted.
  EXPECT_EQ(FindAll().size(), 4u);
}

// One update run against one stored document. The filter is fixed to {"_id": 1}, so `before` must
// carry that `_id` or the update would match nothing. A case that expects an error must leave
// `after` null and set `code`.
struct UpdateCase {
  const char* name;
  const char* before;
  const char* update;
  const char* after;  // nullptr: a write error with `code`
  int code = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UpdateCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.before << " " << c.update; }

class Updating : public EngineTest, public ::testing::WithParamInterface<UpdateCase> {};

// The whole collection is compared with a single document, so each case relies on "c" being empty
// when it starts.
TEST_P(Updating, GivesTheDocumentOrTheServersError) {
  const UpdateCase& c = GetParam();
  Ok(std::string(R"({"insert": "c", "documents": [)") + c.before + "]}");
  leaseq::BsonPtr reply =
      Run(std::string(R"({"update": "c", "updates": [{"q": {"_id": 1}, "u": )") + c.update + "}]}");
  EXPECT_EQ(OkOf(*reply), 1.0) << RelaxedJson(*reply);
  // n counts matched documents, so it is 1 even when the update changes nothing, and 0 when the
  // statement fails.
  EXPECT_EQ(Int(*reply, "n"), c.after ? 1 : 0) << RelaxedJson(*reply);
  if (c.after) {
    EXPECT_EQ(FindAll(), std::vector<std::string>{Canon(c.after)}) << RelaxedJson(*reply);
    // Derived from the two documents instead of being listed per case. For set_same_value both are
    // {"_id": 1, "a": 1}, so n is 1 but nModified must be 0.
    bool changed = Canon(c.after) != Canon(c.before);
    EXPECT_EQ(Int(*reply, "nModified"), changed ? 1 : 0) << RelaxedJson(*reply);
  } else {
    EXPECT_EQ(Int(*reply, "writeErrors.0.code"), c.code) << RelaxedJson(*reply);
    EXPECT_EQ(Int(*reply, "nModified"), 0);
    // A refused update must leave the document untouched, not half changed.
    EXPECT_EQ(FindAll(), std::vector<std::string>{Canon(c.before)});
  }
}

// New fields are not added in the order written: numeric names come first by value (9 before 10),
// then the others by name. Setting index 3 of a two-element array fills index 2 with null, and
// unsetting an element leaves null so that the others keep their positions. $inc widens the type
// as needed: 2147483647 plus 1 becomes a long, while overflowing a long is an error. Setting `_id`
// is allowed only to the value it already has.
INSTANTIATE_TEST_SUITE_P(
    Operators, Updating,
    ::testing::Values(
        UpdateCase{"set_existing", R"({"_id": 1, "a": 1, "b": 2})", R"({"$set": {"a": 5}})",
                   R"({"_id": 1, "a": 5, "b": 2})"},
        UpdateCase{"set_same_value", R"({"_id": 1, "a": 1})", R"({"$set": {"a": 1}})",
                   R"({"_id": 1, "a": 1})"},
        UpdateCase{"set_new_fields_in_order", R"({"_id": 1, "z": 0})",
                   R"({"$set": {"b": 1, "a": 2, "10": 3, "9": 4}})",
                   R"({"_id": 1, "z": 0, "9": 4, "10": 3, "a": 2, "b": 1})"},
        UpdateCase{"set_creates_path", R"({"_id": 1})", R"({"$set": {"a.b.c": 1}})",
                   R"({"_id": 1, "a": {"b": {"c": 1}}})"},
        UpdateCase{"set_and_unset_in_embedded", R"({"_id": 1, "a": {"x": 1}})",
                   R"({"$set": {"a.y": 2}, "$unset": {"a.x": ""}})",
                   R"({"_id": 1, "a": {"y": 2}})"},
        UpdateCase{"set_array_elements_pads_null", R"({"_id": 1, "a": [1, 2]})",
                   R"({"$set": {"a.1": 9, "a.3": 8}})", R"({"_id": 1, "a": [1, 9, null, 8]})"},
        UpdateCase{"unset_array_element", R"({"_id": 1, "a": [1, 2]})", R"({"$unset": {"a.0": 1}})",
                   R"({"_id": 1, "a": [null, 2]})"},
        UpdateCase{"unset_missing", R"({"_id": 1, "a": 1})", R"({"$unset": {"b": 1, "a.c": 1}})",
                   R"({"_id": 1, "a": 1})"},
        UpdateCase{"set_claim_fields", R"({"_id": 1, "taken_at": null, "attempts": 0})",
                   R"({"$set": {"taken_at": {"$date": "2024-01-01T00:00:00Z"}, "attempts": 1}})",
                   R"({"_id": 1, "taken_at": {"$date": "2024-01-01T00:00:00Z"}, "attempts": 1})"},
        UpdateCase{"inc", R"({"_id": 1, "a": 1})", R"({"$inc": {"a": 2, "b": 5}})",
                   R"({"_id": 1, "a": 3, "b": 5})"},
        UpdateCase{"inc_int32_overflow_to_long", R"({"_id": 1, "a": 2147483647})",
                   R"({"$inc": {"a": 1}})", R"({"_id": 1, "a": {"$numberLong": "2147483648"}})"},
        UpdateCase{"inc_by_long", R"({"_id": 1, "a": 1})",
                   R"({"$inc": {"a": {"$numberLong": "1"}}})",
                   R"({"_id": 1, "a": {"$numberLong": "2"}})"},
        UpdateCase{"inc_by_double", R"({"_id": 1, "a": 1})", R"({"$inc": {"a": 0.5}})",
                   R"({"_id": 1, "a": 1.5})"},
        UpdateCase{"inc_long_overflow",
                   R"({"_id": 1, "a": {"$numberLong": "9223372036854775807"}})",
                   R"({"$inc": {"a": 1}})", nullptr, 2},
        UpdateCase{"inc_non_number_field", R"({"_id": 1, "a": "x"})", R"({"$inc": {"a": 1}})",
                   nullptr, 14},
        UpdateCase{"inc_by_string", R"({"_id": 1})", R"({"$inc": {"a": "1"}})", nullptr, 14},
        UpdateCase{"set_path_through_scalar", R"({"_id": 1, "a": 1})", R"({"$set": {"a.b": 1}})",
                   nullptr, 28},
        UpdateCase{"set_path_through_array", R"({"_id": 1, "a": [{"b": 1}]})",
                   R"({"$set": {"a.b": 2}})", nullptr, 28},
        UpdateCase{"set_array_index_leading_zero", R"({"_id": 1, "a": [1, 2]})",
                   R"({"$set": {"a.01": 2}})", nullptr, 28},
        UpdateCase{"set_conflicting_paths", R"({"_id": 1})", R"({"$set": {"a": 1, "a.b": 1}})",
                   nullptr, 40},
        UpdateCase{"conflicting_operators", R"({"_id": 1})",
                   R"({"$set": {"a": 1}, "$inc": {"a": 1}})", nullptr, 40},
        UpdateCase{"set_id", R"({"_id": 1})", R"({"$set": {"_id": 2}})", nullptr, 66},
        UpdateCase{"set_same_id", R"({"_id": 1})", R"({"$set": {"_id": 1, "a": 1}})",
                   R"({"_id": 1, "a": 1})"},
        UpdateCase{"set_empty", R"({"_id": 1})", R"({"$set": {}})", nullptr, 9},
        UpdateCase{"set_not_document", R"({"_id": 1})", R"({"$set": 5})", nullptr, 9},
        UpdateCase{"unknown_operator", R"({"_id": 1})", R"({"$foo": {"a": 1}})", nullptr, 9},
        UpdateCase{"push_unsupported", R"({"_id": 1})", R"({"$push": {"a": 1}})", nullptr, 2},
        UpdateCase{"set_empty_path_segment", R"({"_id": 1})", R"({"$set": {"a..b": 1}})", nullptr,
                   56},
        UpdateCase{"set_positional", R"({"_id": 1})", R"({"$set": {"a.$": 1}})", nullptr, 2}),
    CaseName());

// An update whose first name has no $ replaces the document, and so does an empty one. The stored
// `_id` survives when the replacement omits it, stays first wherever the replacement puts it, and
// cannot be changed. A $ name after a plain one is refused.
INSTANTIATE_TEST_SUITE_P(
    Replacement, Updating,
    ::testing::Values(
        UpdateCase{"replaces_fields", R"({"_id": 1, "a": 1, "b": 2})", R"({"c": 3})",
                   R"({"_id": 1, "c": 3})"},
        UpdateCase{"keeps_id_first", R"({"_id": 1, "a": 1})", R"({"c": 3, "_id": 1})",
                   R"({"_id": 1, "c": 3})"},
        UpdateCase{"empty_replacement", R"({"_id": 1, "a": 1})", R"({})", R"({"_id": 1})"},
        UpdateCase{"changes_id", R"({"_id": 1, "a": 1})", R"({"_id": 2})", nullptr, 66},
        UpdateCase{"mixed_with_operator", R"({"_id": 1, "a": 1})", R"({"a": 1, "$set": {"b": 1}})",
                   nullptr, 52}),
    CaseName());

// The ids are inserted as 3, 1, 2 so that insertion order and `_id` order differ. The single
// update must reach `_id` 3, which a scan by `_id` would visit last.
TEST_F(EngineTest, UpdateMatchesOneOrManyInInsertionOrder) {
  Ok(R"({"insert": "c", "documents": [{"_id": 3, "q": 1}, {"_id": 1, "q": 1}, {"_id": 2, "q": 2}]})");
  leaseq::BsonPtr one =
      Ok(R"({"update": "c", "updates": [{"q": {"q": 1}, "u": {"$set": {"x": 1}}}]})");
  EXPECT_EQ(RelaxedJson(*one), Canon(R"({"n": 1, "nModified": 1, "ok": 1.0})"));
  EXPECT_EQ(FindAll(R"({"x": 1})"),
            std::vector<std::string>{Canon(R"({"_id": 3, "q": 1, "x": 1})")});
  leaseq::BsonPtr many = Ok(
      R"({"update": "c", "updates": [{"q": {"q": 1}, "u": {"$set": {"x": 1}}, "multi": true}]})");
  // Both documents with q 1 match, but `_id` 3 already has x 1 from the update above, so only
  // `_id` 1 is modified.
  EXPECT_EQ(RelaxedJson(*many), Canon(R"({"n": 2, "nModified": 1, "ok": 1.0})"));
  leaseq::BsonPtr none =
      Ok(R"({"update": "c", "updates": [{"q": {"q": 9}, "u": {"$set": {"x": 1}}}]})");
  EXPECT_EQ(RelaxedJson(*none), Canon(R"({"n": 0, "nModified": 0, "ok": 1.0})"));
  // A replacement can apply to one document only, so combining it with multi is a write error.
  leaseq::BsonPtr multi_replace =
      Run(R"({"update": "c", "updates": [{"q": {}, "u": {"a": 1}, "multi": true}]})");
  EXPECT_EQ(Int(*multi_replace, "writeErrors.0.code"), 9);
}

// As on the server, a multi-update stops at the first document it cannot change,
// keeps what it changed before, and reports the statement as failed.
TEST_F(EngineTest, MultiUpdateStopsAtTheFirstFailure) {
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "a": 1}, {"_id": 2, "a": "x"}, {"_id": 3, "a": 3}]})");
  leaseq::BsonPtr reply = Run(
      R"({"update": "c", "updates": [{"q": {}, "u": {"$inc": {"a": 1}}, "multi": true}, {"q": {"_id": 3}, "u": {"$set": {"b": 1}}}], "ordered": false})");
  // The first statement raises `_id` 1 to 2, fails on the string of `_id` 2 and does not reach
  // `_id` 3, whose a stays 3. The second statement still runs because ordered is false.
  EXPECT_EQ(Int(*reply, "writeErrors.0.index"), 0) << RelaxedJson(*reply);
  EXPECT_EQ(Int(*reply, "writeErrors.0.code"), 14) << RelaxedJson(*reply);
  // Only the second statement is counted, for `_id` 3. The change the failed statement made to
  // `_id` 1 is stored but appears in neither n nor nModified.
  EXPECT_EQ(Int(*reply, "n"), 1) << RelaxedJson(*reply);
  EXPECT_EQ(Int(*reply, "nModified"), 1) << RelaxedJson(*reply);
  EXPECT_EQ(FindAll(), (std::vector<std::string>{Canon(R"({"_id": 1, "a": 2})"),
                                                 Canon(R"({"_id": 2, "a": "x"})"),
                                                 Canon(R"({"_id": 3, "a": 3, "b": 1})")}));
}

TEST_F(EngineTest, UpsertBuildsTheDocumentFromFilterEqualities) {
  // Plain values, $eq and the members of $and each seed a field, with b.c becoming an embedded
  // document. The $gt on d seeds nothing. The operators are then applied to that document, so $inc
  // starts n at 1.
  leaseq::BsonPtr reply = Ok(R"({"update": "c", "updates": [
      {"q": {"a": 1, "b.c": {"$eq": 2}, "d": {"$gt": 0}, "$and": [{"e": "x"}]},
       "u": {"$set": {"f": 3}, "$inc": {"n": 1}}, "upsert": true}]})");
  // An upsert that inserts adds to n but not to nModified. The upserted entry carries the position
  // of the statement and the new `_id`.
  EXPECT_EQ(Int(*reply, "n"), 1);
  EXPECT_EQ(Int(*reply, "nModified"), 0);
  EXPECT_EQ(Int(*reply, "upserted.0.index"), 0);
  leaseq::BsonPtr found = Ok(R"({"find": "c"})");
  // The iterators point into the buffers of `found` and `reply`, so both replies must outlive
  // them.
  bson_iter_t it, stored_id, upserted_id;
  ASSERT_TRUE(bson_iter_init(&it, found.get()) &&
              bson_iter_find_descendant(&it, "cursor.firstBatch.0._id", &stored_id));
  ASSERT_TRUE(bson_iter_init(&it, reply.get()) &&
              bson_iter_find_descendant(&it, "upserted.0._id", &upserted_id));
  ASSERT_TRUE(BSON_ITER_HOLDS_OID(&stored_id));
  EXPECT_TRUE(bson_oid_equal(bson_iter_oid(&stored_id), bson_iter_oid(&upserted_id)));
  // bson_oid_to_string writes 24 hex digits and a NUL, and needs room for all 25.
  char hex[25];
  bson_oid_to_string(bson_iter_oid(&stored_id), hex);
  EXPECT_EQ(FindAll(), std::vector<std::string>{
                           Canon(std::string(R"({"_id": {"$oid": ")") + hex +
                                 R"("}, "a": 1, "b": {"c": 2}, "e": "x", "f": 3, "n": 1})")});

  // A second run finds the document instead of inserting another.
  Ok(R"({"update": "c", "updates": [{"q": {"a": 1}, "u": {"$inc": {"n": 1}}, "upsert": true}]})");
  EXPECT_EQ(FindAll(R"({"n": 2})").size(), 1u);

  // A replacement upsert keeps only the _id of the filter.
  leaseq::BsonPtr replaced = Ok(
      R"({"update": "c", "updates": [{"q": {"_id": 9, "a": 5}, "u": {"z": 1}, "upsert": true}]})");
  // Unlike with operators, the equality a: 5 does not reach the new document.
  EXPECT_EQ(Int(*replaced, "upserted.0._id"), 9);
  EXPECT_EQ(FindAll(R"({"_id": 9})"), std::vector<std::string>{Canon(R"({"_id": 9, "z": 1})")});

  // Two equalities for the same field leave no single value to seed it with, so the upsert fails
  // even though both values are plain.
  leaseq::BsonPtr twice = Run(
      R"({"update": "c", "updates": [{"q": {"$and": [{"k": 1}, {"k": 2}]}, "u": {"$set": {"x": 1}}, "upsert": true}]})");
  EXPECT_EQ(Int(*twice, "writeErrors.0.code"), 54);
  // The filter matches nothing, so this becomes an insert, and the `_id` given by $set collides
  // with the 9 stored above. An upsert is held to the same uniqueness as an insert.
  leaseq::BsonPtr dup = Run(
      R"({"update": "c", "updates": [{"q": {"nothing": 1}, "u": {"$set": {"_id": 9}}, "upsert": true}]})");
  EXPECT_EQ(Int(*dup, "writeErrors.0.code"), 11000);
  EXPECT_EQ(Int(*dup, "n"), 0);
  // The document of the first upsert and `_id` 9: neither failed upsert left anything.
  EXPECT_EQ(FindAll().size(), 2u);
}

TEST_F(EngineTest, UpdateThatOutgrowsTheLimitIsRefused) {
  // 9 MiB is 9437184 bytes. One such string fits under the limit of 16777216, and two make
  // 18874368, so the insert passes and only the result of the update is too large.
  std::string half(9 * 1024 * 1024, 'x');
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "a": ")" + half + R"("}]})");
  leaseq::BsonPtr reply =
      Run(R"({"update": "c", "updates": [{"q": {"_id": 1}, "u": {"$set": {"b": ")" + half +
          R"("}}}]})");
  // The code differs from the 10334 that an oversized insert gives.
  EXPECT_EQ(Int(*reply, "writeErrors.0.code"), 17419);
  EXPECT_EQ(Str(*reply, "writeErrors.0.errmsg"),
            "Resulting document after update is larger than 16777216");
  EXPECT_EQ(FindAll(R"({"b": {"$exists": true}})").size(), 0u);
}

TEST_F(EngineTest, DeleteOneOrAll) {
  Ok(R"({"insert": "c", "documents": [{"_id": 1, "q": 1}, {"_id": 2, "q": 1}, {"_id": 3, "q": 1}, {"_id": 4}]})");
  // A limit of 1 removes the first match in insertion order, `_id` 1. A limit of 0 means no limit,
  // and removes the remaining two.
  EXPECT_EQ(RelaxedJson(*Ok(R"({"delete": "c", "deletes": [{"q": {"q": 1}, "limit": 1}]})")),
            Canon(R"({"n": 1, "ok": 1.0})"));
  EXPECT_EQ(FindAll(R"({"_id": 1})").size(), 0u);
  EXPECT_EQ(Int(*Ok(R"({"delete": "c", "deletes": [{"q": {"q": 1}, "limit": 0}]})"), "n"), 2);
  EXPECT_EQ(Int(*Ok(R"({"delete": "c", "deletes": [{"q": {"_id": 1}, "limit": 0}]})"), "n"), 0);
  // Deleting from a collection that does not exist succeeds with n 0.
  EXPECT_EQ(Int(*Ok(R"({"delete": "nothere", "deletes": [{"q": {}, "limit": 0}]})"), "n"), 0);
  EXPECT_EQ(FindAll(), std::vector<std::string>{Canon(R"({"_id": 4})")});
  // A deleted _id can be used again.
  Ok(R"({"insert": "c", "documents": [{"_id": 1}]})");

  leaseq::BsonPtr bad_limit = Run(R"({"delete": "c", "deletes": [{"q": {}, "limit": 2}]})");
  // A limit other than 0 or 1 fails the whole command, with ok 0 and the code at the top of the
  // reply instead of under writeErrors.
  EXPECT_EQ(OkOf(*bad_limit), 0.0);
  EXPECT_EQ(Int(*bad_limit, "code"), 9);
  EXPECT_EQ(FindAll().size(), 2u);
}

// Expected totals: three inserts and one upsert make 4 inserted. The multi-update makes 3 updated,
// while the update without effect and the upsert add nothing there. One is deleted.
TEST_F(EngineTest, StatsCountWhatWasWrittenAndReturned) {
  Ok(R"({"insert": "c", "documents": [{"_id": 1}, {"_id": 2}, {"_id": 3}]})");
  Ok(R"({"update": "c", "updates": [{"q": {}, "u": {"$set": {"a": 1}}, "multi": true}]})");
  Ok(R"({"update": "c", "updates": [{"q": {"_id": 1}, "u": {"$set": {"a": 1}}}]})");  // no change
  Ok(R"({"update": "c", "updates": [{"q": {"_id": 4}, "u": {"$set": {"a": 1}}, "upsert": true}]})");
  Ok(R"({"delete": "c", "deletes": [{"q": {"_id": 2}, "limit": 1}]})");
  // Called only for its effect on the counters: it returns `_id` 1, 3 and 4, which gives 3
  // returned. It must run before the statistics are read.
  FindAll();
  memdb::Engine::Stats stats = engine_.GetStats();
  EXPECT_EQ(stats.inserted, 4u);
  EXPECT_EQ(stats.updated, 3u);
  EXPECT_EQ(stats.deleted, 1u);
  EXPECT_EQ(stats.returned, 3u);
}

}  // namespace
}  // namespace memdb_engine_test
