// CRUD and cursors through the MongoDB C driver, against memdb in this process or
// against the server in LEASEQ_TEST_MONGO_HOST (password in LEASEQ_TEST_MONGO_PASSWORD).
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "memdb/engine/value.h"
#include "support.h"
#include "support/memdb_server.h"

namespace memdb_engine_test {
namespace {

// Drives a document database end to end through mongoc calls and checks replies, stored documents,
// error codes and work counters. The fixture connects either to a server it starts itself or to an
// external host, and gives the running test a collection named after it, dropped before and after.
// Tests go through the typed driver calls, or through raw JSON commands where the reply's own
// fields matter. Derived fixtures add findAndModify and, on top of that, a task claim built as a
// query plus an update pipeline. Checks that depend on in-process control, or on nobody else using
// the server, run only when the fixture owns it.
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
// Destroying a cursor that is still open also makes the driver tell the server to kill it, so
// releasing a CursorPtr can send a command. The client therefore has to outlive it.
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

constexpr char kDb[] = "memdb_engine_test";

// A reply document the driver initializes itself: it must live on the stack, since
// the driver's bson_init would orphan a heap bson_t.
class Reply {
 public:
  // Initialized here as well as by the driver, so that the destructor has a valid document even
  // when a test returns before passing the reply to a call.
  Reply() { bson_init(&doc_); }
  // The bson_t is embedded in the object, so this frees a buffer the document may have grown into,
  // not the struct itself. That is why a Reply may also be held through make_unique.
  ~Reply() { bson_destroy(&doc_); }
  // A member-wise copy would leave two objects pointing at one buffer, and both destructors would
  // free it.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bson_t* get() { return &doc_; }
  const bson_t& operator*() const { return doc_; }

 private:
  bson_t doc_;
};

class Driver : public ::testing::Test {
 protected:
  // Chooses the server, connects, then prepares an empty collection. The ASSERTs return early, so
  // a failed start can leave client_ and coll_ null, which TearDown has to cope with.
  void SetUp() override {
    const char* host = std::getenv("LEASEQ_TEST_MONGO_HOST");
    // A variable that is set but empty counts as unset and selects the in-process server.
    if (host != nullptr && *host) {
      memdb_test::InitDriver();
      const char* pw = std::getenv("LEASEQ_TEST_MONGO_PASSWORD");
      // The password has to be escaped, since a character such as '@' or '/' would otherwise end
      // the user part of the URI early. A missing password becomes an empty one.
      std::string uri = std::string("mongodb://mongo:") + EscapeUserInfo(pw ? pw : "") + "@" +
                        host + ":27017/?serverSelectionTimeoutMS=5000";
      // Yields null when the URI cannot be parsed; the assertion below catches that. An
      // unreachable host shows up later, at the first command, after the 5000 ms selection timeout
      // rather than the driver's longer default.
      client_.reset(mongoc_client_new(uri.c_str()));
    } else {
      server_ = std::make_unique<memdb_test::ServerFixture>();
      // A non-empty error means the server did not start, and its port would be of no use to
      // Connect.
      ASSERT_EQ(server_->error(), "");
      client_ = memdb_test::Connect(server_->port(), memdb_test::kPassword);
    }
    ASSERT_TRUE(client_);
    // One collection per test name, for example c_ServerErrorsReachTheCaller. Two fixtures with a
    // test of the same name would use the same collection, which matters if test binaries run side
    // by side against one external server.
    name_ = std::string("c_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    coll_.reset(mongoc_client_get_collection(client_.get(), kDb, name_.c_str()));
    // The result is ignored on purpose, because dropping a collection that does not exist may be
    // reported as an error.
    mongoc_collection_drop(coll_.get(), nullptr);  // left over from an earlier run, if any
  }

  // GoogleTest calls this even after a fatal failure in SetUp, hence the null check before the
  // drop.
  void TearDown() override {
    if (coll_) mongoc_collection_drop(coll_.get(), nullptr);
  }

  // Percent-encodes whatever is not a letter, a digit or one of "-._~", so "p@s" becomes "p%40s".
  // It works byte by byte, so a multi-byte UTF-8 character turns into several escapes.
  static std::string EscapeUserInfo(const char* s) {
    std::string out;
    for (; *s; ++s) {
      // isalnum is undefined for negative values, which a plain char holds for bytes above 127 on
      // many platforms. The unsigned value also keeps %02X to two digits.
      unsigned char c = static_cast<unsigned char>(*s);
      if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        // Exactly enough for '%', two hex digits and the terminating null.
        char buf[4];
        snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  // Stores {"n": 0} up to {"n": count - 1} in one insert_many call; the driver supplies the
  // missing "_id" values. An ASSERT failing here leaves this helper, not the calling test, which
  // goes on.
  void InsertNumbered(int count) {
    std::vector<leaseq::BsonPtr> docs;
    // The driver wants an array of raw pointers. docs keeps ownership and has to stay alive until
    // the insert; when it grows, the owning pointers move but the documents they point to stay
    // where they are.
    std::vector<const bson_t*> ptrs;
    for (int i = 0; i < count; ++i) {
      docs.push_back(leaseq::NewBson());
      BSON_APPEND_INT32(docs.back().get(), "n", i);
      ptrs.push_back(docs.back().get());
    }
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_many(coll_.get(), ptrs.data(), ptrs.size(), nullptr,
                                              nullptr, &error))
        << error.message;
  }

  // The documents a find returns, as relaxed JSON.
  std::vector<std::string> Find(const std::string& filter, const std::string& opts = "{}") {
    // The filter and options are temporaries that die at the end of this statement. That is fine
    // because the driver's cursor keeps its own copies.
    CursorPtr cursor(mongoc_collection_find_with_opts(coll_.get(), Bson(filter).get(),
                                                      Bson(opts).get(), nullptr));
    std::vector<std::string> out;
    // The document belongs to the cursor and is valid until the next call on it, so the loop turns
    // it into a string at once.
    const bson_t* doc;
    while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(RelaxedJson(*doc));
    bson_error_t error;
    // mongoc_cursor_next returns false both at the end and on failure. Without this check a failed
    // query would look like a short or empty result.
    EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
    return out;
  }

  // Members are destroyed in reverse order: the collection handle, then the client it came from,
  // then the server both talk to. Reordering these declarations would break that.
  std::unique_ptr<memdb_test::ServerFixture> server_;
  memdb_test::ClientPtr client_;
  CollectionPtr coll_;
  std::string name_;
};

// The counts build on one another. Two mail documents and one sms document go in, the upsert adds
// a push document, and the deletes remove one and then the remaining three.
TEST_F(Driver, InsertFindUpdateDeleteAndCount) {
  bson_error_t error;
  leaseq::BsonPtr a =
      Bson(R"({"queue": "mail", "at": {"$date": "2024-01-01T00:00:00Z"}, "attempts": 0})");
  leaseq::BsonPtr b =
      Bson(R"({"queue": "mail", "at": {"$date": "2024-01-02T00:00:00Z"}, "attempts": 0})");
  leaseq::BsonPtr c =
      Bson(R"({"queue": "sms", "at": {"$date": "2024-01-01T00:00:00Z"}, "attempts": 0})");
  const bson_t* docs[] = {a.get(), b.get(), c.get()};
  ASSERT_TRUE(mongoc_collection_insert_many(coll_.get(), docs, 3, nullptr, nullptr, &error))
      << error.message;
  // Matches document a alone: its midnight on January 1 is not after noon that day, while b is a
  // day later and c is in another queue.
  const char* due = R"({"queue": "mail", "at": {"$lte": {"$date": "2024-01-01T12:00:00Z"}}})";
  std::vector<std::string> found = Find(due, R"({"projection": {"_id": 0}})");
  EXPECT_EQ(found,
            std::vector<std::string>{Canon(
                R"({"queue": "mail", "at": {"$date": "2024-01-01T00:00:00Z"}, "attempts": 0})")});

  // Calls that fill a reply get a new Reply, because the driver initializes the document without
  // freeing what it held before.
  auto reply = std::make_unique<Reply>();
  ASSERT_TRUE(mongoc_collection_update_one(
      coll_.get(), Bson(due).get(),
      Bson(R"({"$set": {"taken": true}, "$inc": {"attempts": 1}})").get(), nullptr, reply->get(),
      &error))
      << error.message;
  EXPECT_EQ(Int(**reply, "matchedCount"), 1);
  EXPECT_EQ(Int(**reply, "modifiedCount"), 1);
  reply = std::make_unique<Reply>();
  ASSERT_TRUE(mongoc_collection_update_many(coll_.get(), Bson(R"({"queue": "mail"})").get(),
                                            Bson(R"({"$inc": {"attempts": 1}})").get(), nullptr,
                                            reply->get(), &error));
  // Both mail documents change. The first had attempts 1 from the update_one and now has 2, the
  // second goes from 0 to 1, so the find below for attempts 2 sees one document.
  EXPECT_EQ(Int(**reply, "modifiedCount"), 2);
  EXPECT_EQ(Find(R"({"attempts": 2})").size(), 1u);

  reply = std::make_unique<Reply>();
  // No document has queue "push", so the replacement is inserted. Its attempts of 0 keeps it out
  // of the count of documents with at least 1.
  ASSERT_TRUE(mongoc_collection_replace_one(coll_.get(), Bson(R"({"queue": "push"})").get(),
                                            Bson(R"({"queue": "push", "attempts": 0})").get(),
                                            Bson(R"({"upsert": true})").get(), reply->get(),
                                            &error))
      << error.message;
  EXPECT_EQ(Int(**reply, "upsertedCount"), 1) << RelaxedJson(**reply);

  EXPECT_EQ(
      mongoc_collection_count_documents(coll_.get(), Bson(R"({"attempts": {"$gte": 1}})").get(),
                                        nullptr, nullptr, nullptr, &error),
      2)
      << error.message;
  EXPECT_EQ(mongoc_collection_count_documents(coll_.get(), Bson(R"({"queue": "none"})").get(),
                                              nullptr, nullptr, nullptr, &error),
            0)
      << error.message;
  // Three inserted documents plus the upserted one.
  EXPECT_EQ(
      mongoc_collection_estimated_document_count(coll_.get(), nullptr, nullptr, nullptr, &error), 4)
      << error.message;

  reply = std::make_unique<Reply>();
  ASSERT_TRUE(mongoc_collection_delete_one(coll_.get(), Bson(R"({"queue": "mail"})").get(), nullptr,
                                           reply->get(), &error));
  EXPECT_EQ(Int(**reply, "deletedCount"), 1);
  reply = std::make_unique<Reply>();
  ASSERT_TRUE(
      mongoc_collection_delete_many(coll_.get(), Bson("{}").get(), nullptr, reply->get(), &error));
  EXPECT_EQ(Int(**reply, "deletedCount"), 3);
}

TEST_F(Driver, ServerErrorsReachTheCaller) {
  bson_error_t error;
  leaseq::BsonPtr doc = Bson(R"({"_id": 1})");
  ASSERT_TRUE(mongoc_collection_insert_one(coll_.get(), doc.get(), nullptr, nullptr, &error));
  // The same "_id" a second time: the unique index on "_id" refuses it, and the driver passes on
  // the server's code 11000.
  EXPECT_FALSE(mongoc_collection_insert_one(coll_.get(), doc.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 11000u) << error.message;

  // Creating the cursor sends nothing. The unknown operator is reported when the first
  // mongoc_cursor_next runs the find, so the error has to be read from the cursor afterwards.
  CursorPtr cursor(mongoc_collection_find_with_opts(
      coll_.get(), Bson(R"({"a": {"$whatever": 1}})").get(), nullptr, nullptr));
  const bson_t* out;
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &out));
  ASSERT_TRUE(mongoc_cursor_error(cursor.get(), &error));
  EXPECT_EQ(error.code, 2u) << error.message;

  // "_id" cannot be changed by an update; the document exists, so the refusal comes from the
  // change and not from a missing match.
  EXPECT_FALSE(mongoc_collection_update_one(coll_.get(), Bson(R"({"_id": 1})").get(),
                                            Bson(R"({"$set": {"_id": 2}})").get(), nullptr, nullptr,
                                            &error));
  EXPECT_EQ(error.code, 66u) << error.message;
}

TEST_F(Driver, CursorsAcrossBatchesSortProjectionAndLimits) {
  InsertNumbered(1000);
  // 1000 documents at 64 a batch take 16 batches, so this goes through repeated getMore calls. No
  // sort is given: the loop below also expects the documents in insertion order across batch
  // borders.
  std::vector<std::string> all = Find("{}", R"({"batchSize": 64, "projection": {"_id": 0}})");
  ASSERT_EQ(all.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(all[i], Canon(R"({"n": )" + std::to_string(i) + "}"));

  // Sorted downwards the matches run from 999. Skipping 10 drops 999 to 990, and the limit of 3
  // leaves 989, 988 and 987, which shows that sort, skip and limit apply in that order.
  EXPECT_EQ(
      Find(R"({"n": {"$gte": 500}})",
           R"({"sort": {"n": -1}, "skip": 10, "limit": 3, "projection": {"n": 1, "_id": 0}})"),
      (std::vector<std::string>{Canon(R"({"n": 989})"), Canon(R"({"n": 988})"),
                                Canon(R"({"n": 987})")}));
  // A negative limit is one batch of that many.
  EXPECT_EQ(Find("{}", R"({"limit": -3})").size(), 3u);
  EXPECT_EQ(Find(R"({"n": {"$lt": 0}})").size(), 0u);
}

TEST_F(Driver, DestroyingACursorEarlyKillsItOnTheServer) {
  InsertNumbered(100);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll_.get(), Bson("{}").get(),
                                                    Bson(R"({"batchSize": 10})").get(), nullptr));
  const bson_t* doc;
  // Fifteen documents go past the first batch of ten into the second, so a getMore has been sent
  // and the server still holds the rest of the hundred.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &doc));
  int64_t id = mongoc_cursor_get_id(cursor.get());
  // An id of 0 would mean that the server had already finished the cursor, and there would be
  // nothing left to kill.
  ASSERT_NE(id, 0);
  // This is the step under test: destroying the unfinished cursor makes the driver send
  // killCursors. The id was saved beforehand because it cannot be read from the cursor any more.
  cursor.reset();

