// How the handlers answer: a storage outcome's HTTP status, and memory running out in any
// handler, which is answered rather than ending the connection.
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>
#include <thread>

#include "app/api/outcome.h"
#include "app/api/reasons.h"
#include "app/storage/failures.h"
#include "http/server.h"
#include "support/raw_client.h"

namespace leaseq::api {
namespace {

// A success takes the status the caller passes, here 202, whichever MalformedId is given. That
// argument changes the answer for ErrIncorrectFormat alone, 400 or 500; the other errors are tried
// with kBadRequest to show they stay 500.
TEST(HttpStatusOf, MalformedIdsAreTheCallersMistakeWhereTheRouteSaysSo) {
  struct Case {
    Status status;
    MalformedId malformed;
    int want;
  } cases[] = {
      {Status(), MalformedId::kBadRequest, 202},
      {Status(), MalformedId::kFailure, 202},
      {ErrIncorrectFormat, MalformedId::kBadRequest, 400},
      {ErrIncorrectFormat, MalformedId::kFailure, 500},
      {ErrInternalError, MalformedId::kBadRequest, 500},
      {ErrInternalError, MalformedId::kFailure, 500},
      {Status::Unavailable("server selection error"), MalformedId::kBadRequest, 500},
      {Status::Database(11000, "duplicate key"), MalformedId::kBadRequest, 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpStatusOf(c.status, 202, c.malformed), c.want) << c.status.ToString();
  }
  // With no further arguments, a success is 200.
  EXPECT_EQ(HttpStatusOf(Status()), 200);
}

TEST(AnsweringOutOfMemory, AHandlerThatRunsOutIsAnswered500AndTheConnectionServesOn) {
  http::Server server(WithReasons(AnsweringOutOfMemory([](http::ResponseWriter&, http::Request& r) {
    // The reason is noted before the throw and has to outlast the unwinding: the third case
    // expects put_memory in the body, where the second, with nothing noted, gets internal_error.
    if (r.Header("explain")) Explain("put_memory");
    throw std::bad_alloc();
  })));
  // Port 0 lets the system pick a free port, which the client then reads from Port().
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::thread serving([&] { server.Serve(); });
  // One connection for all: a handler that throws must not end it.
  [&] {
    rawhttp::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
    struct {
      const char* headers;
      const char* body;
    } cases[] = {
        {"", ""},
        {"error-reasons: 1\r\n", R"({"error":"internal_error"})"},
        {"error-reasons: 1\r\nexplain: 1\r\n", R"({"error":"put_memory"})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.headers);
      // Each header brings its own line end, so the last "\r\n" closes the header block even when
      // c.headers is empty.
      ASSERT_TRUE(
          client.Send(std::string("GET /api/v1/put HTTP/1.1\r\nHost: x\r\n") + c.headers + "\r\n"));
      const std::optional<rawhttp::Response> r = client.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->body, c.body);
    }
  }();
  // A failed ASSERT above returns from the lambda only, so Stop and join still run; destroying a
  // joinable thread would terminate the test program.
  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace leaseq::api
