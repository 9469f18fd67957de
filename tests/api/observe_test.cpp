// What the service shows of itself and the take that waits, over real sockets against a
// database server of the test's own: /metrics, /healthz, and takes with the header "wait".
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api.h"
#include "app/api/metered.h"
#include "app/utils/metrics.h"
#include "app/waiting/take_lines.h"
#include "http/router.h"
#include "http/server.h"
#include "support/bson_fields.h"
#include "support/exposition.h"
#include "support/fd_limit.h"
#include "support/memdb.h"
#include "support/mongo.h"
#include "support/proc.h"
#include "support/raw_client.h"
#include "support/service_suite.h"

namespace leaseq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using rawhttp::Request;
using test::Promtool;
using test::Samples;

// connections.current of the server's serverStatus, through a client of its own (counted).
int64_t ServerConnections(const test::MemdbInstance& db) {
  // A failed command and a reply without the field both come back as -1. This client is opened
  // anew for each reading and closed on return, so its own connections weigh equally in two
  // readings and cancel out in their difference.
  test::TestClient client(db);
  BsonPtr reply;
  if (!client.Command("admin", *test::Bson(R"({"serverStatus": 1})"), &reply)) return -1;
  return test::IntField(*reply, "connections.current", -1);
}

// The server is shared by the tests of the suite, so its counters carry over from one test to the
// next. Tests therefore compare two scrapes and never expect an absolute count.
class Observe : public test::ServiceSuite {
 protected:
  // A failed connect is recorded and the client is returned all the same, because gtest's ASSERT
  // macros work only in functions that return void.
  static std::unique_ptr<rawhttp::Client> Connect() {
    auto c = std::make_unique<rawhttp::Client>();
    EXPECT_TRUE(c->Connect("127.0.0.1", server_->Port(), 120));
    return c;
  }
  // Opens a connection for this one exchange and closes it on return. When no response arrives the
  // failure is recorded and a default Response is returned, so the caller's own checks go on
  // without touching an empty optional.
  static rawhttp::Response Call(std::string_view method, std::string_view path,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view body = "") {
    auto c = Connect();
    EXPECT_TRUE(c->Send(Request(method, path, headers, body)));
    // A response to HEAD may announce a Content-Length yet carries no body, so the reader has to
    // be told not to wait for one.
    std::optional<rawhttp::Response> resp = c->ReadResponse(method == "HEAD");
    EXPECT_TRUE(resp.has_value()) << method << " " << path;
    return resp.value_or(rawhttp::Response{});
  }
  int Put(std::string_view body = R"({"payload":{"n":1},"seconds_to_execute":60})") {
    return Call("POST", "/api/v1/put", {{"queue", queue_}}, body).status;
  }
  // nullopt sends no "wait" header at all, while an empty string sends the header with an empty
  // value. The first is a plain take, the second is a refused request.
  rawhttp::Response Take(std::optional<std::string> wait = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers = {{"queue", queue_}};
    if (wait) headers.emplace_back("wait", *wait);
    return Call("GET", "/api/v1/take", headers);
  }
  // A scrape is itself a request and counts under the route /metrics, but only after its body has
  // been written: of two scrapes, the second shows the first and not itself.
  static std::map<std::string, double> Scrape() {
    return Samples(Call("GET", "/metrics", {}).body);
  }
  // Waits (bounded) until no take waits any more: their threads have left the line.
  static bool NoneWaiting() {
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      // Waiting() adds up the takes of all queues, so one waiter on any other queue keeps this
      // from returning true.
      if (Waiting() == 0) return true;
    }
    return false;
  }
};

