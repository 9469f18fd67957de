// Many clients at once against one server; run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace memdb_test {
namespace {

// Each thread builds its own client, so 48 handshakes overlap, odd threads with SHA-1 and even
// ones with SHA-256. The threads only count failures; the check on the count runs after the joins.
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

TEST(MemdbConcurrency, WritersAndReadersOnManyConnections) {
  ServerFixture fixture;
  ASSERT_EQ(fixture.error(), "");
  constexpr int kWriters = 12, kReaders = 4, kInserts = 40;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers, readers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      ClientPtr client = Connect(fixture.port(), kPassword);
      mongoc_collection_t* coll = mongoc_client_get_collection(client.get(), "queues", "tasks");
      for (int i = 0; i < kInserts; ++i) {
        // The document carries no _id, so the driver adds a fresh one and no two inserts collide.
        std::string doc =
            R"({"writer": )" + std::to_string(w) + R"(, "i": )" + std::to_string(i) + "}";
        if (!mongoc_collection_insert_one(coll, FromJson(doc.c_str()).get(), nullptr, nullptr,
                                          nullptr)) {
          ++failures;
        }
      }
      // The collection handle depends on the client, so it goes first; the client ends with the
      // lambda.
      mongoc_collection_destroy(coll);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      ClientPtr client = Connect(fixture.port(), kPassword);
      while (writing) {
        if (!RunCommand(client.get(), "queues", R"({"find": "tasks", "batchSize": 5})").ok) {
          ++failures;
        }
      }
    });
  }
  // Writers are joined before the flag falls, so readers run until the last write is in. Joining
  // the readers first would hang, as they loop until `writing` is false.
  for (std::thread& t : writers) t.join();
  writing = false;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);

  ClientPtr client = Connect(fixture.port(), kPassword);
  CommandResult status = RunCommand(client.get(), "admin", R"({"serverStatus": 1})");
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, status.reply.get()) &&
              bson_iter_find_descendant(&it, "metrics.document.inserted", &it));
  // 12 writers times 40 inserts: the server's own counter must read 480, so a lost increment shows
  // even when each insert reported success.
  EXPECT_EQ(bson_iter_as_int64(&it), kWriters * kInserts);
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
      // The loop below ends in two ways: by the flag, or by a failed send or receive once the
      // server drops the connection.
      RawConnection raw(fixture.port());
      while (!stop && raw.Send(ping) && raw.Receive()) ++successes;
    });
  }
  // Waits for 100 answered pings, so that Stop() meets connections in use.
  for (int i = 0; successes < 100 && i < 30000; ++i) {  // hang guard only
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(successes.load(), 100);
  fixture.server().Stop();  // must return with every connection thread gone
  // Set only after Stop() has returned, so the clients keep sending while the server shuts down.
  stop = true;
  for (std::thread& t : threads) t.join();
  RawConnection late(fixture.port());
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace memdb_test
