// Database faults under the running service: memdb's "failCommand" fail point and control
// of the memdb process. Whatever fails must answer 500 (or succeed), never hang or lie, and
// no acknowledged task may be lost.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "support/mongo.h"
#include "system/service.h"

namespace leaseq::systest {
namespace {

using namespace std::chrono_literals;

struct Taken {
  int status = 0;
  std::string id;  // empty for {"task":null}
  int64_t attempt = -1;
};

Taken TakeOne(rawhttp::Client& c, const std::string& queue) {
  Taken t;
  auto r = Call(c, "/api/v1/take", queue, "");
  if (!r) return t;
  t.status = r->status;
  if (r->status != 200) return t;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(r->body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("task")) {
    t.status = -1;
    return t;
  }
  if (v.at("task").is_null()) return t;
  t.id = std::string(v.at("task").at("id").as_string());
  t.attempt = v.at("task").at("attempt").as_int64();
  return t;
}

int Status(const std::optional<rawhttp::Response>& r) { return r ? r->status : 0; }

// The state letter of /proc/<pid>/stat ('T' when stopped), or '?'.
char ProcessState(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

bool WaitForState(pid_t pid, char state, std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (ProcessState(pid) != state) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int Put(rawhttp::Client& c, const std::string& queue, int lease = 0) {
  return Status(Call(c, "/api/v1/put", queue,
                     R"({"payload":{"k":1},"seconds_to_execute":)" + std::to_string(lease) + "}"));
}

int FinishId(rawhttp::Client& c, const std::string& id) {
  return Status(Call(c, "/api/v1/finish", std::nullopt, R"({"id":")" + id + R"("})"));
}

size_t Count(test::TestClient& db, const std::string& queue) {
  std::string error;
  size_t n = db.Find(*test::Bson(R"({"queue": ")" + queue + R"("})"), &error).size();
  EXPECT_TRUE(error.empty()) << error;
  return n;
}

bool ConfigureFailPoint(test::TestClient& db, const std::string& data) {
  std::string error;
  bool ok = db.AdminCommand(
      *test::Bson(R"({"configureFailPoint": "failCommand", "mode": {"times": 1}, "data": )" + data +
                  "}"),
      &error);
  EXPECT_TRUE(ok) << error;
  return ok;
}

// One service for the fail point cases: they leave it as they found it.
class Faults : public SharedService {
 protected:
  void SetUp() override {
    SharedService::SetUp();
    if (HasFatalFailure()) return;
    http_ = Connect();
    ASSERT_TRUE(http_);
  }

  // A lease of 0 seconds ends once the clock has left the millisecond of its claim.
  static void PastZeroLease() { std::this_thread::sleep_for(2ms); }

  // The queue holds exactly the task `id`: it is taken (attempt `attempt`), finished, gone.
  void ExpectOnlyTask(const std::string& queue, const std::string& id, int64_t attempt) {
    PastZeroLease();
    Taken t = TakeOne(*http_, queue);
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.id, id);
    EXPECT_EQ(t.attempt, attempt);
    EXPECT_EQ(FinishId(*http_, id), 202);
    EXPECT_EQ(Count(*db_, queue), 0u);
  }

  // Takes and finishes every task of `queue`; the ids seen.
  std::set<std::string> Drain(const std::string& queue) {
    PastZeroLease();
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
      Taken t = TakeOne(*http_, queue);
      EXPECT_EQ(t.status, 200);
      if (t.id.empty()) break;
      ids.insert(t.id);
      EXPECT_EQ(FinishId(*http_, t.id), 202);
    }
    EXPECT_EQ(Count(*db_, queue), 0u);
    return ids;
  }

  std::unique_ptr<rawhttp::Client> http_;
};

TEST_F(Faults, FailedCommandsAnswer500AndLoseNothing) {
  // A code that is not retryable, so the client reports the failure at once.
  const std::string kError = R"(, "errorCode": 2})";
  for (const char* command : {"insert", "findAndModify", "delete"}) {
    SCOPED_TRACE(command);
    const std::string queue = std::string("fault-") + command + "-" + test::RandomToken(6);
    // An acknowledged task that must outlive the fault; a lease of 0 frees it again at once.
    ASSERT_EQ(Put(*http_, queue), 202);
    Taken first = TakeOne(*http_, queue);
    ASSERT_FALSE(first.id.empty());
    ASSERT_TRUE(ConfigureFailPoint(
        *db_, R"({"failCommands": [")" + std::string(command) + R"("])" + kError));
    const std::string c = command;
    if (c == "insert") {
      EXPECT_EQ(Put(*http_, queue), 500);
      EXPECT_EQ(Count(*db_, queue), 1u) << "the failed put stored something";
    } else if (c == "findAndModify") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the zero lease
      Taken t = TakeOne(*http_, queue);
      EXPECT_EQ(t.status, 500);
      EXPECT_TRUE(t.id.empty());
    } else {
      EXPECT_EQ(FinishId(*http_, first.id), 500);
    }
    // A failed claim leaves the attempt count as it was: the next take sees attempt 1.
    ExpectOnlyTask(queue, first.id, 1);
  }
  if (!HasFailure()) {
    Figure(
        "faults: failing insert, findAndModify and delete each answered 500; "
        "the acknowledged task survived every one");
  }
}

TEST_F(Faults, ClosedConnectionMidCommandIsSurvived) {
  std::string outcomes;
  for (const char* command : {"insert", "findAndModify", "delete"}) {
    SCOPED_TRACE(command);
    const std::string queue = std::string("close-") + command + "-" + test::RandomToken(6);
    ASSERT_EQ(Put(*http_, queue), 202);
    Taken first = TakeOne(*http_, queue);
    ASSERT_FALSE(first.id.empty());
    ASSERT_TRUE(ConfigureFailPoint(
        *db_, R"({"failCommands": [")" + std::string(command) + R"("], "closeConnection": true})"));
    const std::string c = command;
    // The client retries once on a network error; either outcome is allowed, but it must
    // be the truth.
    if (c == "insert") {
      int status = Put(*http_, queue);
      outcomes += " insert " + std::to_string(status);
      EXPECT_TRUE(status == 202 || status == 500) << status;
      const size_t expected = status == 202 ? 2 : 1;
      EXPECT_EQ(Count(*db_, queue), expected);
      std::set<std::string> ids = Drain(queue);
      EXPECT_EQ(ids.size(), expected);
      EXPECT_EQ(ids.count(first.id), 1u);
    } else if (c == "findAndModify") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the zero lease
      Taken t = TakeOne(*http_, queue);
      outcomes += " " + c + " " + std::to_string(t.status);
      EXPECT_TRUE(t.status == 200 || t.status == 500) << t.status;
      if (t.status == 200) {
        EXPECT_EQ(t.id, first.id);
        EXPECT_EQ(t.attempt, 1);
      }
      ExpectOnlyTask(queue, first.id, t.status == 200 ? 2 : 1);
    } else {
      int status = FinishId(*http_, first.id);
      outcomes += " delete " + std::to_string(status);
      EXPECT_TRUE(status == 202 || status == 500) << status;
      if (status == 202) {
        EXPECT_EQ(Count(*db_, queue), 0u);
      } else {
        ExpectOnlyTask(queue, first.id, 1);
      }
    }
  }
  Figure("faults: connection closed mid-command, answered:" + outcomes +
         "; every request after it was served");
}