TEST_F(Observe, HealthzAnswersOk) {
  rawhttp::Response r = Call("GET", "/healthz", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Observe, MetricsCountAKnownSequenceOfRequests) {
  const std::map<std::string, double> before = Scrape();
  ASSERT_EQ(Put(), 202);
  const std::string taken = Take().body;
  ASSERT_NE(taken, R"({"task":null})");
  // The marker "id":" is 6 characters long, so the cut starts at the first of the id's 24 hex
  // digits. The assertion above matters: without a task find() gives npos, and npos + 6 wraps
  // round to 5, which would cut out unrelated text.
  const std::string id = taken.substr(taken.find("\"id\":\"") + 6, 24);
  // The only task is leased by now, so this take answers 200 without a claim. That is why the
  // route moves by 2 below while claims won move by 1.
  EXPECT_EQ(Take().body, R"({"task":null})");
  EXPECT_EQ(Take("0").status, 400);
  // Finishing is idempotent: the same id sent twice gets 202 both times, though only the first
  // call deletes a task.
  EXPECT_EQ(Call("POST", "/api/v1/finish", {}, R"({"id":")" + id + R"("})").status, 202);
  EXPECT_EQ(Call("POST", "/api/v1/finish", {}, R"({"id":")" + id + R"("})").status, 202);
  EXPECT_EQ(Call("POST", "/api/v1/finish", {}, "{").status, 400);
  // Paths without a handler share the label "other", so clients cannot add new series by asking
  // for made-up paths.
  EXPECT_EQ(Call("GET", "/nowhere", {}).status, 404);
  EXPECT_EQ(Call("GET", "/api//v1/take", {}).status, 301);
  {
    auto c = Connect();  // a request the server refuses before any handler
    // HTTP/1.1 requires a Host header and this request has none. It counts in
    // leaseq_http_refused_total and not under a route.
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(c->ReadResponse()->status, 400);
  }

  rawhttp::Response scrape = Call("GET", "/metrics", {});
  EXPECT_EQ(scrape.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::map<std::string, double> after = Samples(scrape.body);
  // A labelled series may be missing until its first event, so an absent sample counts as 0. If
  // the sample appears only in the second scrape with value 1, it has moved by 1.
  auto moved = [&](const std::string& sample) {
    auto at = [&](const std::map<std::string, double>& m) {
      auto it = m.find(sample);
      return it == m.end() ? 0.0 : it->second;
    };
    return at(after) - at(before);
  };
  // The keys are looked up as plain text, so label order and quoting must match the scrape
  // exactly. The histogram rows follow from the status rows: 2 takes with 200 and 1 with 400 make
  // 3 observations, and the cumulative +Inf bucket holds all of them.
  const std::pair<const char*, double> expected[] = {
      {R"(leaseq_http_requests_total{route="/api/v1/put",status="202"})", 1},
      {R"(leaseq_http_requests_total{route="/api/v1/take",status="200"})", 2},
      {R"(leaseq_http_requests_total{route="/api/v1/take",status="400"})", 1},
      {R"(leaseq_http_requests_total{route="/api/v1/finish",status="202"})", 2},
      {R"(leaseq_http_requests_total{route="/api/v1/finish",status="400"})", 1},
      {R"(leaseq_http_requests_total{route="other",status="404"})", 1},
      {R"(leaseq_http_requests_total{route="other",status="301"})", 1},
      {R"(leaseq_http_requests_total{route="/metrics",status="200"})", 1},  // the first scrape
      {R"(leaseq_http_request_duration_seconds_count{route="/api/v1/take"})", 3},
      {R"(leaseq_http_request_duration_seconds_bucket{route="/api/v1/take",le="+Inf"})", 3},
      {R"(leaseq_http_refused_total{status="400"})", 1},
      {R"(leaseq_claims_total{outcome="won"})", 1},
      {R"(leaseq_claims_total{outcome="failed"})", 0},
      {"leaseq_tasks_put_total", 1},
      {"leaseq_tasks_finished_total", 1},  // the second finish found nothing to delete
      {"leaseq_waiting_takes", 0},
  };
  for (const auto& [sample, n] : expected) EXPECT_EQ(moved(sample), n) << sample;
  EXPECT_EQ(after.count("leaseq_diagnostic_lines_dropped_total"), 1u);
  // The scraping connection is open, the ones before it closed (bounded wait: the server
  // counts a connection out once its thread ends).
  EXPECT_GE(after.at("leaseq_http_open_connections"), 1);
  for (const char* process : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                              "process_open_fds", "process_start_time_seconds", "leaseq_threads"}) {
    // A missing sample is read as 0 and fails the comparison with its name printed, where at()
    // alone would throw.
    EXPECT_GT(after.count(process) ? after.at(process) : 0, 0) << process;
  }
}

TEST_F(Observe, MetricsCountDatabaseErrorsByOperation) {
  if (db_->external()) GTEST_SKIP() << "fail points are set only on memdb";
  const std::map<std::string, double> before = Scrape();
  // The fail point is used up by one command: the first put below fails with 500, the second goes
  // through with 202.
  ASSERT_TRUE(client_->FailCommand("insert", 2, 1));
  EXPECT_EQ(Put(), 500);
  ASSERT_EQ(Put(), 202);
  ASSERT_TRUE(client_->FailCommand("delete", 2, 1));
  // The id is well formed but belongs to no task. It gets past parsing and reaches the delete
  // command, where the fail point strikes.
  EXPECT_EQ(Call("POST", "/api/v1/finish", {}, R"({"id":"0123456789abcdef01234567"})").status, 500);
  // Lease control and the dead tasks count theirs too, each under its own name.
  const std::string token = R"({"id":"0123456789abcdef01234567","attempt":0)";
  // The token is left without its closing brace, and each body here adds its own fields and closes
  // it. Extend and release both send update, dead and redrive both send find, so the metric's
  // label has to name the operation and cannot be taken from the command.
  const struct {
    const char* command;
    const char* path;
    std::string body;
  } failing[] = {
      {"update", "/api/v1/extend", token + R"(,"seconds":5})"},
      {"update", "/api/v1/release", token + "}"},
      {"find", "/api/v1/dead", "{}"},
      {"find", "/api/v1/redrive", R"({"all":true})"},
  };
  for (const auto& f : failing) {
    ASSERT_TRUE(client_->FailCommand(f.command, 2, 1));
    EXPECT_EQ(Call("POST", f.path, {}, f.body).status, 500) << f.path;
  }
  const std::map<std::string, double> after = Scrape();
  auto moved = [&](const std::string& sample) {
    return (after.count(sample) ? after.at(sample) : 0) -
           (before.count(sample) ? before.at(sample) : 0);
  };
  EXPECT_EQ(moved(R"(leaseq_database_errors_total{operation="insert"})"), 1);
  EXPECT_EQ(moved(R"(leaseq_database_errors_total{operation="delete"})"), 1);
  for (const char* op : {"extend", "release", "dead", "redrive"}) {
    EXPECT_EQ(moved(std::string(R"(leaseq_database_errors_total{operation=")") + op + R"("})"), 1)
        << op;
  }
  // Two puts were sent, but the one that failed in the database must not count as a task put. The
  // same holds for the failed finish below.
  EXPECT_EQ(moved("leaseq_tasks_put_total"), 1);
  EXPECT_EQ(moved("leaseq_tasks_finished_total"), 0);
}

TEST_F(Observe, MetricsPassPromtool) {
  const std::optional<std::string> promtool = Promtool();
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  // A put and a take first, so that the checked text also contains labelled series and histogram
  // buckets for real requests.
  ASSERT_EQ(Put(), 202);
  ASSERT_EQ(Take().status, 200);
  ASSERT_NO_FATAL_FAILURE(test::ExpectPromtoolPasses(*promtool, Call("GET", "/metrics", {}).body));
}

TEST_F(Observe, WaitOutsideOneToSixtyIsRefusedBeforeAnyClaim) {
  ASSERT_EQ(Put(), 202);
  // 0 and 61 lie just outside the range. The others are forms a lenient number parser might let
  // through: strtol, for example, reads "5s" as 5 and "1.5" as 1.
  for (const char* wait : {"0", "61", "-1", "+5", "1.5", "5s", "abc", "", "0x10", "100000"}) {
    SCOPED_TRACE(wait);
    rawhttp::Response r = Take(std::string(wait));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
  }
  // None of them claimed the task.
  EXPECT_NE(Take().body.find(R"("attempt":0)"), std::string::npos);
}

TEST_F(Observe, AWaitingTakeAnswersAtOnceWhenATaskIsFree) {
  ASSERT_EQ(Put(), 202);
  const auto start = Clock::now();
  rawhttp::Response r = Take("30");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("attempt":0,"payload":{"n":1})"), std::string::npos) << r.body;
  EXPECT_LT(Clock::now() - start, 20s);  // a hang guard: it must not have waited the 30 s
}

TEST_F(Observe, AWaitingTakeWithNothingToTakeAnswersNullWhenTimeIsUp) {
  const auto start = Clock::now();
  rawhttp::Response r = Take("1");
  // The clock starts before the connection is opened, so the measured time includes the whole wait
  // on the server and cannot fall short of 1 s unless the server answered too early.
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"task":null})");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s);
}