  leaseq::BsonPtr cmd = leaseq::NewBson();
  // The command name has to be the first key of the document, so getMore is appended before
  // "collection". The id needs the 64-bit type.
  BSON_APPEND_INT64(cmd.get(), "getMore", id);
  BSON_APPEND_UTF8(cmd.get(), "collection", name_.c_str());
  Reply reply;
  bson_error_t error;
  EXPECT_FALSE(
      mongoc_client_command_simple(client_.get(), kDb, cmd.get(), nullptr, reply.get(), &error));
  // Code 43 says that the cursor is not found, so the kill reached the server and did not just
  // free the client's side.
  EXPECT_EQ(error.code, 43u) << error.message;
}

struct FindAndModifyOptsDeleter {
  void operator()(mongoc_find_and_modify_opts_t* o) const {
    mongoc_find_and_modify_opts_destroy(o);
  }
};

// findAndModify through the driver: the reply's "value" as relaxed JSON ("null"
// when none), or "error N" with the driver's code.
struct FamOptions {
  // An empty string in any of the three leaves that option out of the command. The order of the
  // fields matters, since the tests fill them by position, as in {sort, update, fields, flags}.
  std::string sort;
  std::string update;  // a document, or a pipeline written as a JSON array
  std::string fields;
  mongoc_find_and_modify_flags_t flags = MONGOC_FIND_AND_MODIFY_NONE;
};

class FindAndModifyDriver : public Driver {
 protected:
  // Builds the options from the non-empty strings, runs the command and folds the outcome into one
  // string, so that a test can compare a document, "null" or an error in the same way. Without
  // RETURN_NEW the document comes back as it was before the change.
  std::string FindAndModify(const std::string& query, const FamOptions& o,
                            leaseq::BsonPtr* full_reply = nullptr) {
    std::unique_ptr<mongoc_find_and_modify_opts_t, FindAndModifyOptsDeleter> opts(
        mongoc_find_and_modify_opts_new());
    // Declared outside the branches so that the documents are still alive when the command runs.
    leaseq::BsonPtr sort, update, fields;
    if (!o.sort.empty()) {
      sort = Bson(o.sort);
      mongoc_find_and_modify_opts_set_sort(opts.get(), sort.get());
    }
    if (!o.update.empty()) {
      // A top-level JSON array parses into {"0": ..., "1": ...}: the driver sends
      // such a document as an array, a pipeline.
      update = Bson(o.update);
      mongoc_find_and_modify_opts_set_update(opts.get(), update.get());
    }
    if (!o.fields.empty()) {
      fields = Bson(o.fields);
      mongoc_find_and_modify_opts_set_fields(opts.get(), fields.get());
    }
    mongoc_find_and_modify_opts_set_flags(opts.get(), o.flags);
    Reply reply;
    bson_error_t error;
    bool ok = mongoc_collection_find_and_modify_with_opts(coll_.get(), Bson(query).get(),
                                                          opts.get(), reply.get(), &error);
    // Copied before the error return, so a caller who asks for it also gets the reply to a refused
    // command.
    if (full_reply) *full_reply = leaseq::BsonCopy(reply.get());
    if (!ok) return "error " + std::to_string(error.code);
    bson_iter_t it;
    if (!bson_iter_init_find(&it, reply.get(), "value"))
      return "<no value in " + RelaxedJson(*reply) + ">";
    // The reply holds a null "value" when no document matched, and also when an upsert inserted
    // one without RETURN_NEW.
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return "null";
    uint32_t len;
    const uint8_t* data;
    bson_iter_document(&it, &len, &data);
    // A view of bytes inside reply, without a copy. It needs no destroy, but must be rendered
    // before reply goes out of scope.
    bson_t value;
    bson_init_static(&value, data, len);
    return RelaxedJson(value);
  }

