// Connections are served at the same time, without a thread each, and Stop() ends them all.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/fd_limit.h"
#include "support/proc.h"
#include "support/raw_client.h"
#include "test_server.h"

namespace leaseq::http {
namespace {

const std::string kGet = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

// Every handler waits until all of them are running; a server that served connections one
// after another would never get there.
TEST(Concurrency, HandlersOfManyConnectionsRunAtOnce) {
  constexpr int kConnections = 100;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  TestServer server([&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    const bool all =
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= kConnections; });
    lock.unlock();
    w.Write(all ? "together" : "alone");
  });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  std::vector<rawhttp::Client> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(server.Connect());
    ASSERT_TRUE(clients.back().Send(kGet));
  }
  for (rawhttp::Client& c : clients) {
    std::optional<rawhttp::Response> r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "together");
  }
}

// Connections that idle, before their first request or after one, cost no thread: only the
// handler pool's few, which its bound caps.
TEST(Concurrency, IdleConnectionsAddNoThreads) {
  constexpr int kIdle = 2000;
  constexpr size_t kHandlers = 4;
  if (std::string why; !test::RaiseOpenFiles(2 * kIdle + 100, &why)) GTEST_SKIP() << why;
  TestServer server([](ResponseWriter& w, Request&) { w.Write("served"); });
  server.server().SetHandlerThreads(kHandlers);
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const long before = test::ProcStatus(getpid(), "Threads");
  ASSERT_GT(before, 0);
  std::vector<rawhttp::Client> clients;
  clients.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    clients.push_back(server.Connect());
    // Every other one has been served and idles as a kept-alive connection.
    if (i % 2 == 0) {
      ASSERT_TRUE(clients.back().Send(kGet));
      std::optional<rawhttp::Response> r = clients.back().ReadResponse();
      ASSERT_TRUE(r) << "connection " << i;
      ASSERT_EQ(r->body, "served");
    }
  }
  // The newest and the oldest are still served.
  for (rawhttp::Client* c : {&clients.back(), &clients.front()}) {
    ASSERT_TRUE(c->Send(kGet));
    std::optional<rawhttp::Response> r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "served");
  }
  EXPECT_LE(test::ProcStatus(getpid(), "Threads"), before + static_cast<long>(kHandlers));
}

// On a kept connection, an answer given at once, then one deferred and completed from
// another thread, then one given at once again: the thread that gave the first may serve the
// second itself, and the connection must go on as when the I/O thread read it.
TEST(Concurrency, ADeferredAnswerBetweenImmediateOnesKeepsTheConnection) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Deferred> waiting;
  std::atomic<int> gone{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.Path() != "/later") {
      w.Write("now");
      return;
    }
    std::shared_ptr<Deferred> d = r.Defer();
    ASSERT_TRUE(d);
    d->OnClientGone([&] { ++gone; });
    std::lock_guard lock(mu);
    waiting = std::move(d);
    cv.notify_all();
  });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  rawhttp::Client client = server.Connect();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(client.Send(kGet));
    std::optional<rawhttp::Response> r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "now");
    ASSERT_TRUE(client.Send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::shared_ptr<Deferred> d;
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting != nullptr; }));
      d = std::move(waiting);
    }
    // Completed once the handler has long returned, so that the answer waited without its
    // thread (done sooner, the step runs on the handler's thread and this checks less).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread([d] {
      d->Resume([](ResponseWriter& w, Request&) {
        w.Write("later");
        return true;
      });
    }).join();
    r = client.ReadResponse();
    ASSERT_TRUE(r) << round;
    EXPECT_EQ(r->body, "later");
  }
  ASSERT_TRUE(client.Send(kGet));
  std::optional<rawhttp::Response> r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "now");
  EXPECT_EQ(gone.load(), 0);
}