TEST_F(Faults, StoppedDatabaseBlocksRequestsThatCompleteAfterItResumes) {
  if (service_->db().external()) GTEST_SKIP() << "needs control of the database process";
  const std::string queue = "stopped-" + test::RandomToken(6);
  ASSERT_EQ(Put(*http_, queue, 60), 202);

  const pid_t memdb = service_->db().process()->pid();
  service_->db().process()->Signal(SIGSTOP);
  ASSERT_TRUE(WaitForState(memdb, 'T', 10s)) << "memdb did not stop";
  std::atomic<bool> done{false};
  auto put = std::async(std::launch::async, [&] {
    auto c = Connect();
    int status = c ? Put(*c, queue, 60) : 0;
    done = true;
    return status;
  });
  auto take = std::async(std::launch::async, [&] {
    auto c = Connect();
    return c ? TakeOne(*c, queue) : Taken{};
  });
  std::this_thread::sleep_for(1500ms);
  const bool answered = done.load();
  const char state = ProcessState(memdb);
  service_->db().process()->Signal(SIGCONT);
  // Only a database that stayed stopped all along makes an early answer leaseq's fault.
  EXPECT_EQ(state, 'T') << "memdb was resumed by someone else";
  EXPECT_TRUE(state != 'T' || !answered) << "a put answered while the database was stopped";

  EXPECT_EQ(put.get(), 202);
  Taken t = take.get();
  EXPECT_EQ(t.status, 200);
  EXPECT_FALSE(t.id.empty());
  // Both tasks are there: one leased by the take above, one free.
  EXPECT_EQ(Count(*db_, queue), 2u);
  Taken other = TakeOne(*http_, queue);
  ASSERT_FALSE(other.id.empty());
  EXPECT_NE(other.id, t.id);
  EXPECT_EQ(FinishId(*http_, t.id), 202);
  EXPECT_EQ(FinishId(*http_, other.id), 202);
  EXPECT_EQ(Count(*db_, queue), 0u);
  if (!HasFailure()) {
    Figure(
        "faults: a put and a take waited while memdb was stopped 1.5 s, then answered "
        "202 and 200 after it resumed");
  }
}

