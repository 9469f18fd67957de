// CRUD and cursors through the MongoDB C driver, against memdb in this process or
// against the server in LEASEQ_TEST_MONGO_HOST (password in LEASEQ_TEST_MONGO_PASSWORD).
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../memdb/support.h"
#include "support.h"

namespace memdb_engine_test {
namespace {

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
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
  Reply() { bson_init(&doc_); }
  ~Reply() { bson_destroy(&doc_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bson_t* get() { return &doc_; }
  const bson_t& operator*() const { return doc_; }

 private:
  bson_t doc_;
};

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = std::getenv("LEASEQ_TEST_MONGO_HOST");
    if (host != nullptr && *host) {
      memdb_test::InitDriver();
      const char* pw = std::getenv("LEASEQ_TEST_MONGO_PASSWORD");
      std::string uri = std::string("mongodb://mongo:") + EscapeUserInfo(pw ? pw : "") + "@" +
                        host + ":27017/?serverSelectionTimeoutMS=5000";
      client_.reset(mongoc_client_new(uri.c_str()));
    } else {
      server_ = std::make_unique<memdb_test::ServerFixture>();
      ASSERT_EQ(server_->error(), "");
      client_ = memdb_test::Connect(server_->port(), memdb_test::kPassword);
    }
    ASSERT_TRUE(client_);
    name_ = std::string("c_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    coll_.reset(mongoc_client_get_collection(client_.get(), kDb, name_.c_str()));
    mongoc_collection_drop(coll_.get(), nullptr);  // left over from an earlier run, if any
  }

  void TearDown() override {
    if (coll_) mongoc_collection_drop(coll_.get(), nullptr);
  }

  static std::string EscapeUserInfo(const char* s) {
    std::string out;
    for (; *s; ++s) {
      unsigned char c = static_cast<unsigned char>(*s);
      if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        char buf[4];
        snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  void InsertNumbered(int count) {
    std::vector<leaseq::BsonPtr> docs;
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
    CursorPtr cursor(mongoc_collection_find_with_opts(coll_.get(), Parse(filter).get(),
                                                      Parse(opts).get(), nullptr));
    std::vector<std::string> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(Json(*doc));
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
    return out;
  }

  std::unique_ptr<memdb_test::ServerFixture> server_;
  memdb_test::ClientPtr client_;
  CollectionPtr coll_;
  std::string name_;
};

TEST_F(Driver, InsertFindUpdateDeleteAndCount) {
  bson_error_t error;
  leaseq::BsonPtr a =
      Parse(R"({"queue": "mail", "at": {"$date": "2024-01-01T00:00:00Z"}, "attempts": 0})");
  leaseq::BsonPtr b =
      Parse(R"({"queue": "mail", "at": {"$date": "2024-01-02T00:00:00Z"}, "attempts": 0})");
  leaseq::BsonPtr c =
      Parse(R"({"queue": "sms", "at": {"$date": "2024-01-01T00:00:00Z"}, "attempts": 0})");
  const bson_t* docs[] = {a.get(), b.get(), c.get()};
  ASSERT_TRUE(mongoc_collection_insert_many(coll_.get(), docs, 3, nullptr, nullptr, &error))
      << error.message;
  const char* due = R"({"queue": "mail", "at": {"$lte": {"$date": "2024-01-01T12:00:00Z"}}})";
  std::vector<std::string> found = Find(due, R"({"projection": {"_id": 0}})");
  EXPECT_EQ(found,
            std::vector<std::string>{Canon(
                R"({"queue": "mail", "at": {"$date": "2024-01-01T00:00:00Z"}, "attempts": 0})")});

  auto reply = std::make_unique<Reply>();
  ASSERT_TRUE(mongoc_collection_update_one(
      coll_.get(), Parse(due).get(),
      Parse(R"({"$set": {"taken": true}, "$inc": {"attempts": 1}})").get(), nullptr, reply->get(),
      &error))
      << error.message;
  EXPECT_EQ(Int(**reply, "matchedCount"), 1);
  EXPECT_EQ(Int(**reply, "modifiedCount"), 1);
  reply = std::make_unique<Reply>();
  ASSERT_TRUE(mongoc_collection_update_many(coll_.get(), Parse(R"({"queue": "mail"})").get(),
                                            Parse(R"({"$inc": {"attempts": 1}})").get(), nullptr,
                                            reply->get(), &error));
  EXPECT_EQ(Int(**reply, "modifiedCount"), 2);
  EXPECT_EQ(Find(R"({"attempts": 2})").size(), 1u);

  reply = std::make_unique<Reply>();
  ASSERT_TRUE(mongoc_collection_replace_one(coll_.get(), Parse(R"({"queue": "push"})").get(),
                                            Parse(R"({"queue": "push", "attempts": 0})").get(),
                                            Parse(R"({"upsert": true})").get(), reply->get(),
                                            &error))
      << error.message;
  EXPECT_EQ(Int(**reply, "upsertedCount"), 1) << Json(**reply);

  EXPECT_EQ(
      mongoc_collection_count_documents(coll_.get(), Parse(R"({"attempts": {"$gte": 1}})").get(),
                                        nullptr, nullptr, nullptr, &error),
      2)
      << error.message;
  EXPECT_EQ(mongoc_collection_count_documents(coll_.get(), Parse(R"({"queue": "none"})").get(),
                                              nullptr, nullptr, nullptr, &error),
            0)
      << error.message;
  EXPECT_EQ(
      mongoc_collection_estimated_document_count(coll_.get(), nullptr, nullptr, nullptr, &error), 4)
      << error.message;

  reply = std::make_unique<Reply>();
  ASSERT_TRUE(mongoc_collection_delete_one(coll_.get(), Parse(R"({"queue": "mail"})").get(),
                                           nullptr, reply->get(), &error));
  EXPECT_EQ(Int(**reply, "deletedCount"), 1);
  reply = std::make_unique<Reply>();
  ASSERT_TRUE(
      mongoc_collection_delete_many(coll_.get(), Parse("{}").get(), nullptr, reply->get(), &error));
  EXPECT_EQ(Int(**reply, "deletedCount"), 3);
}

TEST_F(Driver, ServerErrorsReachTheCaller) {
  bson_error_t error;
  leaseq::BsonPtr doc = Parse(R"({"_id": 1})");
  ASSERT_TRUE(mongoc_collection_insert_one(coll_.get(), doc.get(), nullptr, nullptr, &error));
  EXPECT_FALSE(mongoc_collection_insert_one(coll_.get(), doc.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 11000u) << error.message;

  CursorPtr cursor(mongoc_collection_find_with_opts(
      coll_.get(), Parse(R"({"a": {"$whatever": 1}})").get(), nullptr, nullptr));
  const bson_t* out;
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &out));
  ASSERT_TRUE(mongoc_cursor_error(cursor.get(), &error));
  EXPECT_EQ(error.code, 2u) << error.message;

  EXPECT_FALSE(mongoc_collection_update_one(coll_.get(), Parse(R"({"_id": 1})").get(),
                                            Parse(R"({"$set": {"_id": 2}})").get(), nullptr,
                                            nullptr, &error));
  EXPECT_EQ(error.code, 66u) << error.message;
}

TEST_F(Driver, CursorsAcrossBatchesSortProjectionAndLimits) {
  InsertNumbered(1000);
  std::vector<std::string> all = Find("{}", R"({"batchSize": 64, "projection": {"_id": 0}})");
  ASSERT_EQ(all.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(all[i], Canon(R"({"n": )" + std::to_string(i) + "}"));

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
  CursorPtr cursor(mongoc_collection_find_with_opts(coll_.get(), Parse("{}").get(),
                                                    Parse(R"({"batchSize": 10})").get(), nullptr));
  const bson_t* doc;
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &doc));
  int64_t id = mongoc_cursor_get_id(cursor.get());
  ASSERT_NE(id, 0);
  cursor.reset();

  leaseq::BsonPtr cmd = leaseq::NewBson();
  BSON_APPEND_INT64(cmd.get(), "getMore", id);
  BSON_APPEND_UTF8(cmd.get(), "collection", name_.c_str());
  Reply reply;
  bson_error_t error;
  EXPECT_FALSE(
      mongoc_client_command_simple(client_.get(), kDb, cmd.get(), nullptr, reply.get(), &error));
  EXPECT_EQ(error.code, 43u) << error.message;
}

// Runs a command written as JSON, with the test's collection for "$coll".
memdb_test::CommandResult Command(mongoc_client_t* client, std::string json,
                                  const std::string& coll) {
  for (size_t at; (at = json.find("$coll")) != std::string::npos;) json.replace(at, 5, coll);
  return memdb_test::RunCommand(client, kDb, json.c_str());
}

TEST_F(Driver, IndexesAreCreatedOnceListedAndDropped) {
  const char* create = R"({"createIndexes": "$coll", "indexes": [
      {"key": {"queue": 1, "free_at": 1}, "name": "queue_1_free_at_1"},
      {"key": {"a.b": -1}, "name": "a.b_-1"}]})";
  memdb_test::CommandResult r = Command(client_.get(), create, name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  EXPECT_EQ(Int(*r.reply, "numIndexesBefore"), 1) << Json(*r.reply);
  EXPECT_EQ(Int(*r.reply, "numIndexesAfter"), 3) << Json(*r.reply);
  r = Command(client_.get(), create, name_);
  ASSERT_TRUE(r.ok) << r.error.message;
  EXPECT_EQ(Str(*r.reply, "note"), "all indexes already exist") << Json(*r.reply);
  EXPECT_EQ(Int(*r.reply, "numIndexesAfter"), 3);

  std::vector<std::string> names, keys;
  CursorPtr listed(mongoc_collection_find_indexes_with_opts(coll_.get(), nullptr));
  const bson_t* spec;
  while (mongoc_cursor_next(listed.get(), &spec)) {
    names.push_back(Str(*spec, "name"));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, spec, "key"));
    uint32_t len;
    const uint8_t* data;
    bson_iter_document(&it, &len, &data);
    bson_t key;
    bson_init_static(&key, data, len);
    keys.push_back(Json(key));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"_id_", "queue_1_free_at_1", "a.b_-1"}));
  EXPECT_EQ(keys[1], Canon(R"({"queue": 1, "free_at": 1})"));

  // The same key under another name, another key under a taken name.
  r = Command(client_.get(),
              R"({"createIndexes": "$coll", "indexes": [{"key": {"a.b": -1}, "name": "x"}]})",
              name_);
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
    BSON_APPEND_DATE_TIME(docs.back().get(), "free_at", 2000000 + i);
    ptrs.push_back(docs.back().get());
  }
  docs.push_back(
      Parse(R"({"_id": "free", "queue": "q", "available_from": {"$date": {"$numberLong": "1000"}},
                           "free_at": {"$date": {"$numberLong": "1000"}}})"));
  ptrs.push_back(docs.back().get());
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_insert_many(coll_.get(), ptrs.data(), ptrs.size(), nullptr, nullptr,
                                            &error))
      << error.message;

  const std::string find = R"({"find": "$coll", "filter": {"queue": "q",
      "free_at": {"$not": {"$gt": {"$date": {"$numberLong": "1000000"}}}},
      "available_from": {"$lte": {"$date": {"$numberLong": "1000000"}}}},
      "sort": {"free_at": 1}, "limit": 1})";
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
  }

  memdb_test::CommandResult explained = Command(
      client_.get(), R"({"explain": )" + find + R"(, "verbosity": "executionStats"})", name_);
  ASSERT_TRUE(explained.ok) << explained.error.message;
  EXPECT_EQ(Int(*explained.reply, "executionStats.nReturned"), 1) << Json(*explained.reply);
  EXPECT_LE(Int(*explained.reply, "executionStats.totalKeysExamined"), 3) << Json(*explained.reply);
  EXPECT_LE(Int(*explained.reply, "executionStats.totalDocsExamined"), 2) << Json(*explained.reply);
  std::string plan = Json(*explained.reply);
  EXPECT_NE(plan.find(R"("stage" : "IXSCAN")"), std::string::npos) << plan;
  EXPECT_NE(plan.find(R"("indexName" : "queue_1_free_at_1")"), std::string::npos) << plan;
  EXPECT_EQ(plan.find(R"("stage" : "SORT")"), std::string::npos) << plan;
}

TEST_F(Driver, LookupsByIdExamineOneDocument) {
  InsertNumbered(1000);
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_insert_one(coll_.get(), Parse(R"({"_id": "x", "n": -1})").get(),
                                           nullptr, nullptr, &error));
  for (const char* cmd :
       {R"({"find": "$coll", "filter": {"_id": "x"}})",
        R"({"update": "$coll", "updates": [{"q": {"_id": "x"}, "u": {"$inc": {"n": 1}}}]})",
        R"({"delete": "$coll", "deletes": [{"q": {"_id": "x", "n": -1}, "limit": 1}]})"}) {
    memdb_test::CommandResult explained = Command(
        client_.get(), std::string(R"({"explain": )") + cmd + R"(, "verbosity": "executionStats"})",
        name_);
    ASSERT_TRUE(explained.ok) << explained.error.message;
    EXPECT_EQ(Int(*explained.reply, "executionStats.totalDocsExamined"), 1)
        << Json(*explained.reply);
  }
  EXPECT_EQ(Find(R"({"_id": "x"})"), std::vector<std::string>{Canon(R"({"_id": "x", "n": -1})")});
}

}  // namespace
}  // namespace memdb_engine_test
