// Many clients at once against one server; run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/memdb_server.h"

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
        std::string doc =
            R"({"writer": )" + std::to_string(w) + R"(, "i": )" + std::to_string(i) + "}";
        if (!mongoc_collection_insert_one(coll, Bson(doc.c_str()).get(), nullptr, nullptr,
                                          nullptr)) {
          ++failures;
        }
      }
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
  for (std::thread& t : writers) t.join();
  writing = false;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);

  ClientPtr client = Connect(fixture.port(), kPassword);
  CommandResult status = RunCommand(client.get(), "admin", R"({"serverStatus": 1})");
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, status.reply.get()) &&
              bson_iter_find_descendant(&it, "metrics.document.inserted", &it));
  EXPECT_EQ(bson_iter_as_int64(&it), kWriters * kInserts);
}

// The "_id"s (integers) of a find's first batch, in its order.
std::vector<int64_t> BatchIds(const CommandResult& r) {
  std::vector<int64_t> ids;
  bson_iter_t it, batch;
  if (bson_iter_init(&it, r.reply.get()) &&
      bson_iter_find_descendant(&it, "cursor.firstBatch", &batch) &&
      bson_iter_recurse(&batch, &it)) {
    while (bson_iter_next(&it)) {
      bson_iter_t id;
      if (bson_iter_recurse(&it, &id) && bson_iter_find(&id, "_id")) {
        ids.push_back(bson_iter_as_int64(&id));
      }
    }
  }
  return ids;
}

std::string IdList(const std::vector<int64_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
  return s + "]";
}

// Writers on one indexed collection at once, in the batched shapes of a task cycle:
// inserts of many documents, guarded updates of many by "_id", deletes by "$in", and
// claims that race for one shared queue. Nothing is lost or doubled, every claim goes to
// one claimer, and the index answers exactly what a scan of the documents does.
TEST(MemdbConcurrency, ParallelBatchWritersKeepDocumentsAndIndexesConsistent) {
  ServerFixture fixture;
  ASSERT_EQ(fixture.error(), "");
  constexpr int kThreads = 16, kRounds = 25, kBatch = 6;
  {
    ClientPtr client = Connect(fixture.port(), kPassword);
    ASSERT_TRUE(RunCommand(client.get(), "queues",
                           R"({"createIndexes": "tasks", "indexes": [{"key": {"queue": 1,
                               "free_at": 1}, "name": "queue_1_free_at_1"}]})")
                    .ok);
  }
  std::atomic<int> failures{0};
  std::vector<std::vector<int64_t>> kept(kThreads), claimed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ClientPtr client = Connect(fixture.port(), kPassword);
      auto run = [&](const std::string& cmd) {
        CommandResult r = RunCommand(client.get(), "queues", cmd.c_str());
        if (!r.ok || bson_has_field(r.reply.get(), "writeErrors")) ++failures;
        return r;
      };
      const std::string own = "\"q" + std::to_string(t) + "\"";
      for (int round = 0; round < kRounds; ++round) {
        // A batch for its own queue and one for the shared queue; ids never collide.
        std::vector<int64_t> ids;
        std::string docs;
        for (int i = 0; i < 2 * kBatch; ++i) {
          const int64_t id = (int64_t{t} * kRounds + round) * 2 * kBatch + i;
          ids.push_back(id);
          docs += std::string(i ? "," : "") + R"({"_id": )" + std::to_string(id) +
                  R"(, "queue": )" + (i < kBatch ? own : std::string(R"("shared")")) +
                  R"(, "free_at": )" + std::to_string(round) + "}";
        }
        run(R"({"insert": "tasks", "ordered": false, "documents": [)" + docs + "]}");
        const std::vector<int64_t> mine(ids.begin(), ids.begin() + kBatch);
        // Half of its own batch moves to a later free_at (a key change in the index);
        // the rest is deleted by "$in".
        const std::vector<int64_t> moved(mine.begin(), mine.begin() + kBatch / 2);
        const std::vector<int64_t> doomed(mine.begin() + kBatch / 2, mine.end());
        run(R"({"update": "tasks", "updates": [{"q": {"_id": {"$in": )" + IdList(moved) +
            R"(}, "queue": )" + own + R"(}, "u": {"$set": {"free_at": 1000}}, "multi": true}]})");
        run(R"({"delete": "tasks", "deletes": [{"q": {"_id": {"$in": )" + IdList(doomed) +
            R"(}}, "limit": 0}]})");
        kept[t].insert(kept[t].end(), moved.begin(), moved.end());
        // Claims on the shared queue: the oldest free one, marked with the claimer.
        for (int i = 0; i < kBatch; ++i) {
          CommandResult r = run(
              R"({"findAndModify": "tasks", "query": {"queue": "shared", "free_at": {"$lt": 1000}},
                  "sort": {"free_at": 1}, "update": {"$set": {"free_at": 2000, "by": )" +
              std::to_string(t) + "}}}");
          bson_iter_t it;
          if (bson_iter_init(&it, r.reply.get()) &&
              bson_iter_find_descendant(&it, "value._id", &it)) {
            claimed[t].push_back(bson_iter_as_int64(&it));
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  ClientPtr client = Connect(fixture.port(), kPassword);
  auto ids_of = [&](const std::string& filter) {
    std::vector<int64_t> ids = BatchIds(RunCommand(
        client.get(), "queues",
        (R"({"find": "tasks", "filter": )" + filter + R"(, "batchSize": 100000})").c_str()));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (int t = 0; t < kThreads; ++t) {
    const std::string q = "\"q" + std::to_string(t) + "\"";
    std::vector<int64_t> want = kept[t];
    std::sort(want.begin(), want.end());
    // Through the index, and through a scan of every document.
    EXPECT_EQ(ids_of(R"({"queue": )" + q + "}"), want) << q;
    EXPECT_EQ(ids_of(R"({"$expr": {"$eq": ["$queue", )" + q + "]}}"), want) << q;
    EXPECT_EQ(ids_of(R"({"queue": )" + q + R"(, "free_at": {"$gte": 1000}})"), want) << q;
  }
  // Every shared task went to one claimer, the one it names; none was lost.
  std::set<int64_t> all_claims;
  size_t claims = 0;
  for (int t = 0; t < kThreads; ++t) {
    claims += claimed[t].size();
    all_claims.insert(claimed[t].begin(), claimed[t].end());
    std::vector<int64_t> mine = claimed[t];
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(ids_of(R"({"queue": "shared", "by": )" + std::to_string(t) + "}"), mine);
  }
  EXPECT_EQ(all_claims.size(), claims);
  EXPECT_EQ(claims, size_t{kThreads} * kRounds * kBatch);
  EXPECT_EQ(ids_of(R"({"queue": "shared", "free_at": {"$lt": 1000}})"), std::vector<int64_t>{});
  EXPECT_EQ(ids_of(R"({"queue": "shared"})"),
            std::vector<int64_t>(all_claims.begin(), all_claims.end()));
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