// Takes the 30-second server selection wait: labelled slow.
TEST(FaultsSlow, KilledDatabaseAnswers500ThenServesAgainOnceRestarted) {
  std::string error;
  auto service = Service::Start(&error);
  ASSERT_TRUE(service) << error;
  if (service->db().external()) GTEST_SKIP() << "needs control of the database process";
  auto http = Connect();
  ASSERT_TRUE(http);
  const std::string queue = "killed-" + test::RandomToken(6);
  ASSERT_EQ(Put(*http, queue), 202);  // the pool holds a connection now

  test::Child* memdb = service->db().process();
  memdb->Signal(SIGKILL);
  ASSERT_TRUE(memdb->Wait(30s).has_value());

  // The claim on the dead connection may fail at once: a standalone server's writes are
  // not retried. From then on the client waits for a server.
  EXPECT_EQ(TakeOne(*http, queue).status, 500);
  const auto before = std::chrono::steady_clock::now();
  Taken t = TakeOne(*http, queue);
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(t.status, 500);
  // A lower bound only: the client must have waited for a server, not failed at once.
  EXPECT_GE(waited, 25s);

  // Back on the same address with the same password (and, being in memory, empty).
  std::vector<std::string> env = test::BaseEnvironment();
  env.push_back("MONGO_PASSWORD=" + service->db().password());
  std::unique_ptr<test::Child> again;
  for (int i = 0; i < 50 && !again; ++i) {
    again = test::Child::Spawn(LEASEQ_MEMDB_PATH,
                               {"--bind", service->db().host(), "--port", "27017"}, env, &error);
    ASSERT_TRUE(again) << error;
    if (!again->WaitForStderr("memdb listening on", 20s)) {
      again.reset();
      std::this_thread::sleep_for(100ms);  // the address is not free yet
    }
  }
  ASSERT_TRUE(again) << "memdb did not start again on " << service->db().host();

  EXPECT_EQ(Put(*http, queue), 202);
  Taken back = TakeOne(*http, queue);
  EXPECT_EQ(back.status, 200);
  ASSERT_FALSE(back.id.empty());
  EXPECT_EQ(back.attempt, 0);
  EXPECT_EQ(FinishId(*http, back.id), 202);
  EXPECT_TRUE(TakeOne(*http, queue).id.empty());
  Figure("faults: killed database answered 500 after " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) +
         " s and was served again after its restart without restarting leaseq");
}

// LEASEQ_DB_TIMEOUT_MS bounds each request's wait for the database: a stalled database, or a
// pool whose every connection waits on it, gets 500s instead of requests that hang.
class BoundedWaits : public ::testing::Test {
 protected:
  static constexpr int kBoundMs = 1000;

  void SetUp() override {
    std::string error;
    Service::Options options;
    options.extra_env = {"LEASEQ_DB_TIMEOUT_MS=" + std::to_string(kBoundMs)};
    service_ = Service::Start(options, &error);
    ASSERT_TRUE(service_) << error;
    db_ = std::make_unique<test::TestClient>(service_->db());
    http_ = Connect();
    ASSERT_TRUE(http_);
  }