// A handler that defers its answer holds no thread: with two handler threads, a hundred
// answers wait at once, and each is completed later from another thread.
TEST(Concurrency, DeferredAnswersHoldNoThread) {
  constexpr int kWaiting = 100;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Deferred>> waiting;
  TestServer server([&](ResponseWriter&, Request& r) {
    std::shared_ptr<Deferred> d = r.Defer();
    ASSERT_TRUE(d);
    std::lock_guard lock(mu);
    waiting.push_back(std::move(d));
    cv.notify_all();
  });
  server.server().SetHandlerThreads(2);
  ASSERT_NO_FATAL_FAILURE(server.Start());
  std::vector<rawhttp::Client> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(server.Connect());
    ASSERT_TRUE(clients.back().Send(kGet));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60),
                            [&] { return waiting.size() == static_cast<size_t>(kWaiting); }));
  }
  std::vector<std::shared_ptr<Deferred>> first;
  {
    std::lock_guard lock(mu);
    first = waiting;
  }
  // The first step leaves the answer open, the second completes it; a third never runs.
  std::atomic<int> thirds{0};
  for (size_t i = 0; i < first.size(); ++i) {
    first[i]->Resume([](ResponseWriter& w, Request&) {
      w.SetHeader("X-Step", "1");
      return false;
    });
    first[i]->Resume([i](ResponseWriter& w, Request&) {
      w.Write("later " + std::to_string(i));
      return true;
    });
    first[i]->Resume([&](ResponseWriter&, Request&) {
      ++thirds;
      return true;
    });
  }
  std::vector<std::string> bodies;
  for (rawhttp::Client& c : clients) {
    std::optional<rawhttp::Response> r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("X-Step"), "1");
    bodies.push_back(r->body);
    // The connection goes on to its next request, which waits until the server stops.
    ASSERT_TRUE(c.Send(kGet));
  }
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(std::unique(bodies.begin(), bodies.end()), bodies.end());
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kWaiting));
  EXPECT_EQ(thirds, 0);
}

TEST(Concurrency, StopClosesIdleAndBusyConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  auto server = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      busy = true;
    }
    cv.notify_all();
    // Blocks in a body read until the server closes the connection under it.
    char buf[16];
    const BodyChunk c = r.ReadBody(buf, sizeof buf);
    w.WriteHeader(c.error ? 400 : 200);
  });
  ASSERT_NO_FATAL_FAILURE(server->Start());

  rawhttp::Client idle = server->Connect();
  ASSERT_TRUE(idle.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());  // now an idle keep-alive connection

  rawhttp::Client waiting = server->Connect();
  ASSERT_TRUE(waiting.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return busy; }));
  }
  server.reset();  // Stop() returns only once every connection thread has ended
  EXPECT_TRUE(idle.PeerClosed());
  std::string rest;
  waiting.ReadToEnd(rest);  // whatever the handler managed to answer, then the end
  EXPECT_TRUE(waiting.PeerClosed());
}

TEST(Concurrency, ServeReturnsAfterStop) {
  Server server([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  Status served = Status::IOError("not served");
  std::thread serving([&] { served = server.Serve(); });
  server.Stop();
  serving.join();
  EXPECT_TRUE(served.ok()) << served.ToString();
  EXPECT_TRUE(server.Serve().ok());  // stopped for good
  rawhttp::Client late;
  EXPECT_FALSE(late.Connect("127.0.0.1", server.Port()));
}

// Urgent requests have threads of their own: with the one handler thread held, a health
// check is still answered, and an ordinary request waits its turn.
TEST(Concurrency, UrgentRequestsAreAnsweredWhileEveryHandlerIsBusy) {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/hold") {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    w.Write("ok");
  });
  server.server().SetHandlerThreads(1);
  server.server().SetUrgent([](std::string_view target) { return target == "/healthz"; });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  rawhttp::Client held = server.Connect();
  ASSERT_TRUE(held.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
  }
  rawhttp::Client health = server.Connect();
  ASSERT_TRUE(health.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::optional<rawhttp::Response> answered = health.ReadResponse();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  // The ordinary one behind the held handler waits until it lets go.
  rawhttp::Client other = server.Connect();
  ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: t\r\n\r\n"));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(held.ReadResponse());
  EXPECT_TRUE(other.ReadResponse());
}

}  // namespace
}  // namespace leaseq::http