  void Insert(const std::string& json) {
    bson_error_t error;
    ASSERT_TRUE(
        mongoc_collection_insert_one(coll_.get(), Bson(json).get(), nullptr, nullptr, &error))
        << error.message << " " << json;
  }
};

// State carries through the steps: the n that document 2 gains in the first call is seen when it
// is removed later, and the final find shows documents 1 and 3 alone.
TEST_F(FindAndModifyDriver, UpdatesRemovesAndUpsertsThroughTheDriver) {
  Insert(R"({"_id": 1, "q": "a", "rank": 2, "n": 0})");
  Insert(R"({"_id": 2, "q": "a", "rank": 1, "n": 0})");
  // Both documents match, and sorting by rank picks "_id" 2. The reply still shows n as 0 because
  // the old version is returned; the removal below shows the stored 1.
  EXPECT_EQ(FindAndModify(R"({"q": "a"})", {R"({"rank": 1})", R"({"$inc": {"n": 1}})"}),
            Canon(R"({"_id": 2, "q": "a", "rank": 1, "n": 0})"));
  // A pipeline: the driver sends it as an array and the server runs its stages.
  EXPECT_EQ(
      FindAndModify(R"({"_id": 1})", {"", R"([{"$set": {"n": {"$add": ["$n", "$rank"]}, "m": "$q"}},
                                   {"$unset": "q"}])",
                                      "", MONGOC_FIND_AND_MODIFY_RETURN_NEW}),
      Canon(R"({"_id": 1, "rank": 2, "n": 2, "m": "a"})"));
  // Nothing has "_id" 3, so the upsert takes the "_id" from the query and n from the update. The
  // projection then hides "_id" in the reply, though it is stored.
  EXPECT_EQ(FindAndModify(R"({"_id": 3})",
                          {"", R"({"$set": {"n": 9}})", R"({"_id": 0})",
                           static_cast<mongoc_find_and_modify_flags_t>(
                               MONGOC_FIND_AND_MODIFY_UPSERT | MONGOC_FIND_AND_MODIFY_RETURN_NEW)}),
            Canon(R"({"n": 9})"));
  EXPECT_EQ(FindAndModify(R"({"_id": 2})", {"", "", "", MONGOC_FIND_AND_MODIFY_REMOVE}),
            Canon(R"({"_id": 2, "q": "a", "rank": 1, "n": 1})"));
  EXPECT_EQ(FindAndModify(R"({"_id": 2})", {"", "", "", MONGOC_FIND_AND_MODIFY_REMOVE}), "null");
  EXPECT_EQ(Find("{}"),
            (std::vector<std::string>{Canon(R"({"_id": 1, "rank": 2, "n": 2, "m": "a"})"),
                                      Canon(R"({"_id": 3, "n": 9})")}));
  // What the server refuses reaches the caller with its code.
  EXPECT_EQ(FindAndModify(R"({"_id": 1})", {"", R"([{"$group": {"_id": 1}}])"}), "error 72");
  // An unknown operator is found when the pipeline is parsed. The next two are valid in form and
  // fail on values: "x" is no integer, and two dates cannot be added.
  EXPECT_EQ(FindAndModify(R"({"_id": 1})", {"", R"([{"$set": {"a": {"$nope": 1}}}])"}),
            "error 168");
  EXPECT_EQ(FindAndModify(R"({"_id": 1})", {"", R"([{"$set": {"a": {"$toInt": "x"}}}])"}),
            "error 241");
  EXPECT_EQ(
      FindAndModify(R"({"_id": 1})", {"", R"([{"$set": {"a": {"$add": ["$$NOW", "$$NOW"]}}}])"}),
      "error 16612");
}

// The claim a take makes on MongoDB 4.2+ (one findAndModify), against task
// documents written directly: fresh ones, legacy ones without "free_at", and
// ones with extreme lease lengths and attempt counts.
class Claim : public FindAndModifyDriver {
 protected:
  // Limit for lease ends, in milliseconds. It lies above the largest product the claim computes,
  // 9223372036 * 1000 = 9223372036000, so a saturated lease end is later than a computed span of
  // that length from the epoch.
  static constexpr int64_t kMaxFreeAt = 9223372036854;

