// The administration endpoints, strict bodies and refusal reasons, and the per-queue gauges,
// over real sockets against a database server of the test's own; a second service in this
// process plays another instance over the same database.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/metered.h"
#include "app/api/queue_gauges.h"
#include "app/api/reasons.h"
#include "app/storage/pauses.h"
#include "http/router.h"
#include "http/server.h"
#include "json/encode.h"
#include "support/bson_json.h"
#include "support/exposition.h"
#include "support/raw_client.h"
#include "support/service_suite.h"
#include "support/storage.h"

namespace leaseq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rawhttp::Headers;
using rawhttp::Request;
using test::Promtool;
using test::Samples;
namespace json = boost::json;

// Each call opens a connection of its own, so calls from several threads share nothing here.
// Failures are recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function that
// returns a value. When no response came, the caller gets a default-built one and goes on to its
// own checks.
rawhttp::Response CallPort(uint16_t port, std::string_view path, const Headers& headers,
                           std::string_view body = "") {
  rawhttp::Client c;
  EXPECT_TRUE(c.Connect("127.0.0.1", port, 120));
  EXPECT_TRUE(c.Send(Request("POST", path, headers, body)));
  std::optional<rawhttp::Response> resp = c.ReadResponse();
  EXPECT_TRUE(resp.has_value()) << path;
  return resp.value_or(rawhttp::Response{});
}

// A datetime as the API writes it, "2027-01-01T05:00:00.1Z" (fraction trimmed, or none),
// as the date and the seconds into it; nullopt for anything else.
std::optional<std::pair<std::string, double>> Moment(std::string_view t) {
  // The length is tested before any character is read, so a text that is too short gives false
  // instead of an index past its end.
  auto digits = [&](size_t at, size_t n) {
    if (at + n > t.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  // Used only on ranges that digits has already accepted; std::stod would throw on text that is no
  // number.
  auto num = [&](size_t at, size_t n) { return std::stod(std::string(t.substr(at, n))); };
  // The order of these tests matters. substr throws when its start lies past the end, and each
  // digits call that passes proves the text long enough for the substr after it. Once digits(17,
  // 2) holds there are at least 19 characters, and a last 'Z' makes that 20, so the subtraction of
  // 20 below cannot wrap around.
  if (!digits(0, 4) || t.substr(4, 1) != "-" || !digits(5, 2) || t.substr(7, 1) != "-" ||
      !digits(8, 2) || t.substr(10, 1) != "T" || !digits(11, 2) || t.substr(13, 1) != ":" ||
      !digits(14, 2) || t.substr(16, 1) != ":" || !digits(17, 2) || t.empty() || t.back() != 'Z') {
    return std::nullopt;
  }
  double seconds = num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2);
  // What stands between the seconds and the final 'Z'. "2027-01-01T05:00:00.1Z" has 22 characters,
  // so this takes 2 from position 19: ".1". Without a fraction it is empty.
  const std::string_view rest = t.substr(19, t.size() - 20);
  if (!rest.empty()) {
    // A point with one to three digits, so milliseconds at the finest; a lone "." is refused.
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 4 || !digits(20, rest.size() - 1)) {
      return std::nullopt;
    }
    // For the example this is std::stod("0.1"), which makes 5 * 3600 + 0.1 = 18000.1 seconds into
    // the day.
    seconds += std::stod("0" + std::string(rest));
  }
  // Pairs compare by date first and then by seconds, so they sort in time order. The texts
  // themselves would not: "05:00:00.1Z" sorts before "05:00:00Z", as '.' comes before 'Z', though
  // it is the later instant.
  return std::make_pair(std::string(t.substr(0, 10)), seconds);
}

// A body that is not JSON fails the test with its status and text shown, and a null value is
// returned.
json::value Parse(const rawhttp::Response& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.status << " " << r.body;
  return v;
}

// Another instance over the same database: its own store, pauses and server.
struct Instance {
  // Members are destroyed from the last to the first, so the server goes before the router its
  // handler points to, and the service before the pauses and the store it was built from. Keep
  // this order when adding a member.
  std::unique_ptr<Store> store;
  std::unique_ptr<PauseCache> pauses;
  std::unique_ptr<api::Service> service;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;

  // Stop comes first because the thread is inside Serve, and join waits for that to return.
  // Destroying a thread that is still joinable would end the process. Both checks are needed
  // because a failed ASSERT can leave the test before the server or the thread exists.
  ~Instance() {
    if (server) server->Stop();
    if (serving.joinable()) serving.join();
  }
};

// Adds a pause cache to the shared service of the suite, and helpers that speak to it over HTTP.
// Tests that need more than the endpoints offer go to store_ or client_ directly.
class Admin : public test::ServiceSuite {
 protected:
  // This hides the base's function of the same name, so the base has to be called by hand, and
  // first: it provides the store and the service used here.
  static void SetUpTestSuite() {
    test::ServiceSuite::SetUpTestSuite();
    // Without a service there is nothing to attach the cache to; pauses_ then stays null, which
    // the teardown copes with.
    if (service_ == nullptr) return;
    pauses_ = new PauseCache(*store_);
    service_->pauses = pauses_;
  }
  static void TearDownTestSuite() {
    // The cache was built over *store_, so it goes before the base's own teardown. Deleting null
    // does nothing, which covers a setup that stopped early.
    delete pauses_;
    pauses_ = nullptr;
    test::ServiceSuite::TearDownTestSuite();
  }

