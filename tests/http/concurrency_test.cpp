// Connections are served on threads of their own, and Stop() ends them all.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/server.h"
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
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  std::error_code served = std::make_error_code(std::errc::io_error);
  std::thread serving([&] { served = server.Serve(); });
  server.Stop();
  serving.join();
  EXPECT_FALSE(served) << served.message();
  EXPECT_FALSE(server.Serve());  // stopped for good
  rawhttp::Client late;
  EXPECT_FALSE(late.Connect("127.0.0.1", server.Port()));
}

}  // namespace
}  // namespace leaseq::http
