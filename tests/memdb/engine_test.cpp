// The server with its engine: data commands through the driver, and how
// authentication, the fail point and the size limits meet them.
#include <gtest/gtest.h>

#include <string>

#include "support/bson_fields.h"
#include "support/memdb_server.h"

namespace memdb_test {
namespace {

// Runs data commands against a memdb server through the MongoDB C driver and checks the replies,
// the stored documents and the counters that serverStatus reports. The fixture holds the server,
// one client and a handle on queues.tasks; the tests write and read through Insert and Find, and
// go to RunCommand for administrative commands or RawConnection to skip the driver's login.
// Counter checks depend on the exact number of calls before them, so an added Find or Insert can
// change the expected values.
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

using leaseq::test::IntField;

class MemdbWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test goes on with a null client
    // or collection.
    ASSERT_EQ(fixture_.error(), "");
    client_ = Connect(fixture_.port(), kPassword);
    tasks_.reset(mongoc_client_get_collection(client_.get(), "queues", "tasks"));
  }

  bool Insert(const char* json, bson_error_t* error) {
    return mongoc_collection_insert_one(tasks_.get(), Bson(json).get(), nullptr, nullptr, error);
  }

  // Every document matching `filter`, read in batches of `batch_size`.
  std::vector<std::string> Find(const char* filter, int batch_size, bson_error_t* error) {
    // The batch size decides how many getMore commands follow the find, which the counter checks
    // rely on.
    std::string opts = R"({"batchSize": )" + std::to_string(batch_size) + "}";
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(tasks_.get(), Bson(filter).get(),
                                                               Bson(opts.c_str()).get(), nullptr);
    std::vector<std::string> found;
    // The cursor owns the document and may reuse it on the next call, so each one is copied out as
    // JSON text.
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) found.push_back(RelaxedJson(*doc));
    // The error has to be read before the cursor is destroyed. Documents received before a failure
    // are still returned, so callers must look at the error to tell a short result from a complete
    // one.
    mongoc_cursor_error(cursor, error);
    mongoc_cursor_destroy(cursor);
    return found;
  }

  // Members are destroyed in reverse order: the collection goes before the client it came from,
  // and both before the server. Keep this order.
  ServerFixture fixture_;
  ClientPtr client_;
  CollectionPtr tasks_;
};

TEST_F(MemdbWithEngine, CrudThroughTheDriver) {
  bson_error_t error{};
  for (int i = 0; i < 7; ++i) {
    std::string doc =
        R"({"_id": )" + std::to_string(i) + R"(, "queue": "mail", "n": )" + std::to_string(i) + "}";
    ASSERT_TRUE(Insert(doc.c_str(), &error)) << error.message;
  }
  // Seven documents in batches of two take a find and three getMores.
  std::vector<std::string> found = Find(R"({"queue": "mail"})", 2, &error);
  // The batches hold _id 0-1, 2-3, 4-5 and 6; the short last one ends the cursor, so no empty
  // fourth getMore follows.
  EXPECT_EQ(error.code, 0u) << error.message;
  ASSERT_EQ(found.size(), 7u);
  EXPECT_EQ(found[6], R"({ "_id" : 6, "queue" : "mail", "n" : 6 })");

  ASSERT_TRUE(mongoc_collection_update_one(tasks_.get(), Bson(R"({"_id": 3})").get(),
                                           Bson(R"({"$set": {"n": 30}})").get(), nullptr, nullptr,
                                           &error))
      << error.message;
  // A batch size of 10 exceeds what is stored, so this find and the next finish in one reply and
  // leave the getMore count at three.
  EXPECT_EQ(Find(R"({"n": 30})", 10, &error).size(), 1u);
  ASSERT_TRUE(mongoc_collection_delete_one(tasks_.get(), Bson(R"({"_id": 3})").get(), nullptr,
                                           nullptr, &error))
      << error.message;
  EXPECT_EQ(Find("{}", 10, &error).size(), 6u);

  CommandResult status = RunCommand(client_.get(), "admin", R"({"serverStatus": 1})");
  ASSERT_TRUE(status.ok);
  // These are running totals, so deleting _id 3 does not bring the inserted count back to six.
  EXPECT_EQ(IntField(*status.reply, "metrics.document.inserted"), 7) << RelaxedJson(*status.reply);
  EXPECT_EQ(IntField(*status.reply, "metrics.document.updated"), 1);
  EXPECT_EQ(IntField(*status.reply, "metrics.document.deleted"), 1);
  EXPECT_GE(IntField(*status.reply, "metrics.document.returned"), 7 + 1 + 6);
  // Inserts count documents; the first find's three getMores count apart from it.
  const std::pair<const char*, int64_t> ops[] = {{"opcounters.insert", 7},
                                                 {"opcounters.query", 3},
                                                 {"opcounters.getmore", 3},
                                                 {"opcounters.update", 1},
                                                 {"opcounters.delete", 1}};
  for (const auto& [path, n] : ops) EXPECT_EQ(IntField(*status.reply, path), n) << path;
  EXPECT_GE(IntField(*status.reply, "opcounters.command"), 1);  // serverStatus itself at least
}