  // The $numberLong form takes any 64-bit count of milliseconds, including negative ones such as
  // -kMaxFreeAt that an ISO date string could not express.
  static std::string Date(int64_t ms) {
    return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + R"("}})";
  }
  // Forces the 64-bit type. A bare 30 in JSON would be parsed as a 32-bit integer, and the tests
  // tell the two apart.
  static std::string Long(int64_t v) {
    return R"({"$numberLong": ")" + std::to_string(v) + R"("})";
  }

  // The claim of queue `queue` at leaseq's instant `now`: the task as it stood
  // before, or "null".
  // The claim's query and update pipeline, as JSON.
  static std::pair<std::string, std::string> ClaimParts(const std::string& queue, int64_t now) {
    // A task without this field counts as having a lease of 0 seconds, so that the arithmetic
    // below does not yield null.
    const std::string s = R"({"$ifNull": ["$seconds_to_execute", 0]})";
    const std::string a = R"({"$ifNull": ["$attempts", 0]})";
    // True when the lease does not hold: the task was not taken, or taken_at + s * 1000 lies
    // strictly before `now`. The branches settle extreme lengths first, so the product stays
    // within 64 bits. With s = 60 and taken_at = now - 61000 the sum is now - 1000, hence free;
    // with s = 0 and taken_at = now it is not before now, hence still held.
    const std::string lease_free =
        R"({"$or": [{"$eq": [{"$ifNull": ["$taken_at", null]}, null]},
                    {"$switch": {"branches": [
                        {"case": {"$gt": [)" +
        s + R"(, 9223372036]}, "then": false},
                        {"case": {"$lt": [)" +
        s + R"(, -9223372036]}, "then": true}],
                      "default": {"$lt": [{"$add": [{"$toLong": "$taken_at"},
                                                    {"$multiply": [)" +
        s + R"(, 1000]}]}, )" + Long(now) + "]}}}]}";
    // free_at is tested as "not greater than now" instead of "at most now", so that documents
    // without the field match too. For those the lease expression decides alone. The instants here
    // come from the caller, not from the server's clock.
    const std::string query = R"({"queue": ")" + queue + R"(", "free_at": {"$not": {"$gt": )" +
                              Date(now) + R"(}}, "available_from": {"$lte": )" + Date(now) +
                              R"(}, "$expr": )" + lease_free + "}";
    // The new free_at is $$NOW + s * 1000 + 1. The extra millisecond matches the strict comparison
    // in the lease test: the first instant after taken_at + s * 1000 is the first free one. $$NOW
    // has one value throughout the command, so free_at - taken_at is exact. attempts stops at the
    // 64-bit maximum, where adding 1 would overflow.
    const std::string update =
        R"([{"$set": {
              "free_at": {"$switch": {"branches": [
                  {"case": {"$gt": [)" +
        s + R"(, 9223372036]}, "then": )" + Date(kMaxFreeAt) + R"(},
                  {"case": {"$lt": [)" +
        s + R"(, -9223372036]}, "then": )" + Date(-kMaxFreeAt) + R"(}],
                "default": {"$add": ["$$NOW", {"$multiply": [)" +
        s + R"(, 1000]}, 1]}}},
              "taken_at": "$$NOW",
              "attempts": {"$cond": [{"$gte": [)" +
        a + R"(, 9223372036854775807]}, )" + a + R"(, {"$add": [)" + a + R"(, 1]}]}}}])";
    return {query, update};
  }

  // Sorting by free_at upwards hands out the task that has been free longest. A missing field
  // sorts before dates, so documents without free_at come first. Returns the task as it was before
  // the claim, or "null".
  std::string Take(const std::string& queue, int64_t now) {
    auto [query, update] = ClaimParts(queue, now);
    return FindAndModify(query, {R"({"free_at": 1})", update});
  }

  // The stored task of `queue`, as canonical JSON, so that types show.
  leaseq::BsonPtr Stored(const std::string& queue) {
    CursorPtr cursor(mongoc_collection_find_with_opts(
        coll_.get(), Bson(R"({"queue": ")" + queue + R"("})").get(), nullptr, nullptr));
    const bson_t* doc;
    // Null when the queue has no task. The copy is needed because the cursor owns the document and
    // dies with this function.
    if (!mongoc_cursor_next(cursor.get(), &doc)) return nullptr;
    return leaseq::BsonCopy(doc);
  }

  // INT64_MIN stands for a field that is missing or not a date, so a comparison with a real
  // instant fails instead of passing by chance.
  static int64_t DateOf(const bson_t& doc, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_DATE_TIME(&it)
               ? bson_iter_date_time(&it)
               : INT64_MIN;
  }
};

TEST_F(Claim, HandsOutExactlyTheFreeTasksAndSaturatesTheLeaseEnd) {
  // Taken from the real clock, because the claim writes the server's $$NOW and the checks below
  // compare the two.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string past = Date(now - 1000);
  // An empty argument leaves the field out, while "null" stores a null; the claim has to treat
  // both as not taken. The text begins with '{', which the later insertion of "queue" relies on.
  auto task = [&](const std::string& s, const std::string& free_at, const std::string& taken_at,
                  const std::string& attempts) {
    std::string doc = R"({"payload": null, "put_at": )" + past + R"(, "available_from": )" + past;
    if (!s.empty()) doc += R"(, "seconds_to_execute": )" + s;
    if (!free_at.empty()) doc += R"(, "free_at": )" + free_at;
    if (!taken_at.empty()) doc += R"(, "taken_at": )" + taken_at;
    return doc + R"(, "attempts": )" + attempts + "}";
  };
  const std::string int64_max = Long(INT64_MAX), int64_min = Long(INT64_MIN);
  constexpr int64_t kFixed = INT64_MIN;  // marks a lease end that is not taken_at + N
  // A row names the document to store, whether it can be claimed, and what it looks like
  // afterwards. Rows that cannot be claimed leave out the rest, since the document must then stay
  // unchanged.
  struct Case {
    std::string queue;
    std::string doc;
    bool claimed;
    int64_t lease_ms = 0;  // free_at - taken_at after the claim, or kFixed
    int64_t fixed_free_at = 0;
    std::string attempts = "1";  // after the claim, as extended JSON
  };
  // Expected lengths are s * 1000 + 1: 30 gives 30001, a missing length gives 1, -5 gives -4999,
  // and the bound 9223372036 gives 9223372036001. Beyond the bound the fixed ends apply. attempts
  // of 2147483647 becomes a 64-bit 2147483648, and a 64-bit 0 becomes a 64-bit 1, so the type is
  // checked along with the value.
  const std::vector<Case> cases = {
      {"fresh", task("30", past, "null", "0"), true, 30001},
      {"fresh_long", task(Long(30), past, "null", Long(0)), true, 30001, 0, Long(1)},
      {"no_lease_length", task("", past, "null", "0"), true, 1},
      {"never_taken_field", task("30", past, "", "0"), true, 30001},
      {"s_int64_max", task(int64_max, past, "null", "0"), true, kFixed, kMaxFreeAt},
      {"s_int64_min", task(int64_min, past, "null", "0"), true, kFixed, -kMaxFreeAt},
      {"s_at_bound", task(Long(9223372036), past, "null", "0"), true, 9223372036001},
      {"attempts_int32_max", task("30", past, "null", "2147483647"), true, 30001, 0,
       Long(2147483648)},
      {"attempts_int64_max", task("30", past, "null", int64_max), true, 30001, 0, int64_max},
      {"lease_running", task("60", Date(now + 59000), Date(now - 1000), "1"), false},
      {"lease_ended", task("60", Date(now - 59999), Date(now - 120000), "1"), true, 60001, 0, "2"},
      {"free_at_later", task("60", Date(now + 1), "null", "0"), false},
      // An earlier version claimed it after free_at was written: the lease guard holds.
      {"stale_free_at", task("60", Date(now - 5000), Date(now - 1000), "3"), false},
      // Legacy documents: no free_at; they gain it at their end.
      {"legacy_free", task("30", "", "null", "0"), true, 30001},
      {"legacy_running", task("60", "", Date(now - 1000), "1"), false},
      {"legacy_ended", task("60", "", Date(now - 61000), "1"), true, 60001, 0, "2"},
      {"legacy_never_ends", task(int64_max, "", Date(now - 1000000000), "1"), false},
      {"legacy_always_ended", task(int64_min, "", Date(now), "1"), true, kFixed, -kMaxFreeAt, "2"},
      {"legacy_zero_same_ms", task("0", "", Date(now), "1"), false},
      {"legacy_zero_earlier", task("0", "", Date(now - 1), "1"), true, 1, 0, "2"},
      {"legacy_negative", task("-5", "", Date(now), "1"), true, -4999, 0, "2"},
  };
  for (const Case& c : cases) {
    std::string doc = c.doc;
    // Position 1 is just behind the opening brace, so "queue" becomes the first field of the
    // document the client sends.
    doc.insert(1, R"("queue": ")" + c.queue + R"(", )");
    Insert(doc);
  }
  // Not yet available: neither by free_at nor, for a legacy task, by available_from.
  Insert(R"({"queue": "later", "available_from": )" + Date(now + 10000) +
         R"(, "seconds_to_execute": 30, "taken_at": null, "attempts": 0})");

  // Every queue holds one task, so a claim for a queue can touch no other case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    // Read before the claim and compared with what the claim returns, or with the stored document
    // if nothing may be claimed.
    leaseq::BsonPtr before = Stored(c.queue);
    ASSERT_TRUE(before);
    std::string got = Take(c.queue, now);
    if (!c.claimed) {
      EXPECT_EQ(got, "null");
      EXPECT_EQ(RelaxedJson(*Stored(c.queue)), RelaxedJson(*before)) << "unchanged";
      continue;
    }
    ASSERT_EQ(got, RelaxedJson(*before)) << "the task as it stood before the claim";
    leaseq::BsonPtr after = Stored(c.queue);
    int64_t taken_at = DateOf(*after, "taken_at");
    // Allows the server's clock to be up to a second behind the one read at the start of the test.
    EXPECT_GE(taken_at, now - 1000);  // the server's clock, near leaseq's
    // Computed ends are relative to the taken_at the server wrote, not to `now`, since time has
    // passed since then. Saturated ends do not depend on the clock.
    int64_t want_free_at = c.lease_ms == kFixed ? c.fixed_free_at : taken_at + c.lease_ms;
    EXPECT_EQ(DateOf(*after, "free_at"), want_free_at) << RelaxedJson(*after);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, after.get(), "attempts"));
    // Compares canonical JSON, which shows the integer type; relaxed JSON would print 32-bit and
    // 64-bit numbers alike.
    EXPECT_EQ(leaseq::test::ElementJson(*after, "attempts"),
              leaseq::test::CanonicalJson(*Bson(R"({"attempts": )" + c.attempts + "}")));
    // A second take finds the task leased, unless its lease has always ended.
    EXPECT_EQ(Take(c.queue, now) == "null", want_free_at > now) << RelaxedJson(*after);
  }
  EXPECT_EQ(Take("later", now), "null");
}

TEST_F(Claim, TakesTheTaskFreeLongestFirstAndKeepsTheFieldOrder) {
  // A fixed instant in the past. The claims write the server's present time, so the tasks already
  // taken have a free_at far after this `now` and are not handed out again.
  const int64_t now = 1700000000000;
  // The fields shared by the three tasks, ending in a comma. The substr(1) calls below drop its
  // opening brace so that "_id" can go in front.
  const std::string head = R"({"queue": "q", "payload": {"k": 1}, "put_at": )" + Date(now - 9000) +
                           R"(, "available_from": )" + Date(now - 9000) +
                           R"(, "seconds_to_execute": 30, )";
  Insert(R"({"_id": 1, )" + head.substr(1) + R"("free_at": )" + Date(now - 1000) +
         R"(, "taken_at": null, "attempts": 0})");
  Insert(R"({"_id": 2, )" + head.substr(1) + R"("free_at": )" + Date(now - 5000) +
         R"(, "taken_at": null, "attempts": 0})");
  Insert(R"({"_id": 3, )" + head.substr(1) + R"("taken_at": null, "attempts": 0})");  // legacy
  std::vector<int> order;
  // One round more than there are tasks: the last has to return "null" and end the loop, otherwise
  // a task handed out twice would show up in order.
  for (int i = 0; i < 4; ++i) {
    std::string got = Take("q", now);
    if (got == "null") break;
    order.push_back(Int(*Bson(got), "_id"));
  }
  // Task 3 has no free_at and sorts first, then task 2 with now - 5000, then task 1 with now -
  // 1000.
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  auto keys = [](const bson_t& doc) {
    std::string out;
    bson_iter_t it;
    bson_iter_init(&it, &doc);
    while (bson_iter_next(&it)) out += std::string(bson_iter_key(&it)) + " ";
    return out;
  };
  std::vector<std::string> stored = Find("{}");
  ASSERT_EQ(stored.size(), 3u);
  // $set replaces an existing field in place, so a task stored with free_at keeps its order. Task
  // 3 had none, so the field is appended after attempts.
  EXPECT_EQ(
      keys(*Bson(stored[0])),
      "_id queue payload put_at available_from seconds_to_execute free_at taken_at attempts ");
  EXPECT_EQ(
      keys(*Bson(stored[2])),
      "_id queue payload put_at available_from seconds_to_execute taken_at attempts free_at ");
}

// The claim over many leased tasks and one free one, with the index leaseq
// creates: it examines a bounded number of keys and documents, not the queue.
TEST_F(Claim, OverManyLeasedTasksExaminesABoundedNumber) {
  constexpr int kLeased = 100000;
  const int64_t now = 1700000000000;
  // Created before the insert, so the index is filled as the documents arrive; createIndexes also
  // creates the collection.
  memdb_test::CommandResult created = memdb_test::RunCommand(
      client_.get(), kDb,
      (R"({"createIndexes": ")" + name_ +
       R"(", "indexes": [{"key": {"queue": 1, "free_at": 1}, "name": "queue_1_free_at_1"}]})")
          .c_str());
  ASSERT_TRUE(created.ok) << created.error.message;
  std::vector<leaseq::BsonPtr> docs;
  std::vector<const bson_t*> ptrs;
  for (int i = 0; i <= kLeased; ++i) {
    // The free task sits in the middle, at position 50000 of 100001, so a scan from either end of
    // the insertion order would pass about half of the documents before reaching it.
    bool free = i == kLeased / 2;
    docs.push_back(leaseq::NewBson());
    bson_t* d = docs.back().get();
    BSON_APPEND_UTF8(d, "queue", "q");
    BSON_APPEND_NULL(d, "payload");
    BSON_APPEND_DATE_TIME(d, "put_at", now - 100000);
    BSON_APPEND_DATE_TIME(d, "available_from", now - 100000);
    BSON_APPEND_INT32(d, "seconds_to_execute", 3600);
    // The leased tasks have distinct ends after `now`, from now + 1000 upwards, so the free one is
    // alone in the index range up to `now`.
    BSON_APPEND_DATE_TIME(d, "free_at", free ? now - 50000 : now + 1000 + i);
    if (free) {
      BSON_APPEND_NULL(d, "taken_at");
    } else {
      BSON_APPEND_DATE_TIME(d, "taken_at", now - 1000);
    }
    BSON_APPEND_INT32(d, "attempts", free ? 0 : 1);
    ptrs.push_back(d);
  }
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_insert_many(coll_.get(), ptrs.data(), ptrs.size(), nullptr, nullptr,
                                            &error))
      << error.message;
  // The counters cover the whole server and keep growing, so a test takes a value before and
  // compares differences. That works only while nothing else runs there.
  auto examined = [&](const char* counter) {
    memdb_test::CommandResult status =
        memdb_test::RunCommand(client_.get(), "admin", R"({"serverStatus": 1})");
    return Int64(*status.reply, (std::string("metrics.queryExecutor.") + counter).c_str());
  };
  const int64_t keys = examined("scanned"), objects = examined("scannedObjects");
  const int64_t scans = examined("collectionScans.total");
  std::string got = Take("q", now);
  // The leased tasks have attempts 1, so a 0 in the returned old version proves that the free task
  // was taken.
  EXPECT_NE(got.find(R"("attempts" : 0)"), std::string::npos) << got;
  if (server_) {
    // The free task through the index: a few keys, no collection scan.
    EXPECT_LE(examined("scanned") - keys, 3);
    EXPECT_LE(examined("scannedObjects") - objects, 2);
    EXPECT_EQ(examined("collectionScans.total") - scans, 0);
  }
  // The claim moved that task's free_at to the server's present time plus its 3600 seconds, so the
  // range up to `now` is empty.
  EXPECT_EQ(Take("q", now), "null");
  // Measured from the same starting values as before, so 6 keys and 4 documents are the totals for
  // two takes: the second may cost no more than the first was allowed.
  if (server_) {
    // Only memdb is known to run nothing else meanwhile.
    EXPECT_LE(examined("scanned") - keys, 6);
    EXPECT_LE(examined("scannedObjects") - objects, 4);
  }
}

// `tmpl` with every string "@" in it replaced by `inner`.
void Substitute(const bson_t& tmpl, const bson_value_t& inner, bson_t* out) {
  // Copies the template field by field and descends into documents and arrays. The recursion
  // follows the template's depth, not that of `inner`, which is copied as one value.
  bson_iter_t it;
  bson_iter_init(&it, &tmpl);
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    const bson_value_t& v = *bson_iter_value(&it);
    // The whole string has to be "@"; a longer string that contains it is copied as it is.
    if (v.value_type == BSON_TYPE_UTF8 && std::string_view(v.value.v_utf8.str) == "@") {
      bson_append_value(out, key, -1, &inner);
    } else if (v.value_type == BSON_TYPE_DOCUMENT || v.value_type == BSON_TYPE_ARRAY) {
      // sub is a view of the template's bytes and child writes into out's own buffer. Nothing may
      // be appended to out itself until the matching end call has closed the child.
      bson_t sub, child;
      bson_init_static(&sub, v.value.v_doc.data, v.value.v_doc.data_len);
      if (v.value_type == BSON_TYPE_ARRAY) {
        bson_append_array_begin(out, key, -1, &child);
        Substitute(sub, inner, &child);
        bson_append_array_end(out, &child);
      } else {
        bson_append_document_begin(out, key, -1, &child);
        Substitute(sub, inner, &child);
        bson_append_document_end(out, &child);
      }
    } else {
      bson_append_value(out, key, -1, &v);
    }
  }
}

// The value to insert travels in a holder's field "v", because a BSON value such as true cannot
// stand alone as a document. With {"v": true} as holder, the template {"v": {"$not": "@"}} gives
// {"v": {"$not": true}}, which can be the next holder. The holder must contain "v".
leaseq::BsonPtr Substitute(const std::string& tmpl, const bson_t& holder) {
  bson_iter_t it;
  bson_iter_init_find(&it, &holder, "v");
  leaseq::BsonPtr out = leaseq::NewBson();
  Substitute(*Bson(tmpl), *bson_iter_value(&it), out.get());
  return out;
}

// Every recursive shape of filters, expressions and pipelines, nested as deep as
// a command may be, is parsed and run on a connection's own (smaller) stack;
// one level more is refused before it is parsed.
TEST_F(Driver, DeepCommandsKeepToTheStack) {
  if (!server_) GTEST_SKIP() << "memdb's stack is what this checks";
  InsertNumbered(1);
  struct Shape {
    const char* name;
    const char* level;    // one level around "@"
    const char* command;  // the nest, "@", in a command
    // The innermost value. Shapes nested as filters override it with an empty document, since a
    // filter has to be a document and not a boolean.
    const char* start = R"({"v": true})";
  };
  // These strings must outlive the shapes array, which keeps bare pointers into them.
  const std::string find = R"({"find": ")" + name_ + R"(", "filter": {"$expr": "@"}})";
  const std::string update =
      R"({"update": ")" + name_ + R"(", "updates": [{"q": {}, "u": [{"$set": {"x": "@"}}]}]})";
  const std::string find_filter = R"({"find": ")" + name_ + R"(", "filter": "@"})";
  const Shape shapes[] = {
      {"$not", R"({"v": {"$not": "@"}})", find.c_str()},
      {"$and", R"({"v": {"$and": ["@", true]}})", find.c_str()},
      {"$switch",
       R"({"v": {"$switch": {"branches": [{"case": false, "then": 0}], "default": "@"}}})",
       find.c_str()},
      {"$convert", R"({"v": {"$convert": {"input": "@", "to": "bool"}}})", find.c_str()},
      {"$cond", R"({"v": {"$cond": {"if": "@", "then": true, "else": false}}})", find.c_str()},
      {"array", R"({"v": ["@"]})", find.c_str()},
      {"object", R"({"v": {"a": "@"}})", find.c_str()},
      {"filter $and", R"({"v": {"$and": ["@"]}})", find_filter.c_str(), R"({"v": {}})"},
      {"filter $not", R"({"v": {"$and": [{"a": {"$not": {"$eq": 1}}}, "@"]}})", find_filter.c_str(),
       R"({"v": {}})"},
      {"$set", R"({"v": {"a": "@"}})", update.c_str()},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // The deepest nest that fits the command depth limit of 200, and one level more.
    leaseq::BsonPtr fits, nest = Bson(shape.start);
    // Wraps the nest one level at a time until the finished command goes over the limit. On
    // leaving, fits holds the last nest that was within it and nest is exactly one level deeper.
    // Measuring the whole command takes in the levels around "@", which differ between find and
    // update, and so do the levels a shape adds.
    while (true) {
      leaseq::BsonPtr cmd = Substitute(shape.command, *nest);
      if (memdb::NestingDepth(bson_get_data(cmd.get()), cmd->len, 300) > 200) break;
      // The move has to come first: the next nest is built from *fits.
      fits = std::move(nest);
      nest = Substitute(shape.level, *fits);
    }
    // Null if the command was too deep with the innermost value already, in which case there would
    // be nothing to run.
    ASSERT_TRUE(fits);
    bson_error_t error;
    Reply at_limit;
    mongoc_client_command_simple(client_.get(), kDb, Substitute(shape.command, *fits).get(),
                                 nullptr, at_limit.get(), &error);
    EXPECT_NE(error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << error.message;
    Reply beyond;
    EXPECT_FALSE(mongoc_client_command_simple(
        client_.get(), kDb, Substitute(shape.command, *nest).get(), nullptr, beyond.get(), &error));
    // The refusal has to be the server's code 15 for the depth, not some other failure of the
    // deeper command.
    EXPECT_EQ(error.code, 15u) << error.message;
    // Shows after both commands that the server still answers on this client.
    EXPECT_TRUE(memdb_test::RunCommand(client_.get(), "admin", R"({"ping": 1})").ok);
  }
}

// Runs a command written as JSON, with the test's collection for "$coll".
memdb_test::CommandResult Command(mongoc_client_t* client, std::string json,
                                  const std::string& coll) {
  // Replaces the five characters of "$coll" until none is left. It ends because the collection
  // name does not contain that text itself.
  for (size_t at; (at = json.find("$coll")) != std::string::npos;) json.replace(at, 5, coll);
  return memdb_test::RunCommand(client, kDb, json.c_str());
}

TEST_F(Driver, IndexesAreCreatedOnceListedAndDropped) {
  const char* create = R"({"createIndexes": "$coll", "indexes": [
      {"key": {"queue": 1, "free_at": 1}, "name": "queue_1_free_at_1"},
      {"key": {"a.b": -1}, "name": "a.b_-1"}]})";
  memdb_test::CommandResult r = Command(client_.get(), create, name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  // The one index from before is the one on "_id", which comes with the collection that this
  // command creates.
  EXPECT_EQ(Int(*r.reply, "numIndexesBefore"), 1) << RelaxedJson(*r.reply);
  EXPECT_EQ(Int(*r.reply, "numIndexesAfter"), 3) << RelaxedJson(*r.reply);
  // Sending the same definitions again succeeds without building anything, so a program may repeat
  // this at every start.
  r = Command(client_.get(), create, name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  EXPECT_EQ(Str(*r.reply, "note"), "all indexes already exist") << RelaxedJson(*r.reply);
  EXPECT_EQ(Int(*r.reply, "numIndexesAfter"), 3);

  std::vector<std::string> names, keys;
  CursorPtr listed(mongoc_collection_find_indexes_with_opts(coll_.get(), nullptr));
  const bson_t* def;
  while (mongoc_cursor_next(listed.get(), &def)) {
    names.push_back(Str(*def, "name"));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, def, "key"));
    uint32_t len;
    const uint8_t* data;
    bson_iter_document(&it, &len, &data);
    bson_t key;
    // Views the key document inside the listed definition, which lasts until the next cursor step,
    // so it is turned into a string here.
    bson_init_static(&key, data, len);
    keys.push_back(RelaxedJson(key));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"_id_", "queue_1_free_at_1", "a.b_-1"}));
  EXPECT_EQ(keys[1], Canon(R"({"queue": 1, "free_at": 1})"));

  // The same key under another name, another key under a taken name.
  r = Command(client_.get(),
              R"({"createIndexes": "$coll", "indexes": [{"key": {"a.b": -1}, "name": "x"}]})",
              name_);
  // Same key, different name: code 85. The next command reuses a name for a different key and gets
  // 86.
  EXPECT_EQ(r.error.code, 85u) << r.error.message;
  r = Command(client_.get(),
              R"({"createIndexes": "$coll", "indexes": [{"key": {"c": 1}, "name": "a.b_-1"}]})",
              name_);
  EXPECT_EQ(r.error.code, 86u) << r.error.message;

  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_drop_index_with_opts(coll_.get(), "a.b_-1", nullptr, &error))
      << error.message;
  EXPECT_FALSE(mongoc_collection_drop_index_with_opts(coll_.get(), "a.b_-1", nullptr, &error));
  EXPECT_EQ(error.code, 27u) << error.message;
  // The index on "_id" cannot be dropped by a client, and this is told apart from a missing index
  // by its own code.
  EXPECT_FALSE(mongoc_collection_drop_index_with_opts(coll_.get(), "_id_", nullptr, &error));
  EXPECT_EQ(error.code, 72u) << error.message;
}

// A take over many leased tasks and one free one: the index bounds leave the leased
// tasks out, so the keys and documents examined do not grow with their number.
TEST_F(Driver, SortedIndexedQueryWithALimitExaminesABoundedNumberOfKeys) {
  constexpr int kLeased = 100000;
  ASSERT_TRUE(Command(client_.get(), R"({"createIndexes": "$coll", "indexes": [
      {"key": {"queue": 1, "free_at": 1}, "name": "queue_1_free_at_1"}]})",
                      name_)
                  .ok);
  std::vector<leaseq::BsonPtr> docs;
  std::vector<const bson_t*> ptrs;
  for (int i = 0; i < kLeased; ++i) {
    docs.push_back(leaseq::NewBson());
    BSON_APPEND_UTF8(docs.back().get(), "queue", "q");
    BSON_APPEND_DATE_TIME(docs.back().get(), "available_from", 1000);
    // The leased tasks start at 2000000, beyond the 1000000 the query asks about; the free one has
    // 1000. The available_from values are the same, so that condition alone would not tell them
    // apart.
    BSON_APPEND_DATE_TIME(docs.back().get(), "free_at", 2000000 + i);
    ptrs.push_back(docs.back().get());
  }
  // Inserted last, so a scan in insertion order would read 100000 leased documents first.
  docs.push_back(
      Bson(R"({"_id": "free", "queue": "q", "available_from": {"$date": {"$numberLong": "1000"}},
                           "free_at": {"$date": {"$numberLong": "1000"}}})"));
  ptrs.push_back(docs.back().get());
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_insert_many(coll_.get(), ptrs.data(), ptrs.size(), nullptr, nullptr,
                                            &error))
      << error.message;

  // Taken after the insert and directly before the find, so that the difference covers the find
  // alone.
  memdb_test::CommandResult before = Command(client_.get(), R"({"serverStatus": 1})", name_);
  std::vector<std::string> found =
      Find(R"({"queue": "q", "free_at": {"$not": {"$gt": {"$date": {"$numberLong": "1000000"}}}},
               "available_from": {"$lte": {"$date": {"$numberLong": "1000000"}}}})",
           R"({"sort": {"free_at": 1}, "limit": 1, "projection": {"_id": 1}})");
  EXPECT_EQ(found, std::vector<std::string>{Canon(R"({"_id": "free"})")});
  memdb_test::CommandResult after = Command(client_.get(), R"({"serverStatus": 1})", name_);
  if (server_) {
    // Only memdb is known to run nothing else meanwhile.
    EXPECT_LE(Int64(*after.reply, "metrics.queryExecutor.scanned") -
                  Int64(*before.reply, "metrics.queryExecutor.scanned"),
              3);
    EXPECT_LE(Int64(*after.reply, "metrics.queryExecutor.scannedObjects") -
                  Int64(*before.reply, "metrics.queryExecutor.scannedObjects"),
              2);
    // Through the index, in its order: no collection scan.
    EXPECT_EQ(Int64(*after.reply, "metrics.queryExecutor.collectionScans.total") -
                  Int64(*before.reply, "metrics.queryExecutor.collectionScans.total"),
              0);
  }
}

TEST_F(Driver, LookupsByIdExamineOneDocument) {
  InsertNumbered(1000);
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_insert_one(coll_.get(), Bson(R"({"_id": "x", "n": -1})").get(),
                                           nullptr, nullptr, &error));
  // A total since the server started, so the loop reads it around a command and uses the
  // difference.
  auto objects = [&] {
    memdb_test::CommandResult status = Command(client_.get(), R"({"serverStatus": 1})", name_);
    return Int64(*status.reply, "metrics.queryExecutor.scannedObjects");
  };
  // The commands depend on their order: the update raises n from -1 to 0, and the delete asks for
  // "_id" "x" with n equal to 0. It would remove nothing if the update had not worked.
  for (const char* cmd :
       {R"({"find": "$coll", "filter": {"_id": "x"}})",
        R"({"update": "$coll", "updates": [{"q": {"_id": "x"}, "u": {"$inc": {"n": 1}}}]})",
        R"({"delete": "$coll", "deletes": [{"q": {"_id": "x", "n": 0}, "limit": 1}]})"}) {
    const int64_t before = objects();
    memdb_test::CommandResult r = Command(client_.get(), cmd, name_);
    ASSERT_TRUE(r.ok) << r.error.message;
    // Only memdb is known to run nothing else meanwhile.
    if (server_) {
      // One document out of 1001: the lookup goes by "_id" even where the delete has a second
      // condition to check.
      EXPECT_EQ(objects() - before, 1) << cmd;
    }
  }
  EXPECT_EQ(Find(R"({"_id": "x"})"), std::vector<std::string>{});
}

// A 5.0 server stores "$"-prefixed names anywhere but in "_id".
TEST_F(Driver, DollarPrefixedNamesAreStoredOutsideTheId) {
  memdb_test::CommandResult r =
      Command(client_.get(),
              R"({"insert": "$coll", "documents": [{"_id": 1, "$a": 1, "b": {"$c": 2}}]})", name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  EXPECT_EQ(Int(*r.reply, "n"), 1) << RelaxedJson(*r.reply);
  EXPECT_EQ(Find("{}"), std::vector<std::string>{Canon(R"({"_id": 1, "$a": 1, "b": {"$c": 2}})")});

  r = Command(client_.get(), R"({"insert": "$coll", "documents": [{"_id": {"$a": 1}}]})", name_);
  // The command itself succeeds. A refused document is reported under writeErrors and missing from
  // n, so checking ok alone would not notice it.
  ASSERT_TRUE(r.ok) << r.error.message;
  EXPECT_EQ(Int(*r.reply, "n"), 0) << RelaxedJson(*r.reply);
  EXPECT_EQ(Int(*r.reply, "writeErrors.0.code"), 52) << RelaxedJson(*r.reply);
  EXPECT_EQ(Str(*r.reply, "writeErrors.0.errmsg"),
            "_id fields may not contain '$'-prefixed fields: $a is not valid for storage.");
  EXPECT_EQ(Find("{}").size(), 1u);
}

// {aggregate: 1} runs only stages that read no collection, and says so for any other.
TEST_F(Driver, DatabaseAggregateRefusesStagesThatNeedACollection) {
  // The pipelines fail for different reasons: the first has no stage at all, the second starts
  // with one that needs documents to read.
  struct Case {
    const char* pipeline;
    const char* errmsg;
  } cases[] = {
      {"[]", "{aggregate: 1} is not valid for an empty pipeline."},
      {R"([{"$match": {}}, {"$count": "n"}])",
       "{aggregate: 1} is not valid for '$match'; a collection is required."},
  };
  for (const Case& c : cases) {
    // The number 1 in place of a collection name makes this an aggregate on the database.
    std::string cmd =
        std::string(R"({"aggregate": 1, "pipeline": )") + c.pipeline + R"(, "cursor": {}})";
    memdb_test::CommandResult r = memdb_test::RunCommand(client_.get(), kDb, cmd.c_str());
    EXPECT_FALSE(r.ok) << c.pipeline;
    EXPECT_EQ(r.error.code, 73u) << r.error.message;
    EXPECT_STREQ(r.error.message, c.errmsg);
  }
}

// The server's own databases and system collections are not the user's to read or write;
// memdb has none of them, and a write there must not look as if it did something.
TEST_F(Driver, TheServersOwnNamespacesAreRefused) {
  if (!server_)
    GTEST_SKIP() << "on a real server the user's roles decide, and a write could "
                    "change its users";
  const std::pair<const char*, const char*> namespaces[] = {{"admin", "system.users"},
                                                            {"local", "oplog.rs"},
                                                            {"config", "system.sessions"},
                                                            {kDb, "system.views"}};
  for (const auto& [db, coll] : namespaces) {
    const std::string c = coll;
    // Three kinds of write and a read are tried in each of the four namespaces, so a check missing
    // from one command is noticed.
    for (const std::string& cmd :
         {R"({"insert": ")" + c + R"(", "documents": [{"_id": "x", "user": "admin"}]})",
          R"({"update": ")" + c + R"(", "updates": [{"q": {}, "u": {"a": 1}, "upsert": true}]})",
          R"({"delete": ")" + c + R"(", "deletes": [{"q": {}, "limit": 0}]})",
          R"({"find": ")" + c + R"("})"}) {
      memdb_test::CommandResult r = memdb_test::RunCommand(client_.get(), db, cmd.c_str());
      EXPECT_FALSE(r.ok) << db << " " << cmd;
      EXPECT_EQ(r.error.code, 13u) << r.error.message;
      // The start the message must have, for example: not authorized on admin to execute command {
      // insert: "system.users". The command name is read from the first key of the command.
      const std::string shown = std::string("not authorized on ") + db + " to execute command { " +
                                FirstKey(*Bson(cmd)) + ": \"" + c + "\"";
      // rfind with position 0 can match at the start alone, so this tests a prefix.
      EXPECT_EQ(std::string(r.error.message).rfind(shown, 0), 0u) << r.error.message;
      // The inserted document ends in "admin", so this text would appear if the message printed
      // the command in full.
      EXPECT_EQ(std::string(r.error.message).find("admin\" }"), std::string::npos)
          << "the documents are not shown: " << r.error.message;
    }
  }
  // Stored JavaScript is the user's.
  memdb_test::CommandResult js = memdb_test::RunCommand(
      client_.get(), kDb, R"({"insert": "system.js", "documents": [{"_id": "f"}]})");
  EXPECT_TRUE(js.ok) << js.error.message;
  // TearDown drops the test's own collection and not this one, so it is removed here.
  memdb_test::RunCommand(client_.get(), kDb, R"({"drop": "system.js"})");
}

struct SessionDeleter {
  void operator()(mongoc_client_session_t* s) const { mongoc_client_session_destroy(s); }
};

// A cursor opened with noCursorTimeout in a session lives as long as the session, and a
// client that goes away ends its sessions.
TEST_F(Driver, AClientThatEndsItsSessionsLeavesNoCursorsBehind) {
  if (!server_) GTEST_SKIP() << "a real server reaps ended sessions' cursors minutes later";
  InsertNumbered(10);
  // A second client, because closing it is part of the test while client_ has to stay usable for
  // the last getMore.
  memdb_test::ClientPtr owner = memdb_test::Connect(server_->port(), memdb_test::kPassword);
  bson_error_t error;
  // Declared after owner, so that on an early return the session is destroyed before the client it
  // belongs to.
  std::unique_ptr<mongoc_client_session_t, SessionDeleter> session(
      mongoc_client_start_session(owner.get(), nullptr, &error));
  ASSERT_TRUE(session) << error.message;
  leaseq::BsonPtr opts = leaseq::NewBson();
  // Adds the session's id to the options. Commands sent with opts run in that session, which ties
  // the cursor to it.
  ASSERT_TRUE(mongoc_client_session_append(session.get(), opts.get(), &error)) << error.message;
  // Returns the cursor id from the reply, or -1 if the command failed. Code 43 is an accepted
  // failure because the last call expects it; other codes fail the test. It writes to the shared
  // `error`, which the final check reads.
  auto run = [&](mongoc_client_t* client, const std::string& json, const bson_t* with) {
    Reply reply;
    bool ok = mongoc_client_command_with_opts(client, kDb, Bson(json).get(), nullptr, with,
                                              reply.get(), &error);
    EXPECT_TRUE(ok || error.code == 43u) << error.message;
    return ok ? Int64(*reply, "cursor.id") : -1;
  };
  // Two of ten documents in the first batch leave the cursor open, with an id above 0.
  const int64_t id =
      run(owner.get(), R"({"find": ")" + name_ + R"(", "batchSize": 2, "noCursorTimeout": true})",
          opts.get());
  ASSERT_GT(id, 0);
  const std::string more = R"({"getMore": {"$numberLong": ")" + std::to_string(id) +
                           R"("}, "collection": ")" + name_ + R"(", "batchSize": 2})";
  // The same id in the reply means that the cursor is alive and has more to give while its session
  // lasts.
  EXPECT_EQ(run(owner.get(), more, opts.get()), id);
  // The session goes back to its client first; the client then ends it on the server when it is
  // destroyed itself.
  session.reset();
  owner.reset();  // sends endSessions
  // Sent by the other client and without a session, so the failure shows that the cursor is gone
  // and not that the closed client cannot send.
  EXPECT_EQ(run(client_.get(), more, nullptr), -1);
  EXPECT_EQ(error.code, 43u) << error.message;
}

namespace unique {

// The unique partial index leaseq keeps task keys with, and the writes it refuses.
const char* const kKeyIndex = R"({"createIndexes": "$coll", "indexes": [
    {"key": {"queue": 1, "key": 1}, "name": "queue_1_key_1", "unique": true,
     "partialFilterExpression": {"key": {"$exists": true}}}]})";

}  // namespace unique