  static rawhttp::Response Call(std::string_view path, const Headers& headers,
                                std::string_view body = "") {
    return CallPort(server_->Port(), path, headers, body);
  }
  rawhttp::Response On(std::string_view path, std::string_view body = "") {
    return Call(path, {{"queue", queue_}}, body);
  }
  int Put(const std::string& queue,
          std::string_view body = R"({"payload":{"n":1},"seconds_to_execute":600})") {
    return Call("/api/v1/put", {{"queue", queue}}, body).status;
  }
  // The id of a task taken from `queue`, empty when none was.
  std::string TakeId(const std::string& queue) {
    json::value v = Parse(Call("/api/v1/take", {{"queue", queue}}));
    const json::value& task = v.at("task");
    return task.is_null() ? "" : std::string(task.at("id").as_string());
  }
  // A dead task of `queue`, written as a take that set it aside writes one.
  void AddDead(const std::string& queue) {
    // The name is pasted into the JSON text unescaped, so it must hold no quote or backslash.
    const std::string doc = R"({"queue": ")" + queue +
                            R"(", "payload": {}, "attempts": 3, "died_at": {"$date": 0},
                              "reason": "max_attempts"})";
    // In a helper, ASSERT returns only from the helper; the test that called it carries on, marked
    // as failed.
    ASSERT_TRUE(client_->InsertIn("dead_tasks", *test::Bson(doc)));
  }
  // The names of the queues from `after` on, page by page of `limit`.
  std::vector<std::string> ListAll(const std::optional<std::string>& after, int limit, int* pages) {
    std::vector<std::string> out;
    // Left unset, the first request has no "after" member at all. That differs from an empty
    // "after", which means past the queue with the empty name.
    std::optional<std::string> at = after;
    *pages = 0;
    // The guard ends the walk after 100 pages, so a cursor that never moves forward fails the
    // caller's checks instead of hanging the test.
    for (int guard = 0; guard < 100; ++guard) {
      json::object body{{"limit", limit}};
      if (at) body["after"] = *at;
      rawhttp::Response r = Call("/api/v1/queues", {}, json::serialize(body));
      EXPECT_EQ(r.status, 200) << r.body;
      json::value v = Parse(r);
      ++*pages;
      for (const json::value& q : v.at("queues").as_array()) {
        out.emplace_back(q.at("queue").as_string());
      }
      // Only null ends the list. An empty string is a valid cursor, so testing for emptiness here
      // would stop too early.
      if (v.at("next").is_null()) break;
      at = std::string(v.at("next").as_string());
    }
    return out;
  }

  static inline PauseCache* pauses_ = nullptr;
};

TEST_F(Admin, QueuesAreListedInByteOrderWithTheirCounts) {
  // Names right after queue_ in byte order are this test's alone.
  const std::string a = queue_ + "/a", b = queue_ + "/b", z = queue_ + "/z",
                    accent = queue_ + "/\xc3\xa9", dead = queue_ + "/d", paused = queue_ + "/p";
  // Queue a is put twice and one of its tasks is taken below, which leaves 1 ready and 1 leased.
  // Queue b gets a second, delayed task next, which makes 1 ready and 1 delayed.
  for (const std::string& q : {a, a, b, z, accent}) ASSERT_EQ(Put(q), 202);
  ASSERT_EQ(Put(b, R"({"payload":{},"seconds_to_execute":60,"delay":3600})"), 202);
  ASSERT_NE(TakeId(a), "");
  // This queue has nothing but a dead task, and the paused one below nothing but its setting; both
  // still have to be listed.
  AddDead(dead);
  ASSERT_EQ(Call("/api/v1/pause", {{"queue", paused}}).status, 200);
  // A setting that pauses nothing makes no queue.
  ASSERT_TRUE(client_->InsertIn("queue_settings",
                                *test::Bson(R"({"_id": ")" + queue_ + R"(/c", "paused": false})")));
  // A name stored as another type belongs to no queue.
  ASSERT_TRUE(client_->Insert(*test::Bson(R"({"queue": 7, "payload": null})")));

  // Six is exactly the number of names expected. Were "/c" listed as well, it would come between
  // "/b" and "/d" and push the accented name off the page, so the comparison of names below would
  // fail.
  rawhttp::Response r = Call("/api/v1/queues", {}, R"({"after":")" + queue_ + R"(","limit":6})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  json::value v = Parse(r);
  std::vector<std::string> names;
  std::map<std::string, json::object> by;
  for (const json::value& q : v.at("queues").as_array()) {
    names.emplace_back(q.at("queue").as_string());
    by[names.back()] = q.as_object();
  }
  // The accented name comes last because its first byte, 0xC3, is greater than 'z' (0x7A) when
  // bytes are compared as unsigned.
  EXPECT_EQ(names, (std::vector<std::string>{a, b, dead, paused, z, accent}));
  // Comparing the serialized text fixes the order of the members as well as their values. It stops
  // before the number of oldest_ready_seconds, which depends on how long the test has been
  // running.
  const std::string expected = R"({"queue":")" + a +
                               R"(","ready":1,"delayed":0,"leased":1,"dead":0,)"
                               R"("oldest_ready_seconds":)";
  EXPECT_EQ(json::serialize(by[a]).substr(0, expected.size()), expected);
  EXPECT_EQ(by[b].at("delayed").as_int64(), 1);
  EXPECT_EQ(by[b].at("ready").as_int64(), 1);
  EXPECT_EQ(by[dead].at("dead").as_int64(), 1);
  EXPECT_EQ(by[dead].at("ready").as_int64(), 0);
  EXPECT_EQ(by[paused].at("paused").as_bool(), true);
  EXPECT_EQ(by[a].at("paused").as_bool(), false);
}

