// The server's optional limits: connections beyond the most allowed are answered 503 and
// closed while the others go on being served; connections that send nothing while a
// request is awaited are closed after the idle timeout; a body past the most allowed is
// answered 413 and closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"

namespace leaseq::http {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

void Ok(ResponseWriter& w, Request& r) {
  char buf[64];
  BodyChunk c;
  do {
    c = r.ReadBody(buf, sizeof buf);
  } while (!c.error && c.n > 0);
  if (c.error) return;  // the server answers a body that broke off itself
  w.WriteHeader(200);
  w.Write("ok");
}

// A served keep-alive connection: one request answered, the connection kept.
rawhttp::Client Served(TestServer& s) {
  rawhttp::Client c = s.Connect();
  EXPECT_TRUE(c.Send(kGet));
  auto r = c.ReadResponse();
  EXPECT_TRUE(r && r->status == 200 && r->body == "ok");
  return c;
}

TEST(ConnectionLimit, BeyondItNewConnectionsGet503AndTheOthersAreServed) {
  TestServer s(Ok);
  s.server().SetMaxConnections(3);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  std::vector<rawhttp::Client> held;
  for (int i = 0; i < 3; ++i) held.push_back(Served(s));

  // Whether the client has sent its request yet or not, the answer is the same.
  for (bool sends : {true, false}) {
    SCOPED_TRACE(sends ? "request sent" : "nothing sent");
    rawhttp::Client extra = s.Connect();
    if (sends) {
      ASSERT_TRUE(extra.Send(kGet));
    }
    auto r = extra.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->reason, "Service Unavailable");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->Header("Content-Length"), "0");
    EXPECT_TRUE(r->Header("Date"));
    EXPECT_TRUE(extra.PeerClosed());
  }
  for (rawhttp::Client& c : held) {
    ASSERT_TRUE(c.Send(kGet));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  // A place that comes free is taken again (once the server has seen the close).
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    rawhttp::Client c = s.Connect();
    auto r = c.Send(kGet) ? c.ReadResponse() : std::nullopt;
    served = r && r->status == 200;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

TEST(IdleTimeout, ClosesConnectionsThatStopSending) {
  TestServer s(Ok);
  s.server().SetIdleTimeout(300ms);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing at all", ""},
      {"after a served request", std::string(kGet)},
      {"half a head", "GET /x HTTP/1.1\r\nHo"},
      {"half a body", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rawhttp::Client client = s.Connect();
    ASSERT_TRUE(client.Send(c.sent));
    if (c.sent == kGet) {
      auto r = client.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    } else if (c.sent.find("abc") != std::string::npos) {
      auto r = client.ReadResponse();  // the body broke off: the client's fault
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
    }
    EXPECT_TRUE(client.PeerClosed());  // before the fix: not until the 30 s hang guard
  }
  rawhttp::Client fresh = Served(s);
  (void)fresh;
}

TEST(BodyLimit, LongerBodiesGet413AndCloseShorterOnesAreServed) {
  static std::atomic<int> handled{0};
  TestServer s([](ResponseWriter& w, Request& r) {
    ++handled;
    Ok(w, r);
  });
  s.server().SetMaxBodyBytes(10);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    int status;
    bool runs;  // whether the handler sees the request
  } cases[] = {
      {"length at the limit", head + "Content-Length: 10\r\n\r\n0123456789", 200, true},
      {"length past it", head + "Content-Length: 11\r\n\r\n01234567890", 413, false},
      {"length past it, nothing sent", head + "Content-Length: 99999999999\r\n\r\n", 413, false},
      {"chunks up to the limit", chunked + "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", 200, true},
      {"chunks past it", chunked + "5\r\n01234\r\n6\r\n567890\r\n0\r\n\r\n", 413, true},
      {"chunks past it, the rest never sent", chunked + "b\r\n01234567890\r\n", 413, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handled = 0;
    rawhttp::Client client = s.Connect();
    ASSERT_TRUE(client.Send(c.sent));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(handled.load(), c.runs ? 1 : 0);
    if (c.status == 413) {
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(client.PeerClosed());
    } else {
      EXPECT_EQ(r->body, "ok");
    }
  }
}

}  // namespace
}  // namespace leaseq::http
