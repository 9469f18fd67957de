// /readyz and the database check at start, with a database that answers, refuses the
// login, is gone or is stopped; and a service started before its database.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/leaseq.h"
#include "system/service.h"

namespace leaseq::systest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each call opens a connection of its own, so an answer never depends on what an earlier request
// or a restart did to a shared one. A refused connection, a failed send and a missing response all
// come back as nullopt.
std::optional<rawhttp::Response> Get(uint16_t port, std::string_view path) {
  rawhttp::Client c;
  if (!c.Connect(kAddress, port, 60)) return std::nullopt;
  if (!c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n")) return std::nullopt;
  return c.ReadResponse();
}

// The answer of /readyz once it is `status` (asked again for up to `guard`), else the last.
std::optional<rawhttp::Response> ReadyzOnce(uint16_t port, int status,
                                            std::chrono::seconds guard = 60s) {
  std::optional<rawhttp::Response> r;
  // The guard is looked at only between attempts, so a request that blocks can run past it. An
  // attempt without an answer overwrites an earlier response.
  for (auto until = Clock::now() + guard; Clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    r = Get(port, "/readyz");
    if (r && r->status == status) break;
  }
  return r;
}

// The tests append the reason and a newline. The reason is the same text that /readyz gives as its
// body.
constexpr char kStartLine[] = "database not ready at start: ";

// Waits (bounded) until the process is stopped: a signal is delivered when the kernel gets
// to it, not when it is sent.
bool Stopped(pid_t pid) {
  // A process that is gone reads as an empty string, which never matches, so it costs the full 30
  // s and then gives false.
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or parentheses, so the search runs from the
    // end. In "4242 (memdb) T 1" the last parenthesis is at 11 and the state letter two further,
    // at 13.
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T')
      return true;
  }
  return false;
}

// One request without a retry is enough here: Start returns only once leaseq listens, and the
// check at start comes before that.
TEST(Readiness, ADatabaseThatAnswersIsReadyAndStartUpSaysNothingNew) {
  std::string error;
  auto service = Service::Start(&error);
  ASSERT_TRUE(service) << error;
  std::optional<rawhttp::Response> r = Get(service->port(), "/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  r = Get(service->port(), "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // Only the connection string, as before.
  EXPECT_EQ(service->leaseq().Stderr(),
            "mongodb://mongo:***@" + service->db().host() + ":27017/\n");
}

TEST(Readiness, AWrongPasswordIsNamedAtStartAndByReadyz) {
  Service::Options options;
  // The random part makes the password unique, so the search in standard error below cannot match
  // unrelated text.
  options.wrong_password = "not-the-password-" + test::RandomToken(8);
  std::string error;
  auto service = Service::Start(options, &error);
  ASSERT_TRUE(service) << error;
  EXPECT_TRUE(
      service->leaseq().WaitForStderr(std::string(kStartLine) + "authentication failed\n", 10s))
      << service->leaseq().Stderr();
  std::optional<rawhttp::Response> r = Get(service->port(), "/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "authentication failed\n");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(service->leaseq().Stderr().find(options.wrong_password), std::string::npos);
  // The process counts as healthy although its database refuses it; only readiness depends on the
  // login.
  EXPECT_EQ(Get(service->port(), "/healthz")->status, 200);
}

TEST(Readiness, AStoppedOrGoneDatabaseIsNamedByReadyzUntilItIsBack) {
  std::string error;
  auto service = Service::Start(&error);
  ASSERT_TRUE(service) << error;
  if (service->db().external()) GTEST_SKIP() << "needs control of the database process";
  // A ready service first, so that the 503 below can only come from the signal.
  ASSERT_EQ(ReadyzOnce(service->port(), 200)->status, 200);

  // A stopped process keeps its sockets open and the kernel still completes connections to it, but
  // nothing replies. That is why the reason is a timeout and not an unreachable server.
  service->db().process()->Signal(SIGSTOP);
  ASSERT_TRUE(Stopped(service->db().process()->pid()));
  const auto asked = Clock::now();
  std::optional<rawhttp::Response> r = Get(service->port(), "/readyz");
  const auto took = Clock::now() - asked;
  // The database resumes before anything is asserted, because a failed ASSERT leaves the test at
  // once and would leave it stopped.
  service->db().process()->Signal(SIGCONT);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "timed out\n");
  EXPECT_LT(took, 30s);  // bounded by the probe's 2 s, not by the database
  Figure("readiness: a stopped database made /readyz answer 503 \"timed out\" after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
         " ms");
  // Asked repeatedly, since the service may need a moment to notice that the database replies
  // again.
  EXPECT_EQ(ReadyzOnce(service->port(), 200)->status, 200);

  service->db().process()->Signal(SIGKILL);
  // The process must have ended before the next request, or that request could still reach it.
  ASSERT_TRUE(service->db().process()->Wait(30s).has_value());
  r = Get(service->port(), "/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "server unreachable\n");
  // leaseq keeps running across this restart, so the 200 below shows that it reconnects by itself.
  ASSERT_TRUE(service->db().Restart(SIGKILL, &error)) << error;
  EXPECT_EQ(ReadyzOnce(service->port(), 200)->status, 200);
}

TEST(Readiness, AServiceStartedBeforeItsDatabaseSaysSoAndServesOnceItComes) {
  std::string error;
  // The database is started and then killed so that leaseq gets the settings of a real instance
  // that is down at that moment.
  auto db = test::MemdbInstance::Start(&error);
  ASSERT_TRUE(db) << error;
  if (db->external()) GTEST_SKIP() << "needs control of the database process";
  db->process()->Signal(SIGKILL);
  ASSERT_TRUE(db->process()->Wait(30s).has_value());

  const auto start = Clock::now();
  auto leaseq = test::LeaseqProcess::Start(*db, &error);
  ASSERT_TRUE(leaseq) << error;
  // The check at start holds the listener back for at most about 2 s.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(
      leaseq->process().WaitForStderr(std::string(kStartLine) + "server unreachable\n", 10s))
      << leaseq->process().Stderr();
  EXPECT_EQ(Get(leaseq->port(), "/readyz")->body, "server unreachable\n");

  ASSERT_TRUE(db->Restart(SIGKILL, &error)) << error;
  // Waiting for readiness first keeps the put below from meeting a database that is still coming
  // up.
  EXPECT_EQ(ReadyzOnce(leaseq->port(), 200)->status, 200);
  rawhttp::Client c;
  // Connect() would not do here: it uses Port(), which only Service sets, and this leaseq was
  // started without one.
  ASSERT_TRUE(c.Connect(kAddress, leaseq->port(), 60));
  std::optional<rawhttp::Response> put =
      Call(c, "/api/v1/put", std::string_view("late"), R"({"payload":{"a":1}})");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 202);
}

}  // namespace
}  // namespace leaseq::systest
