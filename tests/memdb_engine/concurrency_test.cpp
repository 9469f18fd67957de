// Many threads run commands on one engine at once; run under the thread sanitizer too.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace memdb_engine_test {
namespace {

TEST_F(EngineTest, ConcurrentWritersAndReadersLoseNothing) {
  constexpr int kThreads = 8, kDocs = 200;
  Ok(R"({"insert": "c", "documents": [{"_id": "counter", "n": 0}]})");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto check = [&](const leaseq::BsonPtr& reply) {
        bson_iter_t it;
        if (OkOf(*reply) != 1.0 || bson_iter_init_find(&it, reply.get(), "writeErrors")) ++failures;
      };
      for (int i = 0; i < kDocs; ++i) {
        std::string id = std::to_string(t * kDocs + i);
        check(Run(R"({"insert": "c", "documents": [{"_id": )" + id + R"(, "t": )" +
                  std::to_string(t) + "}]}"));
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
  EXPECT_EQ(Int(*Ok(R"({"count": "c", "query": {"t": {"$exists": true}}})"), "n"),
            kThreads * kDocs / 2);
}

}  // namespace
}  // namespace memdb_engine_test