  // put, take and finish on fresh connections at once; their statuses, and the time until the
  // last answered (a hang guard of 60 s).
  std::pair<std::vector<int>, double> AllThree(const std::string& queue) {
    const auto start = std::chrono::steady_clock::now();
    auto put = std::async(std::launch::async, [&] {
      auto c = Connect();
      return c ? Put(*c, queue) : 0;
    });
    auto take = std::async(std::launch::async, [&] {
      auto c = Connect();
      return c ? TakeOne(*c, queue).status : 0;
    });
    auto finish = std::async(std::launch::async, [&] {
      auto c = Connect();
      return c ? FinishId(*c, "000000000000000000000000") : 0;
    });
    std::vector<int> statuses = {put.get(), take.get(), finish.get()};
    return {statuses,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  }

  std::unique_ptr<Service> service_;
  std::unique_ptr<test::TestClient> db_;
  std::unique_ptr<rawhttp::Client> http_;
};

TEST_F(BoundedWaits, BlockedCommandsAnswer500) {
  if (service_->db().external()) GTEST_SKIP() << "needs memdb's fail points";
  const std::string queue = "blocked-" + test::RandomToken(6);
  // Unstalled, the bound changes nothing: a whole cycle, then a task left leased.
  ASSERT_EQ(Put(*http_, queue), 202);
  Taken first = TakeOne(*http_, queue);
  ASSERT_EQ(first.status, 200);
  ASSERT_FALSE(first.id.empty());
  ASSERT_EQ(FinishId(*http_, first.id), 202);
  ASSERT_EQ(Put(*http_, queue, 60), 202);
  // Every data command stalls for 20 s: far past the bound.
  std::string error;
  ASSERT_TRUE(db_->AdminCommand(*test::Bson(R"({"configureFailPoint": "failCommand",
      "mode": "alwaysOn", "data": {"failCommands": ["insert", "find", "update", "delete",
      "findAndModify"], "blockConnection": true, "blockTimeMS": 20000}})"),
                                &error))
      << error;
  auto [statuses, secs] = AllThree(queue);
  ASSERT_TRUE(db_->AdminCommand(*test::Bson(R"({"configureFailPoint": "failCommand",
      "mode": "off"})"),
                                &error))
      << error;
  EXPECT_EQ(statuses, (std::vector<int>{500, 500, 500}));
  // Served again once the database answers; the leased task is still there.
  EXPECT_EQ(Put(*http_, queue), 202);
  Figure("faults: with LEASEQ_DB_TIMEOUT_MS=" + std::to_string(kBoundMs) +
         ", a put, a take and a finish stalled 20 s in memdb answered 500 within " +
         std::to_string(secs).substr(0, 4) + " s");
}

TEST_F(BoundedWaits, StoppedDatabaseAndAFullPoolAnswer500) {
  if (service_->db().external()) GTEST_SKIP() << "needs control of the database process";
  const std::string queue = "bounded-stop-" + test::RandomToken(6);
  ASSERT_EQ(Put(*http_, queue, 60), 202);
  const pid_t memdb = service_->db().process()->pid();
  service_->db().process()->Signal(SIGSTOP);
  ASSERT_TRUE(WaitForState(memdb, 'T', 10s)) << "memdb did not stop";

  auto [statuses, secs] = AllThree(queue);
  // More takes than the pool has connections: the last ones wait for a free connection.
  constexpr int kTakes = 150;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<int>> takes;
  for (int i = 0; i < kTakes; ++i) {
    takes.push_back(std::async(std::launch::async, [&] {
      auto c = Connect();
      return c ? TakeOne(*c, queue).status : 0;
    }));
  }
  int answered500 = 0;
  for (auto& t : takes) answered500 += t.get() == 500;
  const double pool_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long threads = ProcStatus(service_->pid(), "Threads");
  const char state = ProcessState(memdb);
  service_->db().process()->Signal(SIGCONT);

  EXPECT_EQ(state, 'T') << "memdb was resumed by someone else";
  EXPECT_EQ(statuses, (std::vector<int>{500, 500, 500}));
  EXPECT_EQ(answered500, kTakes);
  // Served again after it resumes. The first requests may still meet a database busy with
  // the commands it owes an answer, and get the bound's 500; and a take that answered 500
  // may yet have claimed the task there (a claim the client gave up on), so a fresh task
  // shows it.
  const std::string after = queue + "-after";
  int put = 0;
  for (int i = 0; i < 60 && put != 202; ++i) {
    if (i > 0) std::this_thread::sleep_for(500ms);
    put = Put(*http_, after);
  }
  EXPECT_EQ(put, 202);
  Taken t = TakeOne(*http_, after);
  EXPECT_EQ(t.status, 200);
  EXPECT_FALSE(t.id.empty());
  Figure("faults: with LEASEQ_DB_TIMEOUT_MS=" + std::to_string(kBoundMs) +
         " and memdb stopped, a put, a take and a finish answered 500 within " +
         std::to_string(secs).substr(0, 4) + " s; " + std::to_string(kTakes) +
         " takes at once (past the pool's 100 connections) all answered 500 within " +
         std::to_string(pool_secs).substr(0, 4) + " s, leaseq then had " + std::to_string(threads) +
         " threads");
}