TEST_F(Observe, AWaitingTakeWakesForAPutThroughThisInstance) {
  // Idle for 600 ms, the waiter's own re-checks are 250 ms apart by then and the next one
  // falls about 200 ms after the put: an answer within 50 ms is the put's wake-up. One
  // round of three must make it, so that a loaded machine delaying a thread cannot fail it.
  auto fastest = Clock::duration::max();
  for (int round = 0; round < 3; ++round) {
    auto waiter = Connect();
    // Sent without reading the answer, so that this thread is free to do the put while the take
    // waits on its own connection.
    ASSERT_TRUE(waiter->Send(Request("GET", "/api/v1/take", {{"queue", queue_}, {"wait", "30"}})));
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(Put(), 202);
    // Taken after the put's 202 has been read, so the put's own round trip is left out. The
    // waiter's answer may already have arrived by then, which gives a latency near zero.
    const auto put = Clock::now();
    std::optional<rawhttp::Response> r = waiter->ReadResponse();
    const auto latency = Clock::now() - put;
    ASSERT_TRUE(r.has_value());
    // Each round's task stays leased for 60 s, so the next round again starts with nothing free
    // and its take has to wait.
    EXPECT_NE(r->body.find(R"("attempt":0)"), std::string::npos) << r->body;
    std::printf("put to waiting take: %.1f ms\n",
                std::chrono::duration<double, std::milli>(latency).count());
    fastest = std::min(fastest, latency);
  }
  EXPECT_LT(fastest, 50ms);
}