TEST_F(Driver, AUniquePartialIndexRefusesDuplicateKeysAsTheServerDoes) {
  memdb_test::CommandResult r = Command(client_.get(), unique::kKeyIndex, name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  // The full text is compared, not just the code, so the collection, the index name and the key
  // values have to be in the message in this form.
  const std::string dup_a = "E11000 duplicate key error collection: " + std::string(kDb) + "." +
                            name_ + R"( index: queue_1_key_1 dup key: { queue: "q", key: "a" })";
  // Documents without the field are outside the index: any number of them.
  r = Command(client_.get(), R"({"insert": "$coll", "documents": [
      {"_id": 1, "queue": "q", "key": "a"}, {"_id": 2, "queue": "q"}, {"_id": 3, "queue": "q"},
      {"_id": 4, "queue": "other", "key": "a"}]})",
              name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  // Documents 2 and 3 share a queue but have no key, and 4 has the key "a" in another queue, so
  // none of them collides with 1.
  EXPECT_EQ(Int(*r.reply, "n"), 4) << RelaxedJson(*r.reply);

  bson_error_t error;
  EXPECT_FALSE(mongoc_collection_insert_one(
      coll_.get(), Bson(R"({"queue": "q", "key": "a"})").get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 11000u);
  EXPECT_EQ(std::string(error.message), dup_a);

  // Unordered: each duplicate fails alone, against stored documents and earlier ones of the
  // same insert; ordered: the first failure ends the insert.
  r = Command(client_.get(), R"({"insert": "$coll", "ordered": false, "documents": [
      {"_id": 10, "queue": "q", "key": "b"}, {"_id": 11, "queue": "q", "key": "a"},
      {"_id": 12, "queue": "q", "key": "c"}, {"_id": 13, "queue": "q", "key": "b"}]})",
              name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  // 10 and 12 are stored. 11 collides with stored document 1, and 13 with 10 from this same
  // insert, so the error indexes are 1 and 3.
  EXPECT_EQ(Int(*r.reply, "n"), 2) << RelaxedJson(*r.reply);
  EXPECT_EQ(Int(*r.reply, "writeErrors.0.index"), 1);
  EXPECT_EQ(Int(*r.reply, "writeErrors.0.code"), 11000);
  EXPECT_EQ(Int(*r.reply, "writeErrors.0.keyPattern.queue"), 1) << RelaxedJson(*r.reply);
  EXPECT_EQ(Str(*r.reply, "writeErrors.0.keyValue.key"), "a") << RelaxedJson(*r.reply);
  EXPECT_EQ(Str(*r.reply, "writeErrors.0.errmsg"), dup_a);
  EXPECT_EQ(Int(*r.reply, "writeErrors.1.index"), 3);
  EXPECT_EQ(Str(*r.reply, "writeErrors.1.keyValue.key"), "b");
  r = Command(client_.get(), R"({"insert": "$coll", "documents": [
      {"_id": 20, "queue": "q", "key": "d"}, {"_id": 21, "queue": "q", "key": "d"},
      {"_id": 22, "queue": "q", "key": "e"}]})",
              name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  // Inserts are ordered by default: 20 goes in, 21 fails, and 22 is not tried, so key "e" is not
  // found below.
  EXPECT_EQ(Int(*r.reply, "n"), 1) << RelaxedJson(*r.reply);
  EXPECT_EQ(Int(*r.reply, "writeErrors.0.index"), 1);
  EXPECT_EQ(Find(R"({"key": "e"})").size(), 0u);

  // An update onto a taken key, an upsert that would insert one, a findAndModify upsert.
  r = Command(client_.get(), R"({"update": "$coll", "updates": [
      {"q": {"_id": 10}, "u": {"$set": {"key": "a"}}},
      {"q": {"queue": "q", "key": "c", "n": 1}, "u": {"$set": {"x": 1}}, "upsert": true},
      {"q": {"_id": 2}, "u": {"$set": {"key": "f"}}}]})",
              name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  // The first update collides and ends the ordered list, so the valid change to document 2 is not
  // made either.
  EXPECT_EQ(Int(*r.reply, "nModified"), 0) << RelaxedJson(*r.reply);
  EXPECT_EQ(Int(*r.reply, "writeErrors.0.index"), 0) << RelaxedJson(*r.reply);
  EXPECT_EQ(Int(*r.reply, "writeErrors.0.code"), 11000);
  EXPECT_EQ(Str(*r.reply, "writeErrors.0.errmsg"), dup_a);
  r = Command(client_.get(), R"({"update": "$coll", "ordered": false, "updates": [
      {"q": {"queue": "q", "key": "c", "n": 1}, "u": {"$set": {"x": 1}}, "upsert": true},
      {"q": {"_id": 2}, "u": {"$set": {"key": "f"}}}]})",
              name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  // Unordered, the upsert fails and the update after it still runs. The query asks for n = 1,
  // which document 12 lacks, so the upsert would insert a second document with queue "q" and key
  // "c".
  EXPECT_EQ(Int(*r.reply, "writeErrors.0.index"), 0) << RelaxedJson(*r.reply);
  EXPECT_EQ(Str(*r.reply, "writeErrors.0.keyValue.key"), "c") << RelaxedJson(*r.reply);
  EXPECT_EQ(Int(*r.reply, "nModified"), 1) << RelaxedJson(*r.reply);
  r = Command(client_.get(),
              R"({"findAndModify": "$coll", "query": {"queue": "q", "key": "b", "n": 1},
                                 "update": {"$set": {"x": 1}}, "upsert": true})",
              name_);
  EXPECT_FALSE(r.ok);
  // Here the duplicate fails the command itself, so the code is at the top level, with keyValue
  // and keyPattern beside it, and not under writeErrors.
  EXPECT_EQ(r.error.code, 11000u) << r.error.message;
  EXPECT_EQ(Str(*r.reply, "keyValue.key"), "b") << RelaxedJson(*r.reply);
  EXPECT_EQ(Int(*r.reply, "keyPattern.key"), 1) << RelaxedJson(*r.reply);

  // A deleted key is free again; the key index finds by queue and key.
  ASSERT_TRUE(mongoc_collection_delete_one(coll_.get(), Bson(R"({"_id": 1})").get(), nullptr,
                                           nullptr, &error));
  // Works only if the delete took the entry of document 1 out of the index as well.
  EXPECT_TRUE(mongoc_collection_insert_one(coll_.get(),
                                           Bson(R"({"_id": 30, "queue": "q", "key": "a"})").get(),
                                           nullptr, nullptr, &error))
      << error.message;
  EXPECT_EQ(Find(R"({"queue": "q", "key": "a"})"),
            std::vector<std::string>{Canon(R"({"_id": 30, "queue": "q", "key": "a"})")});
  // Left in queue "q" are 2, 3, 10, 12, 20 and 30. Those without a key have to be found too,
  // although the partial index does not contain them.
  EXPECT_EQ(Find(R"({"queue": "q"})", R"({"projection": {"_id": 1}})").size(), 6u);

  CursorPtr listed(mongoc_collection_find_indexes_with_opts(coll_.get(), nullptr));
  const bson_t* def;
  std::vector<std::string> defs;
  while (mongoc_cursor_next(listed.get(), &def)) defs.push_back(RelaxedJson(*def));
  // The "_id" index comes first, so the new one is defs[1].
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[1], Canon(R"({"v": 2, "key": {"queue": 1, "key": 1}, "name": "queue_1_key_1",
                              "unique": true, "partialFilterExpression": {"key": {"$exists": true}}})"));

  // Building a unique index over duplicates fails and leaves no index.
  r = Command(client_.get(), R"({"createIndexes": "$coll", "indexes": [
      {"key": {"queue": 1}, "name": "queue_1", "unique": true}]})",
              name_);
  // Several documents share queue "q", and this index has no partial filter to leave some of them
  // out.
  EXPECT_EQ(r.error.code, 11000u) << r.error.message;
  EXPECT_NE(std::string(r.error.message).find("dup key: { queue: \"q\" }"), std::string::npos)
      << r.error.message;
}

