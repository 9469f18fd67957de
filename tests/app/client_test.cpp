// The collection handles that operations get from the database's pool.
#include <mongoc/mongoc.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/storage/mongo/client.h"
#include "app/storage/mongo/collections/dead_tasks.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/store.h"
#include "bson/owned.h"
#include "gtest/gtest.h"
#include "support/memdb.h"

namespace leaseq {
namespace {

// Threads that share a few pooled clients, each operation on a collection chosen in turn:
// every handle is the named collection's on the operation's own client, and works, whether
// the pool keeps its clients or destroys them on a push (minPoolSize).
TEST(CollectionHandleConcurrent, EachOperationGetsItsCollectionOnItsClient) {
  std::string error;
  std::unique_ptr<test::MemdbInstance> server = test::MemdbInstance::Start(&error);
  ASSERT_NE(server, nullptr) << error;
  for (const char* options : {"maxPoolSize=3", "maxPoolSize=3&minPoolSize=1"}) {
    SCOPED_TRACE(options);
    UriPtr uri(mongoc_uri_new((server->Uri() + "?" + options).c_str()));
    ASSERT_NE(uri, nullptr);
    PoolPtr pool(mongoc_client_pool_new(uri.get()));
    mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
    const DatabaseHandle db(std::move(pool), "client_test");
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        const char* names[] = {kTasks, kDeadTasks, kQueueSettings};
        BsonPtr filter = NewBson();
        for (int i = 0; i < 60; ++i) {
          const char* name = names[(t + i) % 3];
          CollectionHandle coll = db.Collection(name);
          if (coll.get() == nullptr ||
              std::string_view(mongoc_collection_get_name(coll.get())) != std::string_view(name)) {
            ++wrong;
            continue;
          }
          bson_error_t err;
          if (mongoc_collection_count_documents(coll.get(), filter.get(), nullptr, nullptr, nullptr,
                                                &err) < 0) {
            ++failed;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
  }
}

}  // namespace
}  // namespace leaseq