TEST_F(Observe, AWaitingTakeFindsATaskPutElsewhere) {
  auto waiter = Connect();
  ASSERT_TRUE(waiter->Send(Request("GET", "/api/v1/take", {{"queue", queue_}, {"wait", "30"}})));
  // Gives the take time to find the queue empty and begin waiting. A task inserted earlier could
  // be found by the first check, which would prove nothing about the later ones.
  std::this_thread::sleep_for(300ms);
  // As another instance of the service would write it: nobody here is told.
  ASSERT_TRUE(client_->Insert(*test::Bson(R"({"queue": ")" + queue_ + R"(", "payload": {"far": 1},
      "put_at": {"$date": 0}, "available_from": {"$date": 0}, "seconds_to_execute": 60,
      "taken_at": null, "attempts": 0})")));
  // Only the waiter's own re-check of the database can find this task. If it never did, the wait
  // would end after 30 s with a null task and the payload check would fail.
  std::optional<rawhttp::Response> r = waiter->ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->body.find(R"("payload":{"far":1})"), std::string::npos) << r->body;
}

TEST_F(Observe, AWaitingTakeWhoseClientLeavesClaimsNothing) {
  {
    auto waiter = Connect();
    ASSERT_TRUE(waiter->Send(Request("GET", "/api/v1/take", {{"queue", queue_}, {"wait", "30"}})));
    std::this_thread::sleep_for(300ms);
    // Shows that the take really was waiting before its client goes away. Without this the test
    // could pass on a request that had not yet reached the line.
    ASSERT_EQ(Waiting(), 1);
  }  // closes
  ASSERT_EQ(Put(), 202);
  // The take below must come after the abandoned one has left the line. Otherwise a late claim by
  // it could go unnoticed.
  EXPECT_TRUE(NoneWaiting());
  // The task is still there for the next take, never claimed.
  EXPECT_NE(Take().body.find(R"("attempt":0)"), std::string::npos);
}

