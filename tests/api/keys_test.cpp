// Puts with a key over real sockets: the answer's id and created, the members refused,
// batch puts, and a key kept after the finish.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/raw_client.h"
#include "support/service_suite.h"

namespace leaseq {
namespace {

using rawhttp::Headers;

// Drives puts that carry a key through the HTTP endpoints and checks the answers against each
// other and against what Stored() finds. Call sends one request on a fresh connection under the
// fixture's queue_, Put reads id and created from a 202 answer, and TakenId leases the next free
// task. The steps of a test build on each other: the first put of a key yields the id that later
// puts and takes are compared with, so their order matters.
class KeyedPut : public test::ServiceSuite {
 protected:
  rawhttp::Response Call(std::string_view path, std::string_view body, Headers headers = {}) {
    headers.emplace_back("queue", queue_);
    rawhttp::Client c;
    EXPECT_TRUE(c.Connect("127.0.0.1", server_->Port(), 120));
    EXPECT_TRUE(c.Send(rawhttp::Request("POST", path, headers, body, rawhttp::Length::kAlways)));
    return c.ReadResponse().value_or(rawhttp::Response{});
  }
  // A 202 put's answer: (id, created).
  std::pair<std::string, bool> Put(std::string_view body, Headers headers = {}) {
    const rawhttp::Response r = Call("/api/v1/put", body, std::move(headers));
    EXPECT_EQ(r.status, 202) << r.body;
    // A put without a key or preference answers 202 with an empty body, which the parser would
    // throw on; the pair of an empty id and false lets the caller's comparison fail instead.
    if (r.status != 202 || r.body.empty()) return {"", false};
    const boost::json::object answer = boost::json::parse(r.body).as_object();
    // Exactly id and created: a third member in the answer fails here.
    EXPECT_EQ(answer.size(), 2u) << r.body;
    return {std::string(answer.at("id").as_string()), answer.at("created").as_bool()};
  }
  std::string TakenId() {
    const rawhttp::Response r = Call("/api/v1/take", "");
    EXPECT_EQ(r.status, 200) << r.body;
    const boost::json::value task = boost::json::parse(r.body).at("task");
    // A take with nothing to hand out still answers 200, with a null task, which becomes the empty
    // string here.
    return task.is_null() ? "" : std::string(task.at("id").as_string());
  }
};

TEST_F(KeyedPut, AnswersTheIdAndWhetherItStoredTheTask) {
  const auto [id, created] = Put(R"({"key": "a", "payload": {"n": 1}})");
  EXPECT_EQ(id.size(), 24u);
  EXPECT_TRUE(created);
  // The second payload is dropped: the same id comes back with created false, and one document
  // remains stored.
  EXPECT_EQ(Put(R"({"key": "a", "payload": {"n": 2}})"), std::make_pair(id, false));
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(TakenId(), id);

  // Without a key the answer stays empty, unless the request prefers the id.
  const rawhttp::Response plain = Call("/api/v1/put", "{}");
  EXPECT_EQ(plain.status, 202);
  EXPECT_EQ(plain.body, "");
  // The second form hides the preference in a comma list, in other letter case and with a
  // parameter after it.
  for (const char* prefer : {"return=id", "respond-async, Return=ID;x=1"}) {
    SCOPED_TRACE(prefer);
    const auto [other, made] = Put("{}", {{"Prefer", prefer}});
    EXPECT_EQ(other.size(), 24u);
    EXPECT_TRUE(made);
  }
  EXPECT_EQ(Call("/api/v1/put", "{}", {{"Prefer", "return=minimal"}}).body, "");
  // Five: the task of key "a", which stays stored while leased, the plain put, the two that prefer
  // the id, and the one with return=minimal.
  EXPECT_EQ(Stored().size(), 5u);
}

TEST_F(KeyedPut, RefusesKeysItCannotKeep) {
  const std::string longest(512, 'k');
  // The limit is 512 characters, so the second body, with one more k, is refused. A
  // key_ttl_seconds of 5 needs a key beside it, while 0 passes without one, and a null key counts
  // as no key.
  const struct {
    std::string body;
    int status;
  } cases[] = {
      {R"({"key": ")" + longest + R"("})", 202},
      {R"({"key": ")" + longest + R"(k"})", 400},
      {R"({"key": 5})", 400},
      {R"({"key": "t", "key_ttl_seconds": -1})", 400},
      {R"({"key": "t", "key_ttl_seconds": "5"})", 400},
      {R"({"key_ttl_seconds": 5})", 400},
      {R"({"key_ttl_seconds": 0})", 202},
      {R"({"key": null})", 202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    EXPECT_EQ(Call("/api/v1/put", c.body).status, c.status);
  }
  // One document for each 202 above: the longest key, the ttl of 0 and the null key.
  EXPECT_EQ(Stored().size(), 3u);
}

TEST_F(KeyedPut, BatchPutsCarryAKeyPerItem) {
  const rawhttp::Response r = Call("/api/v1/batch/put", R"({"tasks": [
      {"key": "a"}, {"key": "b"}, {"key": "a"}, {}, {"key": 5}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::array results = boost::json::parse(r.body).at("results").as_array();
  ASSERT_EQ(results.size(), 5u);
  const std::vector<int64_t> statuses = {
      results[0].at("status").as_int64(), results[1].at("status").as_int64(),
      results[2].at("status").as_int64(), results[3].at("status").as_int64(),
      results[4].at("status").as_int64()};
  EXPECT_EQ(statuses, (std::vector<int64_t>{202, 202, 202, 202, 400}));
  EXPECT_TRUE(results[0].at("created").as_bool());
  EXPECT_TRUE(results[1].at("created").as_bool());
  // The third item repeats the key of the first inside the same batch, so it gets that item's id
  // and stores nothing.
  EXPECT_FALSE(results[2].at("created").as_bool());
  EXPECT_EQ(results[2].at("id"), results[0].at("id"));
  EXPECT_EQ(results[3].as_object().size(), 1u) << "no key, no Prefer: the status alone";
  EXPECT_EQ(results[4].as_object().size(), 1u);
  // "a", "b" and the item without a key; the repeat and the refused item add none.
  EXPECT_EQ(Stored().size(), 3u);
}

TEST_F(KeyedPut, AFinishedKeyStaysReservedForItsTtl) {
  // An hour outlasts the test, so the reservation cannot run out between the steps below.
  const auto [id, created] = Put(R"({"key": "t", "key_ttl_seconds": 3600})");
  ASSERT_TRUE(created);
  ASSERT_EQ(TakenId(), id);
  ASSERT_EQ(Call("/api/v1/finish", R"({"id": ")" + id + R"(", "attempt": 0})").status, 202);
  EXPECT_EQ(Put(R"({"key": "t"})"), std::make_pair(id, false));
  // The reservation is no task: nothing to take, nothing counted.
  EXPECT_EQ(TakenId(), "");
  const rawhttp::Response stats = Call("/api/v1/stats", "");
  ASSERT_EQ(stats.status, 200);
  const boost::json::value counts = boost::json::parse(stats.body);
  EXPECT_EQ(counts.at("ready").as_int64() + counts.at("delayed").as_int64() +
                counts.at("leased").as_int64(),
            0)
      << stats.body;
  EXPECT_EQ(Call("/api/v1/finish", R"({"id": ")" + id + R"("})").status, 202);
  EXPECT_EQ(Put(R"({"key": "t"})"), std::make_pair(id, false)) << "a repeated finish keeps it";
  // Nor do the administration endpoints show it, or purge it.
  for (const char* state : {"ready", "delayed", "leased"}) {
    SCOPED_TRACE(state);
    const rawhttp::Response peek =
        Call("/api/v1/peek", std::string(R"({"state": ")") + state + R"("})");
    ASSERT_EQ(peek.status, 200);
    EXPECT_TRUE(boost::json::parse(peek.body).at("tasks").as_array().empty()) << peek.body;
  }
  const rawhttp::Response task = Call("/api/v1/task", R"({"id": ")" + id + R"("})");
  ASSERT_EQ(task.status, 200);
  EXPECT_TRUE(boost::json::parse(task.body).at("task").is_null()) << task.body;
  const rawhttp::Response purged =
      Call("/api/v1/purge", R"({"what": "all", "confirm": ")" + queue_ + R"("})");
  ASSERT_EQ(purged.status, 200) << purged.body;
  EXPECT_EQ(boost::json::parse(purged.body).at("purged").as_int64(), 0);
  // The purge counted 0, and this put shows that it also left the reservation in place.
  EXPECT_EQ(Put(R"({"key": "t"})"), std::make_pair(id, false));
}

}  // namespace
}  // namespace leaseq