TEST_F(Admin, QueuesPageByName) {
  std::vector<std::string> mine;
  for (int i = 0; i < 5; ++i) mine.push_back(queue_ + "/" + std::to_string(i));
  for (const std::string& q : mine) ASSERT_EQ(Put(q), 202);
  // Every page size lists each name once, in order, and stops.
  for (int limit : {1, 2, 4, 5, 1000}) {
    SCOPED_TRACE(limit);
    int pages = 0;
    std::vector<std::string> got = ListAll(queue_, limit, &pages);
    // Queues of other tests may follow these five, so the list can be longer. This has to be an
    // ASSERT, since the next line reads up to begin() + 5.
    ASSERT_GE(got.size(), mine.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), mine);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  }
  // Past the last name: an empty page.
  json::value past = Parse(Call("/api/v1/queues", {}, "{\"after\":\"\xf4\x8f\xbf\xbf\"}"));
  // The four bytes are U+10FFFF, the highest code point there is, so only a name beginning with it
  // could come after.
  EXPECT_EQ(json::serialize(past), R"({"queues":[],"next":null})");
  // The empty name is a queue, the first of all; a page ending there goes on after it.
  ASSERT_EQ(Put(""), 202);
  json::value first = Parse(Call("/api/v1/queues", {}, R"({"limit":1})"));
  EXPECT_EQ(first.at("queues").at(0).at("queue").as_string(), "");
  // The page ended on the empty name, so its cursor is "" and not null: there is more to read.
  ASSERT_EQ(first.at("next"), json::value(""));
  json::value second = Parse(Call("/api/v1/queues", {}, R"({"limit":1,"after":""})"));
  EXPECT_NE(second.at("queues").at(0).at("queue").as_string(), "");
  // The body may be left out; a limit outside 1..1000 or a body that cannot be read may not.
  EXPECT_EQ(Call("/api/v1/queues", {}).status, 200);
  // The limit just outside each end, wrong types for both members, JSON cut short, and valid JSON
  // that is not an object.
  for (const char* bad : {R"({"limit":0})", R"({"limit":-1})", R"({"limit":1001})",
                          R"({"limit":"5"})", R"({"after":5})", "{", "[]"}) {
    EXPECT_EQ(Call("/api/v1/queues", {}, bad).status, 400) << bad;
  }
}

