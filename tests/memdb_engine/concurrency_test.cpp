// Many threads run commands on one engine at once; run under the thread sanitizer too.
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "memdb/engine/rwlock.h"
#include "support.h"

namespace memdb_engine_test {
namespace {

// More threads than cores, so that some spin and some sleep: writers are alone, readers
// see no half-made change, and every spinner's place is given back.
TEST(RwLock, WritersExcludeEveryoneAndSpinnersLeave) {
  constexpr int kWriters = 24, kReaders = 8, kRounds = 4000;
  memdb::RwLock lock;
  long a = 0, b = 0;  // changed together under the lock
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock hold(lock);
        // a and b are plain longs with nothing but the lock to guard them: an overlap of two
        // writers can lose an increment, and the thread sanitizer can report the race even when
        // the totals come out right.
        ++a;
        ++b;
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock hold(lock);
        // Only a reader let in between the two increments can see them differ. torn is atomic
        // because readers hold the lock together.
        if (a != b) ++torn;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 24 writers times 4000 rounds make 96000; a lost increment would leave less.
  EXPECT_EQ(a, long{kWriters} * kRounds);
  EXPECT_EQ(b, a);
  EXPECT_EQ(torn.load(), 0);
  // With all threads joined nobody waits, so a count above zero would be a place taken and not
  // returned.
  EXPECT_EQ(lock.spinners(), 0u);
}

TEST_F(EngineTest, ConcurrentWritersAndReadersLoseNothing) {
  constexpr int kThreads = 8, kDocs = 200;
  Ok(R"({"insert": "c", "documents": [{"_id": "counter", "n": 0}]})");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A write can fail with ok 1 and writeErrors, so both are looked at. Failures are counted in
      // an atomic and judged after the join.
      auto check = [&](const leaseq::BsonPtr& reply) {
        bson_iter_t it;
        if (OkOf(*reply) != 1.0 || bson_iter_init_find(&it, reply.get(), "writeErrors")) ++failures;
      };
      for (int i = 0; i < kDocs; ++i) {
        // Gives each thread its own range: thread 3 uses 600 to 799, so no insert meets the _id of
        // another thread.
        std::string id = std::to_string(t * kDocs + i);
        check(Run(R"({"insert": "c", "documents": [{"_id": )" + id + R"(, "t": )" +
                  std::to_string(t) + "}]}"));
        // All threads increment the same document, so an update that worked from a stale n would
        // show as a final value below 8 * 200 = 1600.
        check(Run(
            R"({"update": "c", "updates": [{"q": {"_id": "counter"}, "u": {"$inc": {"n": 1}}}]})"));
        check(
            Run(R"({"find": "c", "filter": {"t": )" + std::to_string(t) + R"(}, "batchSize": 5})"));
        if (i % 2)
          check(Run(R"({"delete": "c", "deletes": [{"q": {"_id": )" + id + R"(}, "limit": 1}]})"));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(FindAll(R"({"_id": "counter"})"),
            std::vector<std::string>{
                Canon(R"({"_id": "counter", "n": )" + std::to_string(kThreads * kDocs) + "}")});
  // The counter document has no t and is left out. Each thread deleted its 100 documents with odd
  // i, so 800 of 1600 remain.
  EXPECT_EQ(Int(*Ok(R"({"count": "c", "query": {"t": {"$exists": true}}})"), "n"),
            kThreads * kDocs / 2);
}

// Takers race for the documents of one queue through an index, each claiming with
// an update guarded by the state it read: every document is claimed exactly once.
TEST_F(EngineTest, ConcurrentClaimsThroughAnIndexTakeEachDocumentOnce) {
  constexpr int kThreads = 16, kDocs = 600;
  Ok(R"({"createIndexes": "c", "indexes": [{"key": {"queue": 1, "free": 1}, "name": "qf"}]})");
  std::string docs;
  for (int i = 0; i < kDocs; ++i) {
    docs += std::string(i ? "," : "") + R"({"_id": )" + std::to_string(i) +
            R"(, "queue": "q", "free": true, "by": -1})";
  }
  Ok(R"({"insert": "c", "documents": [)" + docs + "]}");
  std::atomic<int> claims{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (true) {
        leaseq::BsonPtr found = Run(
            R"({"find": "c", "filter": {"queue": "q", "free": true}, "sort": {"free": 1},
                "limit": 1})");
        std::vector<std::string> batch = Docs(*found, "cursor.firstBatch");
        if (OkOf(*found) != 1.0 || (batch.size() == 1 && batch[0].starts_with("<"))) ++failures;
        if (batch.empty()) return;
        int id = Int(*Bson(batch[0]), "_id");
        leaseq::BsonPtr updated = Run(R"({"update": "c", "updates": [{"q": {"_id": )" +
                                      std::to_string(id) + R"(, "free": true},
            "u": {"$set": {"free": false, "by": )" +
                                      std::to_string(t) + "}}}]}");
        if (OkOf(*updated) != 1.0) ++failures;
        claims += Int(*updated, "nModified");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(claims.load(), kDocs);
  EXPECT_EQ(Int(*Ok(R"({"count": "c", "query": {"by": -1}})"), "n"), 0);

  // The same race through findAndModify, whose selection and change are one step:
  // no attempt is lost, so the takes are exactly the documents.
  Ok(R"({"update": "c", "updates": [{"q": {}, "u": {"$set": {"free": true, "by": -1}},
                                     "multi": true}]})");
  std::atomic<int> takes{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (true) {
        leaseq::BsonPtr taken = Run(
            R"({"findAndModify": "c", "query": {"queue": "q", "free": true}, "sort": {"free": 1},
                "update": {"$set": {"free": false, "by": )" +
            std::to_string(t) + "}}}");
        if (OkOf(*taken) != 1.0) ++failures;
        if (Int(*taken, "lastErrorObject.n") != 1) return;
        ++takes;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(takes.load(), kDocs);
  EXPECT_EQ(Int(*Ok(R"({"count": "c", "query": {"by": -1}})"), "n"), 0);
}

// Indexes come and go and a collection is dropped and made again while other
// threads write and read it; every answer stays right for what it finds.
TEST_F(EngineTest, IndexesAndCollectionsChangeUnderRunningCommands) {
  constexpr int kWriters = 6, kRounds = 150;
  std::atomic<bool> running{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      Run(R"({"createIndexes": "c", "indexes": [{"key": {"k": 1, "w": 1}, "name": "kw"}]})");
      Run(R"({"listIndexes": "c", "cursor": {"batchSize": 1}})");
      Run(R"({"dropIndexes": "c", "index": "kw"})");
      if (i % 25 == 0) Run(R"({"drop": "c"})");
    }
    running = false;
  });
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string mine = std::to_string(w);
      for (int i = 0; running; ++i) {
        std::string k = std::to_string(i % 5);
        Run(R"({"insert": "c", "documents": [{"w": )" + mine + R"(, "k": )" + k + "}]}");
        Run(R"({"update": "c", "updates": [{"q": {"w": )" + mine + R"(, "k": )" + k +
            R"(}, "u": {"$inc": {"k": 1}}, "multi": true}]})");
        leaseq::BsonPtr found = Run(R"({"find": "c", "filter": {"k": )" + k + R"(, "w": )" + mine +
                                    R"(}, "batchSize": 2})");
        for (const std::string& d : Docs(*found, "cursor.firstBatch")) {
          leaseq::BsonPtr doc = Bson(d);
          if (Int(*doc, "k") != i % 5 || Int(*doc, "w") != w) ++failures;
        }
        int64_t id = Int64(*found, "cursor.id");
        if (id != 0) {
          Run(R"({"getMore": {"$numberLong": ")" + std::to_string(id) +
              R"("}, "collection": "c", "batchSize": 1})");
          Run(R"({"killCursors": "c", "cursors": [{"$numberLong": ")" + std::to_string(id) +
              R"("}]})");
        }
        Run(R"({"delete": "c", "deletes": [{"q": {"w": )" + mine +
            R"(, "k": {"$gte": 3}}, "limit": 0}]})");
        Run(R"({"count": "c", "query": {"k": 1}})");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // What is left is the same through the index and through a scan ($or is not planned).
  Ok(R"({"createIndexes": "c", "indexes": [{"key": {"k": 1, "w": 1}, "name": "kw"}]})");
  for (int k = 0; k < 6; ++k) {
    std::string filter = R"({"k": )" + std::to_string(k) + "}";
    EXPECT_EQ(FindAll(filter).size(),
              static_cast<size_t>(
                  Int(*Ok(R"({"count": "c", "query": {"$or": [)" + filter + "]}}"), "n")));
  }
}

}  // namespace
}  // namespace memdb_engine_test
