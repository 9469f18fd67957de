// Idle and waiting clients cost the service no thread: it holds 15,000 idle keep-alive
// connections and 3,000 waiting takes, answers a new client meanwhile, and a put wakes a
// waiting take. The client side is this process, the service a process of its own.
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "system/service.h"

namespace leaseq::systest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// leaseq_waiting_takes from /metrics, through a connection of its own.
long WaitingTakes() {
  auto c = Connect();
  if (!c) return -1;
  std::optional<rawhttp::Response> r = Call(*c, "/metrics", std::nullopt, "", "GET");
  if (!r) return -1;
  const std::string key = "\nleaseq_waiting_takes ";
  const size_t at = r->body.find(key);
  return at == std::string::npos ? -1 : std::stol(r->body.substr(at + key.size()));
}

TEST(ConnectionsSlow, FifteenThousandIdleAndThreeThousandWaitingTakes) {
  constexpr int kIdle = 15000;
  constexpr int kWaiting = 3000;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kIdle + kWaiting + 200) {
    GTEST_SKIP() << "the hard open-file limit " << lim.rlim_max << " is too low";
  }
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::string error;
  std::unique_ptr<Service> service = Service::Start(&error);
  ASSERT_TRUE(service) << error;
  const long threads_at_start = ProcStatus(service->pid(), "Threads");

  std::vector<std::unique_ptr<rawhttp::Client>> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<rawhttp::Client>();
    ASSERT_TRUE(c->Connect(kAddress, Port(), 120)) << "connection " << i;
    // Every other one has been served and idles as a kept-alive connection.
    if (i % 2 == 0) {
      std::optional<rawhttp::Response> r = Call(*c, "/healthz", std::nullopt, "", "GET");
      ASSERT_TRUE(r && r->status == 200) << "connection " << i;
    }
    idle.push_back(std::move(c));
  }

  const std::string queue = "waiting-" + test::RandomToken(8);
  const std::string take =
      "GET /api/v1/take HTTP/1.1\r\nHost: t\r\nqueue: " + queue + "\r\nwait: 60\r\n\r\n";
  std::vector<std::unique_ptr<rawhttp::Client>> waiting;
  waiting.reserve(kWaiting);
  for (int i = 0; i < kWaiting; ++i) {
    auto c = std::make_unique<rawhttp::Client>();
    ASSERT_TRUE(c->Connect(kAddress, Port(), 120)) << "waiting take " << i;
    ASSERT_TRUE(c->Send(take));
    waiting.push_back(std::move(c));
  }
  long now_waiting = -1;
  for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if ((now_waiting = WaitingTakes()) == kWaiting) break;
  }
  ASSERT_EQ(now_waiting, kWaiting);

  const long threads = ProcStatus(service->pid(), "Threads");
  const long rss_kib = ProcStatus(service->pid(), "VmRSS");
  EXPECT_LE(threads, 256);

  // A new client is served meanwhile.
  const auto asked = Clock::now();
  auto fresh = Connect();
  ASSERT_TRUE(fresh);
  std::optional<rawhttp::Response> r = Call(*fresh, "/healthz", std::nullopt, "", "GET");
  const auto answered = Clock::now();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The oldest idle connections are still open and served.
  r = Call(*idle.front(), "/healthz", std::nullopt, "", "GET");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // A put wakes one of the waiting takes, which gets the task.
  r = Call(*fresh, "/api/v1/put", queue, R"({"payload":{"woken":1},"seconds_to_execute":60})");
  const auto put = Clock::now();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202);
  std::vector<pollfd> fds;
  for (const auto& c : waiting) fds.push_back({c->fd(), POLLIN, 0});
  ASSERT_GT(::poll(fds.data(), fds.size(), 30000), 0);
  const auto woken = Clock::now();
  size_t first = 0;
  while (first < fds.size() && fds[first].revents == 0) ++first;
  ASSERT_LT(first, fds.size());
  r = waiting[first]->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("payload":{"woken":1})"), std::string::npos) << r->body;

  Figure("connections: " + std::to_string(kIdle) + " idle and " + std::to_string(kWaiting) +
         " waiting takes held; leaseq had " + std::to_string(threads) + " threads (" +
         std::to_string(threads_at_start) + " at start) and " + std::to_string(rss_kib / 1024) +
         " MiB resident; a new client was answered in " + std::to_string(Millis(answered - asked)) +
         " ms, a put woke a waiting take in " + std::to_string(Millis(woken - put)) + " ms");
  waiting.clear();
  idle.clear();
}

}  // namespace
}  // namespace leaseq::systest