// metrics.commands counts each command once under its name, failures apart, so that a
// benchmark can read round trips from it.
TEST_F(MemdbWithEngine, ServerStatusCountsCommands) {
  // The lambda returns a value, so it can't use ASSERT_TRUE, which returns void; a failed command
  // yields INT64_MIN instead.
  auto count = [&](const char* path) {
    CommandResult status = RunCommand(client_.get(), "admin", R"({"serverStatus": 1})");
    EXPECT_TRUE(status.ok);
    return status.ok ? IntField(*status.reply, path) : INT64_MIN;
  };
  // Starting values are taken first, so the checks below compare differences and don't depend on
  // earlier commands.
  const int64_t finds = count("metrics.commands.find.total");
  const int64_t failed = count("metrics.commands.find.failed");
  const int64_t fams = count("metrics.commands.findAndModify.total");
  const int64_t unknown = count("metrics.commands.<UNKNOWN>");
  bson_error_t error{};
  ASSERT_TRUE(Insert(R"({"_id": 1, "queue": "mail"})", &error)) << error.message;
  Find("{}", 10, &error);
  Find("{}", 10, &error);
  Find(R"({"$bogus": 1})", 10, &error);  // refused: counted as failed
  EXPECT_TRUE(RunCommand(client_.get(), "queues",
                         R"({"findAndModify": "tasks", "query": {}, "update": {"$set": {"n": 1}}})")
                  .ok);
  EXPECT_FALSE(RunCommand(client_.get(), "queues", R"({"noSuchCommand": 1})").ok);
  // Two good finds and the refused one make three: a failure counts in the total as well as in
  // failed.
  EXPECT_EQ(count("metrics.commands.find.total") - finds, 3);
  EXPECT_EQ(count("metrics.commands.find.failed") - failed, 1);
  EXPECT_EQ(count("metrics.commands.findAndModify.total") - fams, 1);
  EXPECT_EQ(count("metrics.commands.<UNKNOWN>") - unknown, 1);
}

TEST_F(MemdbWithEngine, DataCommandsNeedAuthentication) {
  // A raw connection sends the find without logging in, which the fixture's client would do by
  // itself.
  RawConnection raw(fixture_.port());
  ASSERT_TRUE(raw.Send(OpMsg(1, R"({"find": "tasks", "filter": {}, "$db": "queues"})")));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(IntField(*reply->command, "code"), 13) << RelaxedJson(*reply->command);
}

TEST_F(MemdbWithEngine, FailPointOnDataCommands) {
  bson_error_t error{};
  ASSERT_TRUE(Insert(R"({"queue": "mail"})", &error)) << error.message;
  CommandResult r = RunCommand(client_.get(), "admin",
                               R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                                   "data": {"failCommands": ["find"], "errorCode": 8}})");
  ASSERT_TRUE(r.ok) << r.error.message;
  Find("{}", 10, &error);
  EXPECT_EQ(error.code, 8u) << error.message;
  // With times set to 1 the first find used up the fail point, so this one reaches the stored
  // document.
  EXPECT_EQ(Find("{}", 10, &error).size(), 1u);

  r = RunCommand(client_.get(), "admin",
                 R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                     "data": {"failCommands": ["insert"], "closeConnection": true}})");
  ASSERT_TRUE(r.ok) << r.error.message;
  EXPECT_FALSE(Insert(R"({"queue": "mail"})", &error));
  // The connection closes without a reply, so the driver reports a stream error and not a server
  // code.
  EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << error.message;
  // The closed insert was not applied; the next one is, on a new connection.
  EXPECT_TRUE(Insert(R"({"queue": "mail"})", &error)) << error.message;
  // One document from the start plus the last insert; a third would mean the closed insert had
  // been applied.
  EXPECT_EQ(Find("{}", 10, &error).size(), 2u);
}

TEST_F(MemdbWithEngine, DocumentJustOverTheUserLimitIsRefusedAndNotStored) {
  // Within the driver's 16 KiB allowance, so the server is the one to refuse it.
  leaseq::BsonPtr doc = leaseq::NewBson();
  // The filler alone is 16,777,216 bytes. Lengths, type, key and terminators add 13, so the
  // document is just over 16 MiB and far inside the extra 16,384 bytes, even with the _id the
  // driver adds.
  std::string filler(16 * 1024 * 1024, 'x');
  bson_append_utf8(doc.get(), "s", -1, filler.data(), static_cast<int>(filler.size()));
  bson_error_t error{};
  EXPECT_FALSE(mongoc_collection_insert_one(tasks_.get(), doc.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 10334u) << error.message;
  EXPECT_NE(std::string(error.message).find("object to insert too large"), std::string::npos)
      << error.message;
  EXPECT_TRUE(Find("{}", 10, &error).empty());
}

}  // namespace
}  // namespace memdb_test