TEST_F(Observe, StatsCountEachStateOfAQueue) {
  // Through the service: two free, one delayed, then one of the free ones taken.
  ASSERT_EQ(Put(), 202);
  ASSERT_EQ(Put(), 202);
  ASSERT_EQ(Put(R"({"payload":{"n":2},"delay":60000000000})"), 202);
  ASSERT_NE(Take().body, R"({"task":null})");
  // As an earlier version wrote them, without free_at: free for 100 s, leased, delayed.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Builds a task that became available at the moment it was put, with a null taken_at when no
  // claim is given. $numberLong keeps the milliseconds as a 64-bit value.
  auto legacy = [&](int64_t available, std::optional<int64_t> taken) {
    const std::string taken_at =
        taken ? R"({"$date": {"$numberLong": ")" + std::to_string(*taken) + R"("}})" : "null";
    return test::Bson(R"({"queue": ")" + queue_ + R"(", "payload": null,
        "put_at": {"$date": {"$numberLong": ")" +
                      std::to_string(available) + R"("}},
        "available_from": {"$date": {"$numberLong": ")" +
                      std::to_string(available) + R"("}},
        "seconds_to_execute": 60, "taken_at": )" +
                      taken_at + R"(, "attempts": 0})");
  };
  ASSERT_TRUE(client_->Insert(*legacy(now - 100'000, std::nullopt)));
  // Taken 1 s ago with 60 s to execute, so its lease has about 59 s left and it counts as leased
  // throughout the test.
  ASSERT_TRUE(client_->Insert(*legacy(now - 5'000, now - 1'000)));
  ASSERT_TRUE(client_->Insert(*legacy(now + 60'000, std::nullopt)));
  // The second dead task belongs to another queue. A count that ignored the queue would give 2
  // instead of 1.
  ASSERT_TRUE(client_->Command(
      "queues", *test::Bson(R"({"insert": "dead_tasks", "documents": [
      {"queue": ")" + queue_ +
                            R"(", "payload": null, "died_at": {"$date": 0}, "reason": "x"},
      {"queue": "other-)" + queue_ +
                            R"(", "payload": null, "died_at": {"$date": 0}, "reason": "x"}]})")));

  rawhttp::Response r = Call("GET", "/api/v1/stats", {{"queue", queue_}});
  ASSERT_EQ(r.status, 200);
  boost::json::value v = boost::json::parse(r.body);
  EXPECT_EQ(v.at("queue").as_string(), queue_);
  EXPECT_EQ(v.at("ready").as_int64(), 2);    // one put, one legacy
  EXPECT_EQ(v.at("delayed").as_int64(), 2);  // one put with a delay, one legacy
  EXPECT_EQ(v.at("leased").as_int64(), 2);   // one taken here, one legacy
  EXPECT_EQ(v.at("dead").as_int64(), 1);
  // The task free for 100 s sets this value, as the remaining put is only moments old. The bounds
  // leave room for rounding and a slow run, yet would catch a value in milliseconds, near 100000.
  const double oldest = v.at("oldest_ready_seconds").to_number<double>();
  EXPECT_GE(oldest, 99);
  EXPECT_LT(oldest, 200);
}

TEST_F(Observe, StatsOfAnEmptyQueueAndOnADatabaseError) {
  rawhttp::Response r = Call("GET", "/api/v1/stats", {{"queue", queue_}});
  ASSERT_EQ(r.status, 200);
  // Comparing the whole body pins the field order too, and shows that an empty queue answers with
  // zeros and not with 404 or missing fields.
  EXPECT_EQ(r.body, R"({"queue":")" + queue_ +
                        R"(","ready":0,"delayed":0,"leased":0,"dead":0,"oldest_ready_seconds":0})");
  if (db_->external()) GTEST_SKIP() << "fail points are set only on memdb";
  // When one of the counts fails the answer is 500 with an empty body, so no partial figures are
  // given out.
  ASSERT_TRUE(client_->FailCommand("count", 2, 1));
  r = Call("GET", "/api/v1/stats", {{"queue", queue_}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

TEST_F(Observe, TwoHundredWaitingTakesHoldOnlyAFewDatabaseConnections) {
  if (db_->external()) GTEST_SKIP() << "counts the connections of a server of the test's own";
  constexpr int kWaiters = 200;
  const int64_t before = ServerConnections(*db_);
  // Rules out the -1 of a failed reading, which would distort the difference taken below.
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<rawhttp::Client>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(Connect());
    // A queue each: each waiter leads its own line and checks on its own backoff.
    const std::string queue = queue_ + "-" + std::to_string(i);
    ASSERT_TRUE(
        waiters.back()->Send(Request("GET", "/api/v1/take", {{"queue", queue}, {"wait", "4"}})));
  }
  // All the takes must be waiting at once, so the last has to join before the first one's 4 s run
  // out. The deadline only keeps the loop from hanging; the assertion after it then reports how
  // many had joined.
  for (auto until = Clock::now() + 60s; Waiting() < kWaiters && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(Waiting(), kWaiters);
  EXPECT_EQ(Scrape()["leaseq_waiting_takes"], kWaiters);
  std::this_thread::sleep_for(500ms);  // a few rounds of checks
  const int64_t during = ServerConnections(*db_);
  std::printf("database connections: %lld before, %lld with %d takes waiting\n",
              static_cast<long long>(before), static_cast<long long>(during), kWaiters);
  // The pool's monitor, the few checks that run at once, and some slack.
  EXPECT_LE(during - before, 12);
  // The waits run side by side, so reading the answers one after another takes about 4 s in all
  // and not 200 times 4 s. Early answers stay in their sockets until read.
  for (auto& waiter : waiters) {
    std::optional<rawhttp::Response> r = waiter->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, R"({"task":null})");
  }
  // A client can have its answer before its take has left the line, so the gauge is read only
  // after the count has dropped to 0.
  ASSERT_TRUE(NoneWaiting());
  EXPECT_EQ(Scrape()["leaseq_waiting_takes"], 0);
}

}  // namespace
}  // namespace leaseq

namespace leaseq {
namespace {

// Takes that wait hold no thread (a thread each would be 500 more), and puts through this
// instance wake them: each of the 500 gets a task of its own.
TEST_F(Observe, FiveHundredWaitingTakesHoldNoThreadAndPutsWakeEach) {
  constexpr int kWaiters = 500;
  // Server and clients run in this process, so each connection uses two descriptors: 2 * 500 + 200
  // gives 1200. If the limit cannot be raised that far, the test is skipped with the reason.
  if (std::string why; !test::RaiseOpenFiles(2 * kWaiters + 200, &why)) GTEST_SKIP() << why;
  // The server's handler pool may grow to its bound meanwhile: 128 threads.
  const long before = test::ProcStatus(getpid(), "Threads");
  std::vector<std::unique_ptr<rawhttp::Client>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(Connect());
    // All of them wait on the same queue, so each put must wake a take from one shared line of
    // 500.
    ASSERT_TRUE(
        waiters.back()->Send(Request("GET", "/api/v1/take", {{"queue", queue_}, {"wait", "60"}})));
  }
  for (auto until = Clock::now() + 30s; Waiting() < kWaiters && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(Waiting(), kWaiters);
  const long during = test::ProcStatus(getpid(), "Threads");
  std::printf("threads: %ld before, %ld with %d takes waiting\n", before, during, kWaiters);
  // Allows 144 more threads than before: the pool's 128 and 16 to spare. That is far below the 500
  // that one thread per take would add.
  EXPECT_LE(during, before + 128 + 16);

  // The puts share one kept-open connection, and each answer is read before the next request is
  // sent.
  auto producer = Connect();
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_TRUE(producer->Send(Request("POST", "/api/v1/put", {{"queue", queue_}},
                                       R"({"payload":{"n":1},"seconds_to_execute":60})")));
    std::optional<rawhttp::Response> r = producer->ReadResponse();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202);
  }
  std::set<std::string> ids;
  // Which waiter gets which task is left open, so the answers can be read in the order of
  // connecting.
  for (auto& waiter : waiters) {
    std::optional<rawhttp::Response> r = waiter->ReadResponse();
    ASSERT_TRUE(r.has_value());
    const size_t at = r->body.find("\"id\":\"");
    ASSERT_NE(at, std::string::npos) << r->body;
    // A set drops duplicates, so it reaches 500 only if no task was handed to two waiters.
    ids.insert(r->body.substr(at + 6, 24));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kWaiters));
  EXPECT_TRUE(NoneWaiting());
}

}  // namespace
}  // namespace leaseq