TEST_F(Admin, PeekShowsEachStateInItsOrderAndClaimsNothing) {
  // Five ready tasks free since the same instant, two older ones, one delayed, one new.
  const auto at = std::chrono::system_clock::now() - 10s;
  // Five tasks with the same instant can only be told apart by id, so a page boundary falling
  // among them shows whether the cursor carries the id as well as the time.
  std::vector<InsertedTask> same;
  for (int i = 0; i < 5; ++i) {
    InsertedTask t = test::NewTask(queue_);
    t.PutAt = t.AvailableFrom = at;
    t.Payload = test::Bson(R"({"n": )" + std::to_string(i) + "}");
    same.push_back(std::move(t));
  }
  for (const Status& e : store_->InsertMany(std::move(same))) ASSERT_EQ(e, Status());
  for (int i = 0; i < 2; ++i) {
    InsertedTask t = test::NewTask(queue_);
    // With i = 0 this is 20 s before the five, with i = 1 it is 10 s before them, so the first one
    // inserted is the oldest.
    t.PutAt = t.AvailableFrom = at - std::chrono::seconds(10 * (2 - i));
    ASSERT_EQ(store_->Insert(std::move(t)), Status());
  }
  ASSERT_EQ(
      On("/api/v1/put", R"({"payload":{"later":1},"seconds_to_execute":5,"delay":3600})").status,
      202);
  ASSERT_EQ(On("/api/v1/put", R"({"payload":{"lease":1},"seconds_to_execute":600})").status, 202);
  // The take claims the oldest ready one, the first of the two older.
  const std::string leased = TakeId(queue_);
  ASSERT_NE(leased, "");

  // Page by page of 2: every ready task once, oldest first, equal instants by id.
  std::vector<std::string> ids;
  std::optional<std::string> after;
  // Seven ready tasks at two a page need four pages (2, 2, 2, 1); the bound of 10 only stops a
  // walk that would not end.
  for (int guard = 0; guard < 10; ++guard) {
    json::object body{{"limit", 2}};
    if (after) body["after"] = *after;
    json::value page = Parse(On("/api/v1/peek", json::serialize(body)));
    for (const json::value& t : page.at("tasks").as_array()) {
      ids.emplace_back(t.at("id").as_string());
      EXPECT_EQ(t.at("state").as_string(), "ready");
      EXPECT_EQ(t.at("attempt").as_int64(), 0);
      // These tasks were stored without a limit on attempts, and the member is then left out
      // instead of being written as null.
      EXPECT_FALSE(t.as_object().contains("max_attempts"));
    }
    if (page.at("next").is_null()) break;
    after = std::string(page.at("next").as_string());
  }
  // The younger of the two older, the five of one instant by id, the one put just now.
  ASSERT_EQ(ids.size(), 7u);
  // The range is half open and covers ids[1] to ids[5], the five equal ones. ids[0] is the
  // remaining older task and ids[6] the one put last.
  EXPECT_TRUE(std::is_sorted(ids.begin() + 1, ids.begin() + 6)) << "ties by id";
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 7u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), leased), 0);

  json::value delayed = Parse(On("/api/v1/peek", R"({"state":"delayed"})"));
  ASSERT_EQ(delayed.at("tasks").as_array().size(), 1u);
  EXPECT_EQ(json::serialize(delayed.at("tasks").at(0).at("payload")), R"({"later":1})");
  json::value lease = Parse(On("/api/v1/peek", R"({"state":"leased"})"));
  ASSERT_EQ(lease.at("tasks").as_array().size(), 1u);
  EXPECT_EQ(lease.at("tasks").at(0).at("id").as_string(), leased);
  // A first lease shows attempt 0, the same number its holder sends back when it finishes or
  // extends the task.
  EXPECT_EQ(lease.at("tasks").at(0).at("attempt").as_int64(), 0) << "the lease's own attempt";
  EXPECT_EQ(lease.at("tasks").at(0).at("state").as_string(), "leased");

  // Leased ones page by the end of their lease too.
  ASSERT_EQ(On("/api/v1/put", R"({"payload":{"lease":2},"seconds_to_execute":900})").status, 202);
  ASSERT_NE(TakeId(queue_), "");  // the younger of the two older, leased for 3600 s
  ASSERT_NE(TakeId(queue_), "");  // one of the five
  std::vector<std::pair<std::string, double>> leases;
  // The cursor still holds an id from the walk over ready tasks and must not be carried into this
  // one.
  after.reset();
  for (int guard = 0; guard < 10; ++guard) {
    json::object body{{"state", "leased"}, {"limit", 1}};
    if (after) body["after"] = *after;
    json::value page = Parse(On("/api/v1/peek", json::serialize(body)));
    for (const json::value& t : page.at("tasks").as_array()) {
      // The times are parsed before they are compared, because a trimmed fraction breaks the order
      // of the plain texts; this also checks the format of every free_at.
      const std::optional<std::pair<std::string, double>> at = Moment(t.at("free_at").as_string());
      ASSERT_TRUE(at) << t;
      leases.push_back(*at);
    }
    if (page.at("next").is_null()) break;
    after = std::string(page.at("next").as_string());
  }
  EXPECT_EQ(leases.size(), 3u);
  EXPECT_TRUE(std::is_sorted(leases.begin(), leases.end()));
  // Taken after the last put and take, so any difference from the second snapshot can only come
  // from the peeks in between.
  const std::vector<BsonPtr> before = Stored();

  // Nothing claimed or changed.
  for (const char* state : {"ready", "delayed", "leased"}) {
    ASSERT_EQ(On("/api/v1/peek", std::string(R"({"state":")") + state + R"("})").status, 200);
  }
  const std::vector<BsonPtr> after_peek = Stored();
  ASSERT_EQ(after_peek.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    // bson_equal compares the whole documents byte by byte, so a changed, added or reordered field
    // would show.
    EXPECT_TRUE(bson_equal(before[i].get(), after_peek[i].get())) << i;
  }
  // "dead" is no state that peek accepts, and "0123" is too short for an id. An id of the right
  // form that matches no task is not an error, as the next check shows.
  for (const char* bad : {R"({"state":"dead"})", R"({"limit":0})", R"({"limit":1001})",
                          R"({"after":"0123"})", R"({"state":1})", "{"}) {
    EXPECT_EQ(On("/api/v1/peek", bad).status, 400) << bad;
  }
  // After a task that has gone: the list ends.
  EXPECT_EQ(json::serialize(Parse(On("/api/v1/peek", R"({"after":"0123456789abcdef01234567"})"))),
            R"({"tasks":[],"next":null})");
}

