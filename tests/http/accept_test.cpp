// Accept failures from running out of file descriptors are logged and retried.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http/server.h"
#include "support/raw_client.h"
#include "test_server.h"

namespace leaseq::http {
namespace {

TEST(AcceptErrors, AreRetriedWithGrowingPausesUntilTheyPass) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  TestServer server([](ResponseWriter& w, Request&) { w.Write("served"); });
  // The log is written while the test thread waits, so mu guards lines.
  server.server().SetErrorLog([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    cv.notify_all();
  });
  ASSERT_NO_FATAL_FAILURE(server.Start());

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit drops; the hard one stays, so the saved value can be put back without
  // privileges.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held.push_back(fd);
  // The limit is restored first because FAIL() returns, and later tests in this process would
  // inherit it.
  if (held.empty()) {
    setrlimit(RLIMIT_NOFILE, &saved);
    FAIL() << "more than 256 descriptors already open";
  }
  ::close(held.back());  // room for the client's socket and nothing else
  // The freed number goes to the client's socket, so it must leave held or the cleanup would close
  // that socket.
  held.pop_back();
  rawhttp::Client client;
  // The kernel completes the connection from the listen backlog, so this can succeed while accept
  // fails.
  const bool connected = client.Connect("127.0.0.1", server.server().Port());

  // Pauses double up to a cap of 1 s, where 1280 ms would follow. The ninth line comes after about
  // 1275 ms of pauses.
  const std::vector<std::string> pauses = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                           "160ms", "320ms", "640ms", "1s"};
  bool logged;
  {
    std::unique_lock lock(mu);
    logged =
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return lines.size() >= pauses.size(); });
  }
  // Cleanup precedes the assertions, which return on failure and would leave the descriptors used
  // up.
  for (int fd : held) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(logged);

  {
    std::lock_guard lock(mu);
    const std::regex line(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: Too many open files; retrying in (\w+)\n)");
    for (size_t i = 0; i < pauses.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
      EXPECT_EQ(m[1], pauses[i]);
    }
  }
  // With descriptors free again the waiting connection is taken and served.
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::optional<rawhttp::Response> r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served");
}

}  // namespace
}  // namespace leaseq::http
