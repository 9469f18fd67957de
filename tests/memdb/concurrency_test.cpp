// Many clients at once against one server; run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support.h"

namespace memdb_test {
namespace {

TEST(MemdbConcurrency, ManyClientsAuthenticateAndRunCommandsAtOnce) {
  ServerFixture fixture;
  ASSERT_EQ(fixture.error(), "");
  constexpr int kClients = 48;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      ClientPtr client =
          Connect(fixture.port(), kPassword,
                  i % 2 ? "authMechanism=SCRAM-SHA-1" : "authMechanism=SCRAM-SHA-256");
      for (int j = 0; j < 20; ++j) {
        const char* cmd = j % 2 ? R"({"serverStatus": 1})" : R"({"ping": 1})";
        if (!RunCommand(client.get(), "admin", cmd).ok) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(MemdbConcurrency, StopWhileClientsAreBusy) {
  ServerFixture fixture;
  ASSERT_EQ(fixture.error(), "");
  std::atomic<bool> stop{false};
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::vector<uint8_t> ping = OpMsg(1, R"({"ping": 1, "$db": "admin"})");
      RawConnection raw(fixture.port());
      while (!stop && raw.Send(ping) && raw.Receive()) ++successes;
    });
  }
  for (int i = 0; successes < 100 && i < 30000; ++i) {  // hang guard only
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(successes.load(), 100);
  fixture.server().Stop();  // must return with every connection thread gone
  stop = true;
  for (std::thread& t : threads) t.join();
  RawConnection late(fixture.port());
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace memdb_test