// A supervisor that never reads leaseq's standard error: the pipe fills after some claims.
TEST(StalledStderr, TakesGoOnAndTheDroppedLinesAreCounted) {
  std::string error;
  auto service = Service::Start(&error);
  ASSERT_TRUE(service) << error;
  auto http = Connect();
  ASSERT_TRUE(http);
  ASSERT_TRUE(service->leaseq().WaitForStderr(":27017/\n", 30s));
  service->leaseq().HoldStderr(true, 4 * 4096);  // four pages: about 600 claims fill it

  const std::string queue = "stderr-" + test::RandomToken(6);
  constexpr int kCycles = 1000;
  std::vector<std::string> ids;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(Put(*http, queue), 202) << "cycle " << i;
    Taken t = TakeOne(*http, queue);  // hangs, before the fix, once the pipe is full
    ASSERT_EQ(t.status, 200) << "cycle " << i;
    ASSERT_FALSE(t.id.empty());
    ids.push_back(t.id);
    ASSERT_EQ(FinishId(*http, t.id), 202);
  }

  // Once the pipe is read again, the next claim that gets through reports what was lost.
  service->leaseq().HoldStderr(false);
  const std::string kNotice = " diagnostic lines dropped\n";
  for (int i = 0; i < 100 && service->leaseq().Stderr().find(kNotice) == std::string::npos; ++i) {
    ASSERT_EQ(Put(*http, queue), 202);
    Taken t = TakeOne(*http, queue);
    ASSERT_EQ(t.status, 200);
    ids.push_back(t.id);
    ASSERT_EQ(FinishId(*http, t.id), 202);
    std::this_thread::sleep_for(10ms);
  }
  const std::string err = service->leaseq().Stderr();
  const size_t notice = err.find(kNotice);
  ASSERT_NE(notice, std::string::npos)
      << err.substr(err.size() - std::min<size_t>(err.size(), 300));

  // Up to the notice: the start-up line, then whole claims of the first ids, in order.
  size_t at = err.find(":27017/\n") + 8;
  size_t shown = 0;
  auto claim_at = [&](size_t pos, size_t i) {
    return i < ids.size() && err.compare(pos, 26, ids[i] + "\n1") == 0;
  };
  while (at < notice && claim_at(at, shown)) {
    at += 26;
    ++shown;
  }
  ASSERT_GT(shown, 0u);
  ASSERT_LT(shown, static_cast<size_t>(kCycles)) << "the pipe never filled";
  // The pipe may have filled between a claim's id and its count: an empty line stands for
  // the count. The notice starts a line of its own.
  long split = 0;
  if (shown < ids.size() && err.compare(at, 26, ids[shown] + "\n\n") == 0) {
    at += 25;
    split = 1;
  }
  ASSERT_EQ(err[at], '\n') << err.substr(at, 80);
  const long dropped = std::stol(err.substr(at + 1, notice - at - 1));
  // Then whole claims again: the last ones made, every claim between lost both its lines.
  at = notice + kNotice.size();
  const size_t after = (err.size() - at) / 26;
  ASSERT_GE(after, 1u);
  for (size_t i = ids.size() - after; i < ids.size(); ++i, at += 26) {
    EXPECT_TRUE(claim_at(at, i)) << "unexpected bytes: " << err.substr(at, 80);
  }
  EXPECT_EQ(at, err.size());
  EXPECT_EQ(dropped, 2 * static_cast<long>(ids.size() - shown - after) - split);
  Figure("faults: standard error never read: " + std::to_string(ids.size()) +
         " takes answered, the first " + std::to_string(shown) + " claims written, " +
         std::to_string(dropped) + " lines dropped and reported once it was read again");
}

}  // namespace
}  // namespace leaseq::systest
