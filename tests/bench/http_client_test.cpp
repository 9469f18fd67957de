/*
 * Runs the benchmark's HTTP client against a server that sends prepared bytes, and checks how it
 * finds the end of each reply. Several replies share one connection, so a reply read too short or
 * too far would spoil the next. The request text is checked on its own, byte for byte.
 */
#include "http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/canned_server.h"

namespace leaseq::bench {
namespace {

using test::CannedServer;

TEST(HttpClient, ReadsEveryBodyFramingOnOneConnection) {
  struct Case {
    std::string reply;
    int status;
    std::string body;
    bool close;
  };
  // The 100 reply is skipped and the 202 after it is returned. The chunks of 4 and 3 bytes join to
  // "abcdefg", with the extension and the trailer read but dropped. The reply with "Connection:
  // close" has to stay last, as the others share its connection.
  std::vector<Case> cases = {
      {"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", 202, "", false},
      {"HTTP/1.1 200 OK\r\ncontent-length: 13\r\n\r\n{\"task\":null}", 200, "{\"task\":null}",
       false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", 202, "",
       false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\n"
       "Trailer: 1\r\n\r\n",
       200, "abcdefg", false},
      {"HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno",
       500, "no", true},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  CannedServer server(replies);
  HttpClient client("127.0.0.1", server.port());
  std::string request = FormatRequest("POST", "/api/v1/finish", "q", "{\"id\":\"x\"}");
  for (const Case& c : cases) {
    HttpResponse r;
    std::string err;
    ASSERT_TRUE(client.RoundTrip(request, &r, &err)) << err << " on " << c.reply;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.close, c.close);
  }
}

// Without a length the body runs until the server closes, and that is success. With a length of 10
// and only 5 bytes sent, the same close is an error.
TEST(HttpClient, BodyUntilCloseAndTruncatedBody) {
  {
    CannedServer server({"HTTP/1.0 200 OK\r\n\r\nall of it"});
    HttpClient client("127.0.0.1", server.port());
    HttpResponse r;
    std::string err;
    ASSERT_TRUE(client.RoundTrip(FormatRequest("GET", "/", "", ""), &r, &err)) << err;
    EXPECT_EQ(r.body, "all of it");
    EXPECT_TRUE(r.close);
  }
  {
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"});
    HttpClient client("127.0.0.1", server.port());
    HttpResponse r;
    std::string err;
    EXPECT_FALSE(client.RoundTrip(FormatRequest("GET", "/", "", ""), &r, &err));
    EXPECT_FALSE(err.empty());
  }
}

// An empty queue name leaves the header out altogether, while Content-Length is sent even for an
// empty body.
TEST(HttpClient, FormatsQueueHeaderAndLength) {
  EXPECT_EQ(
      FormatRequest("POST", "/api/v1/put", "mail", "{}"),
      "POST /api/v1/put HTTP/1.1\r\nHost: bench\r\nqueue: mail\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(FormatRequest("GET", "/api/v1/take", "", ""),
            "GET /api/v1/take HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace leaseq::bench