// A TTL index: the monitor deletes what expired and nothing else. MongoDB's monitor runs
// every 60 s; against memdb the test makes it run often and waits for it, however slow.
TEST_F(Driver, ATtlIndexDeletesExpiredDocuments) {
  memdb_test::CommandResult r = Command(client_.get(), R"({"createIndexes": "$coll", "indexes": [
      {"key": {"expires_at": 1}, "name": "expires_at_1", "expireAfterSeconds": 0}]})",
                                        name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto date = [](int64_t ms) {
    return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + "\"}}";
  };
  // Document 1 expired a minute ago and 2 has an hour left. 3 holds a string and 4 no field, so
  // neither can expire. 5 holds an array, where the earliest date decides, so it has expired as
  // well.
  r = Command(client_.get(),
              R"({"insert": "$coll", "documents": [)"
              R"({"_id": 1, "expires_at": )" +
                  date(now - 60000) + "}," + R"({"_id": 2, "expires_at": )" + date(now + 3600000) +
                  "}," + R"({"_id": 3, "expires_at": "tomorrow"}, {"_id": 4},)" +
                  R"({"_id": 5, "expires_at": [)" + date(now + 3600000) + "," + date(now - 60000) +
                  "]}]}",
              name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  ASSERT_EQ(Int(*r.reply, "n"), 5) << RelaxedJson(*r.reply);
  CursorPtr listed(mongoc_collection_find_indexes_with_opts(coll_.get(), nullptr));
  const bson_t* def;
  std::vector<std::string> defs;
  while (mongoc_cursor_next(listed.get(), &def)) defs.push_back(RelaxedJson(*def));
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[1], Canon(R"({"v": 2, "key": {"expires_at": 1}, "name": "expires_at_1",
                              "expireAfterSeconds": 0})"));
  // The definition has been checked by now; what follows needs a monitor whose period the test can
  // set.
  if (!server_) GTEST_SKIP() << "the server's TTL monitor runs once a minute";

  // Shortened after the documents are stored, so the insert reply above has been checked before
  // the quick passes begin.
  server_->server().SetTtlMonitorPeriod(std::chrono::milliseconds(20));
  auto ids = [&] { return Find("{}", R"({"projection": {"_id": 1}})"); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until two documents are gone, for up to 60 seconds on the steady clock, which a change
  // of the system time does not disturb. A timeout just ends the loop, and the comparison below
  // then fails with the ids still present.
  while (ids().size() > 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Comparing the ids and not their number also notices a monitor that removed the wrong two
  // documents.
  EXPECT_EQ(ids(), (std::vector<std::string>{Canon(R"({"_id": 2})"), Canon(R"({"_id": 3})"),
                                             Canon(R"({"_id": 4})")}));
}

}  // namespace
}  // namespace memdb_engine_test