TEST_F(Admin, TaskByIdWithinItsQueueOnly) {
  ASSERT_EQ(
      On("/api/v1/put", R"({"payload":{"k":"v"},"seconds_to_execute":30,"max_attempts":4})").status,
      202);
  json::value peeked = Parse(On("/api/v1/peek"));
  const std::string id(peeked.at("tasks").at(0).at("id").as_string());
  json::value got = Parse(On("/api/v1/task", R"({"id":")" + id + R"("})"));
  const json::object& task = got.at("task").as_object();
  EXPECT_EQ(task.at("id").as_string(), id);
  EXPECT_EQ(json::serialize(task.at("payload")), R"({"k":"v"})");
  EXPECT_EQ(task.at("state").as_string(), "ready");
  EXPECT_EQ(task.at("seconds_to_execute").as_int64(), 30);
  EXPECT_EQ(task.at("max_attempts").as_int64(), 4);
  EXPECT_TRUE(Moment(task.at("free_at").as_string())) << task.at("free_at");
  // Both endpoints have to describe a task in the same way, down to the order of the members.
  EXPECT_EQ(json::serialize(task), json::serialize(peeked.at("tasks").at(0)));

  // Upper case is the same id; another queue's task is none of this queue's.
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Parse(On("/api/v1/task", R"({"id":")" + upper + R"("})")).at("task").at("id"),
            json::value(id));
  rawhttp::Response other =
      Call("/api/v1/task", {{"queue", queue_ + "-other"}}, R"({"id":")" + id + R"("})");
  // A task of another queue is answered just like one that does not exist, with status and body
  // giving no hint of it.
  EXPECT_EQ(other.body, R"({"task":null})");
  for (const char* bad : {R"({"id":"xyz"})", R"({"id":""})", "{}", "", R"({"id":5})"}) {
    EXPECT_EQ(On("/api/v1/task", bad).status, 400) << bad;
  }
  // An earlier version's documents, without free_at, judged by their lease as a take does.
  const int64_t now = test::NowMs();
  // The lease is 30 s, and free_at is one millisecond after it ends. Taken 10 s ago, that is now +
  // 20,001 ms: still leased, at attempt 0. Taken 40 s ago, it is now - 9,999 ms: ready again, and
  // the lost lease counts, so attempt is 1. Never taken, it is available_from, now - 60,000 ms.
  const struct {
    int64_t taken_ago_ms;  // 0: never taken
    const char* state;
    int64_t attempt;
    int64_t free_at;
  } legacy[] = {
      {0, "ready", 0, now - 60'000},
      {10'000, "leased", 0, now - 10'000 + 30'000 + 1},
      {40'000, "ready", 1, now - 40'000 + 30'000 + 1},
  };
  for (const auto& l : legacy) {
    SCOPED_TRACE(l.taken_ago_ms);
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    const std::string hex = HexId(oid);
    // Milliseconds since 1970 do not fit in 32 bits, so they are written as $numberLong.
    const std::string taken =
        l.taken_ago_ms == 0
            ? "null"
            : R"({"$date":{"$numberLong":")" + std::to_string(now - l.taken_ago_ms) + R"("}})";
    const std::string doc =
        R"({"_id":{"$oid":")" + hex + R"("},"queue":")" + queue_ +
        R"(","payload":{},"put_at":{"$date":{"$numberLong":")" + std::to_string(now - 60'000) +
        R"("}},"available_from":{"$date":{"$numberLong":")" + std::to_string(now - 60'000) +
        R"("}},"seconds_to_execute":30,"taken_at":)" + taken + R"(,"attempts":)" +
        std::to_string(l.taken_ago_ms == 0 ? 0 : 1) + "}";
    ASSERT_TRUE(client_->Insert(*test::Bson(doc)));
    json::value found = Parse(On("/api/v1/task", R"({"id":")" + hex + R"("})"));
    EXPECT_EQ(found.at("task").at("state").as_string(), l.state);
    EXPECT_EQ(found.at("task").at("attempt").as_int64(), l.attempt);
    json::value peeked = Parse(On("/api/v1/peek"));
    for (const json::value& t : peeked.at("tasks").as_array()) {
      EXPECT_NE(t.at("id").as_string(), hex) << "peek leaves them out";
    }
    // free_at: the same instant, as the API writes it.
    rawhttp::Response again = On("/api/v1/task", R"({"id":")" + hex + R"("})");
    // The full name is needed because json alone means boost::json here. The writer's text
    // includes the quotes, so it is compared with a serialized value.
    leaseq::json::Writer expected;
    ASSERT_TRUE(expected.DateTime(l.free_at));
    EXPECT_EQ(json::serialize(Parse(again).at("task").at("free_at")), expected.str());
  }
}

TEST_F(Admin, PurgeNeedsTheNameAgainAndKeepsWhatItShould) {
  ASSERT_EQ(Put(queue_), 202);  // to be leased
  const std::string leased_id = TakeId(queue_);
  ASSERT_NE(leased_id, "");
  ASSERT_EQ(Put(queue_), 202);  // ready
  ASSERT_EQ(Put(queue_, R"({"payload":{},"seconds_to_execute":5,"delay":3600})"), 202);
  AddDead(queue_);
  // This carries the closing brace, so the texts put in front of it leave their object open.
  const std::string confirm = R"(,"confirm":")" + queue_ + R"("})";
  // Each is refused with an empty body, since these calls do not ask for reasons: no name, a wrong
  // one, a longer one, one differing in its first letter, null, an unknown "what", a missing one,
  // and bodies that cannot be read.
  const std::string refused[] = {
      R"({"what":"free"})",
      R"({"what":"free","confirm":"other"})",
      R"({"what":"free","confirm":")" + queue_ + R"(x"})",
      R"({"what":"free","confirm":"Q)" + queue_.substr(1) + R"("})",  // case counts
      R"({"what":"free","confirm":null})",
      R"({"what":"some")" + confirm,
      R"({"confirm":")" + queue_ + R"("})",
      "",
      "{",
  };
  for (const std::string& body : refused) {
    rawhttp::Response r = On("/api/v1/purge", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "") << body;
  }
  // The leased, the ready and the delayed task. The dead one is in a collection of its own and is
  // not counted here.
  EXPECT_EQ(Stored().size(), 3u) << "nothing deleted";

  // "free" takes the ready and the delayed task, 2 in all, and leaves the leased one to its
  // worker; "all" then takes that one too.
  EXPECT_EQ(On("/api/v1/purge", R"({"what":"free")" + confirm).body, R"({"purged":2})");
  json::value left = Parse(On("/api/v1/stats"));
  EXPECT_EQ(left.at("leased").as_int64(), 1);
  EXPECT_EQ(left.at("ready").as_int64() + left.at("delayed").as_int64(), 0);
  EXPECT_EQ(On("/api/v1/purge", R"({"what":"all")" + confirm).body, R"({"purged":1})");
  EXPECT_EQ(Stored().size(), 0u);
  // The worker whose task was purged: its finish finds nothing to do, its extend no lease.
  const std::string token = R"({"id":")" + leased_id + R"(","attempt":0)";
  EXPECT_EQ(Call("/api/v1/finish", {}, token + "}").status, 202);
  EXPECT_EQ(Call("/api/v1/extend", {}, token + R"(,"seconds":5})").status, 409);
  EXPECT_EQ(Call("/api/v1/release", {}, token + "}").status, 409);
  EXPECT_EQ(Parse(On("/api/v1/stats")).at("dead").as_int64(), 1) << "dead tasks stay";
  // The empty-named queue is confirmed by the empty name.
  EXPECT_EQ(Call("/api/v1/purge", {}, R"({"what":"all"})").status, 400);
  EXPECT_EQ(Call("/api/v1/purge", {}, R"({"what":"all","confirm":""})").status, 200);
}

TEST_F(Admin, APausedQueueHandsOutNothingOnEveryInstanceUntilResumed) {
  Instance other;
  other.store = test::OpenTestStore(*db_);
  other.pauses = std::make_unique<PauseCache>(*other.store);
  other.service =
      std::make_unique<api::Service>(api::Service{*other.store, put_memory_, other.pauses.get()});
  other.router = std::make_unique<http::Router>();
  api::RegisterRoutes(*other.router, *other.service);
  http::Router* router = other.router.get();
  other.server = std::make_unique<http::Server>(api::MeteredRoot(
      [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); }));
  // Port 0 lets the system choose a free port, which is why it is read back only after Listen.
  ASSERT_TRUE(other.server->Listen("127.0.0.1:0").ok());
  other.serving = std::thread([s = other.server.get()] { s->Serve(); });
  const uint16_t there = other.server->Port();

  // An instance that starts later knows the pause before its first take.
  ASSERT_EQ(store_->SetPaused(queue_ + "/before", true), Status());
  {
    // With a refresh interval of an hour, what this cache knows within the test comes from its
    // first read.
    PauseCache fresh(*other.store, std::chrono::hours(1));
    ASSERT_TRUE(fresh.AwaitFirstRead(Clock::now() + 30s));
    EXPECT_TRUE(fresh.Paused(queue_ + "/before"));
    EXPECT_FALSE(fresh.Paused(queue_));
  }

  ASSERT_EQ(Put(queue_), 202);
  EXPECT_EQ(On("/api/v1/pause").body, R"({"queue":")" + queue_ + R"(","paused":true})");
  EXPECT_EQ(On("/api/v1/pause").status, 200) << "again: still paused";
  // Here at once, for takes of every kind; puts go on.
  EXPECT_EQ(On("/api/v1/take").body, R"({"task":null})");
  EXPECT_EQ(On("/api/v1/batch/take", R"({"max":5})").body, R"({"tasks":[]})");
  EXPECT_EQ(Put(queue_), 202);
  // Both puts are still ready, so neither of the takes above claimed anything.
  EXPECT_EQ(Parse(On("/api/v1/stats")).at("ready").as_int64(), 2);
  // The pause is stored, one document for the queue.
  const std::vector<BsonPtr> stored =
      client_->FindIn("queue_settings", *test::Bson(R"({"_id": ")" + queue_ + R"("})"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(bson_has_field(stored[0].get(), "paused_at"));
  // There, within its refresh (bounded here by a generous guard, not a speed).
  bool seen = false;
  for (auto until = Clock::now() + 30s; !seen && Clock::now() < until;) {
    rawhttp::Response r = CallPort(there, "/api/v1/peek", {{"queue", queue_}});
    ASSERT_EQ(r.status, 200);
    // The cache is asked directly instead of trying a take, because a take sent before the pause
    // had arrived there would claim one of the two tasks.
    seen = other.pauses->Paused(queue_);
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(CallPort(there, "/api/v1/take", {{"queue", queue_}}).body, R"({"task":null})");

  // A take waiting there gets a task once the queue is resumed here.
  rawhttp::Response waited;
  // Only EXPECT is used until the join: a failed ASSERT would return from the test and destroy a
  // running thread, which ends the process. waited is written by the thread and read only after
  // the join, so it needs no lock.
  std::thread waiter([&] {
    waited = CallPort(there, "/api/v1/take", {{"queue", queue_}, {"wait", "60"}});
  });
  std::this_thread::sleep_for(300ms);  // not needed for the outcome: lets it start waiting
  EXPECT_EQ(On("/api/v1/resume").body, R"({"queue":")" + queue_ + R"(","paused":false})");
  waiter.join();
  EXPECT_EQ(waited.status, 200);
  // Attempt 0 means this is the first lease of the task, so no earlier take had claimed it.
  EXPECT_NE(waited.body.find(R"("attempt":0)"), std::string::npos) << waited.body;
  // Resuming deletes the queue's settings document instead of storing "paused": false.
  EXPECT_TRUE(
      client_->FindIn("queue_settings", *test::Bson(R"({"_id": ")" + queue_ + R"("})")).empty());
  // Two tasks were put and the waiter holds one, so one is left for this take.
  EXPECT_NE(TakeId(queue_), "") << "here too";
  EXPECT_EQ(On("/api/v1/resume").status, 200) << "again: still running";
}

// The settings are process-wide; each test runs in a process of its own.
TEST_F(Admin, StrictBodiesRefuseUnknownMembers) {
  // Member names match in any case even when strict. Extend is refused both ways, since ignoring
  // "secs" leaves it without its "seconds".
  const struct {
    const char* path;
    std::string body;
    int lax, strict;
  } cases[] = {
      {"/api/v1/put", R"({"payload":{"a":1},"seconds_to_execute":5})", 202, 202},
      {"/api/v1/put", R"({"Payload":{"a":1},"SECONDS_TO_EXECUTE":5})", 202, 202},
      {"/api/v1/put", R"({"to":"ada@example.org"})", 202, 400},
      {"/api/v1/put", R"({"payload":{"x":{"deep":1}},"seconds_to_exec":30})", 202, 400},
      {"/api/v1/finish", R"({"id":"0123456789abcdef01234567","attempt":0})", 202, 202},
      {"/api/v1/finish", R"({"id":"0123456789abcdef01234567","attempts":0})", 202, 400},
      {"/api/v1/extend", R"({"id":"0123456789abcdef01234567","attempt":0,"secs":5})", 400, 400},
      {"/api/v1/batch/put", R"({"tasks":[{"payload":{},"seconds_to_execute":1}]})", 200, 200},
      {"/api/v1/dead", "", 200, 200},
      {"/api/v1/dead", R"({"limit":5,"page":2})", 200, 400},
      {"/api/v1/queues", R"({"limit":5,"offset":2})", 200, 400},
  };
  // Strict runs second so that the setting is still on for the batch below.
  for (bool strict : {false, true}) {
    api::SetStrictBodies(strict);
    for (const auto& c : cases) {
      rawhttp::Response r = On(c.path, c.body);
      EXPECT_EQ(r.status, strict ? c.strict : c.lax) << strict << " " << c.path << " " << c.body;
    }
  }
  // A batch item with an unknown member fails alone.
  rawhttp::Response batch =
      On("/api/v1/batch/put",
         R"({"tasks":[{"payload":{},"seconds_to_execute":1},{"payload":{},"ttl":1}]})");
  EXPECT_EQ(batch.body, R"({"results":[{"status":202},{"status":400}]})");
  api::SetStrictBodies(false);
}

TEST_F(Admin, RefusalsGiveTheirReasonToThoseWhoAsk) {
  // Needed for the unknown_member case: with lax bodies the misspelt member would be ignored and
  // the put accepted.
  api::SetStrictBodies(true);
  const Headers ask = {{"queue", queue_}, {"error-reasons", "1"}};
  const struct {
    const char* path;
    Headers headers;
    std::string body;
    int status;
    // Empty where no reason is due: the caller did not ask, sent "0", or got an answer such as 409
    // or 202 that has no body even for those who ask.
    std::string answer;
  } cases[] = {
      {"/api/v1/put", ask, R"({"payload":{},"seconds_to_exec":3})", 400,
       R"({"error":"unknown_member","detail":"seconds_to_exec"})"},
      {"/api/v1/put", {{"queue", queue_}}, R"({"payload":{},"seconds_to_exec":3})", 400, ""},
      {"/api/v1/put", ask, "{", 400, R"({"error":"bad_request"})"},
      {"/api/v1/take",
       {{"queue", "\xff"}, {"error-reasons", "1"}},
       "",
       400,
       R"({"error":"bad_queue"})"},
      {"/api/v1/purge", ask, R"({"what":"all","confirm":"x"})", 400,
       R"({"error":"confirm_mismatch"})"},
      {"/api/v1/queues", ask, R"({"limit":0})", 400, R"({"error":"bad_limit"})"},
      {"/api/v1/put", {{"queue", queue_}, {"error-reasons", "0"}}, "{", 400, ""},
      {"/api/v1/put", ask, R"({"payload":{},"max_attempts":0})", 400,
       R"({"error":"bad_max_attempts"})"},
      {"/api/v1/put", ask, R"({"payload":{},"priority":-1})", 400, R"({"error":"bad_priority"})"},
      {"/api/v1/put", ask, R"({"payload":{},"retry":{"factor":0}})", 400,
       R"({"error":"bad_retry"})"},
      {"/api/v1/fail", ask,
       R"({"id":"0123456789abcdef01234567","attempt":0,"error":")" + std::string(4097, 'x') +
           R"("})",
       400, R"({"error":"error_too_long","detail":"error"})"},
      {"/api/v1/fail", ask, R"({"id":"0123456789abcdef01234567","attempt":0,"error":"x"})", 409,
       ""},
      {"/api/v1/take",
       {{"queue", queue_}, {"error-reasons", "1"}, {"wait", "61"}},
       "",
       400,
       R"({"error":"bad_wait"})"},
      {"/api/v1/batch/take", ask, R"({"max":0})", 400, R"({"error":"bad_max"})"},
      {"/api/v1/batch/take", ask, R"({"max":"1"})", 400, R"({"error":"bad_request"})"},
      {"/api/v1/put", ask, R"({"payload":{},"seconds_to_execute":3})", 202, ""},
  };
  for (const auto& c : cases) {
    rawhttp::Response r = Call(c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }
  if (!db_->external()) {
    // Makes the insert behind the put fail. The caller then learns only that the error is
    // internal, with no detail from the database.
    ASSERT_TRUE(client_->FailCommand("insert", 2, 1));
    rawhttp::Response failed = Call("/api/v1/put", ask, R"({"payload":{}})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"internal_error"})");
  }
  // The setting gives every caller the reasons.
  api::SetErrorReasons(true);
  // On sends no error-reasons header, so the reason in this answer comes from the setting alone.
  EXPECT_EQ(On("/api/v1/put", "{").body, R"({"error":"bad_request"})");
  api::SetErrorReasons(false);
  api::SetStrictBodies(false);
}

TEST_F(Admin, PerQueueGaugesPassPromtoolAndStopAboveTheirLimit) {
  const std::string odd = queue_ + "/quote\"back\\slash";
  ASSERT_EQ(Put(queue_), 202);
  ASSERT_EQ(Put(queue_), 202);
  ASSERT_NE(TakeId(queue_), "");
  ASSERT_EQ(Put(odd), 202);
  AddDead(queue_);
  {
    // The single Refresh below supplies the figures. The object is gone before /metrics is read,
    // so the values outlast it.
    api::QueueGauges gauges(*store_, 100'000, std::chrono::hours(1));
    ASSERT_TRUE(gauges.Refresh());
  }
  const std::string text = Call("/metrics", {}).body;
  const std::map<std::string, double> s = Samples(text);
  const std::string q = R"({queue=")" + queue_ + R"("})";
  EXPECT_EQ(s.at("leaseq_queue_ready_tasks" + q), 1);
  EXPECT_EQ(s.at("leaseq_queue_leased_tasks" + q), 1);
  EXPECT_EQ(s.at("leaseq_queue_dead_tasks" + q), 1);
  EXPECT_EQ(s.at("leaseq_queue_delayed_tasks" + q), 0);
  EXPECT_GE(s.at("leaseq_queue_oldest_ready_seconds" + q), 0);
  // In the exposition format a quote in a label value is written \" and a backslash \\, so the odd
  // name appears here in its escaped form.
  EXPECT_EQ(s.count(R"(leaseq_queue_ready_tasks{queue=")" + queue_ + R"(/quote\"back\\slash"})"),
            1u);
  EXPECT_GE(s.at("leaseq_queue_gauges_queues"), 2);

  if (const std::optional<std::string> promtool = Promtool()) {
    // A fatal failure inside the helper would return only from the helper; this macro ends the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(test::ExpectPromtoolPasses(*promtool, text));
  } else {
    std::printf("promtool is not installed (Debian package prometheus): not checked\n");
  }

  // Above the limit: how many were found, and no queue's series.
  {
    // Two queues against a limit of 1. The series from the first Refresh are still in this
    // process, so the last check also shows that going over the limit removes them.
    api::QueueGauges gauges(*store_, 1, std::chrono::hours(1));
    ASSERT_TRUE(gauges.Refresh());
  }
  const std::map<std::string, double> over = Samples(Call("/metrics", {}).body);
  EXPECT_EQ(over.at("leaseq_queue_gauges_queues"), 2);
  EXPECT_EQ(over.at("leaseq_queue_gauges_max_queues"), 1);
  EXPECT_EQ(over.count("leaseq_queue_ready_tasks" + q), 0u);
}

}  // namespace
}  // namespace leaseq
