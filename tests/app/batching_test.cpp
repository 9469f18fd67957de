// The store's operations on many tasks at once, and the batching of calls that overlap:
// each item keeps its own outcome, and claims of many stay exclusive across instances.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/storage/mongo/collections/dead_tasks.h"
#include "support/capture.h"
#include "support/mongo.h"
#include "support/storage.h"
#include "support/storage_suite.h"

namespace leaseq {

namespace {

using test::Bson;
using test::NewTask;
using test::QuietStderr;

// A task whose payload nests `depth` documents: past 100 the server refuses to store it.
// Built inside out, as libbson's JSON reader stops well before such depths.
InsertedTask Nested(const std::string& queue, int depth) {
  leaseq::BsonPtr doc = leaseq::NewBson();
  BSON_APPEND_INT32(doc.get(), "a", 1);
  for (int i = 1; i < depth; ++i) {
    leaseq::BsonPtr outer = leaseq::NewBson();
    BSON_APPEND_DOCUMENT(outer.get(), "a", doc.get());
    doc = std::move(outer);
  }
  InsertedTask t = NewTask(queue);
  t.Payload = std::move(doc);
  return t;
}

class BatchingTest : public test::EachServer<test::StorageSuite> {
 protected:
  size_t DeadCount() {
    std::string error;
    auto docs = client_->FindIn(kDeadTasks, *Bson(R"({"queue": ")" + queue_ + R"("})"), &error);
    EXPECT_EQ(error, "");
    return docs.size();
  }
};
INSTANTIATE_TEST_SUITE_P(CurrentServer, BatchingTest, ::testing::Values(test::Server::kCurrent),
                         test::ServerName);
INSTANTIATE_TEST_SUITE_P(OlderServer, BatchingTest, ::testing::Values(test::Server::kOlder),
                         test::ServerName);

TEST_P(BatchingTest, AddManyFailsOnlyTheDocumentTheServerRefuses) {
  std::vector<InsertedTask> tasks;
  tasks.push_back(NewTask(queue_));
  tasks.push_back(Nested(queue_, 150));
  tasks.push_back(NewTask(queue_));
  tasks.push_back(Nested(queue_, 20));
  const std::vector<Status> errors = store_->InsertMany(std::move(tasks));
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], Status());
  EXPECT_EQ(errors[1], ErrInternalError);
  EXPECT_EQ(errors[2], Status());
  EXPECT_EQ(errors[3], Status());
  EXPECT_EQ(Stored().size(), 3u);
}

// Puts at the same moment share inserts; the one document the server refuses fails its own
// put and no other.
TEST_P(BatchingTest, ConcurrentPutsFailOnlyTheRefusedOne) {
  constexpr int kPutters = 48, kRefused = 17;
  std::barrier start(kPutters);
  std::vector<Status> errors(kPutters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPutters; ++i) {
    threads.emplace_back([&, i] {
      InsertedTask t = i == kRefused ? Nested(queue_, 150) : NewTask(queue_);
      start.arrive_and_wait();
      errors[i] = store_->Insert(std::move(t));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPutters; ++i) {
    EXPECT_EQ(errors[i], i == kRefused ? ErrInternalError : Status()) << i;
  }
  EXPECT_EQ(Stored().size(), static_cast<size_t>(kPutters - 1));
}

// ClaimMany hands out the longest free first, sets exhausted tasks aside in passing and
// claims others in their place, and answers fewer only when no more are free.
TEST_P(BatchingTest, ClaimManyTakesTheOldestAndSetsExhaustedAside) {
  std::vector<std::string> put;
  for (int i = 0; i < 7; ++i) {
    InsertedTask t = NewTask(queue_);
    t.PutAt = t.AvailableFrom = t.PutAt - std::chrono::seconds(100 - i);
    if (i == 1 || i == 4) {
      t.MaxAttempts = 2;
      t.Attempts = 2;
    }
    ASSERT_EQ(store_->Insert(t), Status());
  }
  for (const leaseq::BsonPtr& doc : Stored()) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "_id"));
    put.push_back(HexId(*bson_iter_oid(&it)));
  }
  QuietStderr quiet;
  ManyTaken first = store_->ClaimMany(queue_, 3);
  ManyTaken rest = store_->ClaimMany(queue_, 10);
  ManyTaken none = store_->ClaimMany(queue_, 10);
  EXPECT_EQ(first.error, Status());
  EXPECT_EQ(rest.error, Status());
  EXPECT_EQ(none.error, Status());
  std::vector<std::string> got;
  for (const ManyTaken* m : {&first, &rest}) {
    for (const Task& t : m->tasks) {
      got.push_back(HexId(t.Id));
      EXPECT_EQ(t.Attempts, 0);
    }
  }
  EXPECT_EQ(first.tasks.size(), 3u);
  EXPECT_EQ(got, (std::vector<std::string>{put[0], put[2], put[3], put[5], put[6]}));
  EXPECT_TRUE(none.tasks.empty());
  EXPECT_EQ(DeadCount(), 2u);
}

// Two instances on one database, each claiming many and one at a time from many threads
// while leases end and tasks are finished: every task is held by one holder at a time,
// each lease by its attempt, and every task is finished once.
TEST_P(BatchingTest, ConcurrentClaimsOfManyAcrossInstancesAreExclusive) {
  constexpr int kTasks = 600, kThreads = 12;
  std::unique_ptr<Store> other = test::OpenTestStore(*db_);
  std::vector<InsertedTask> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // A third with a lease that ends at once, so that tasks come back while others claim.
    tasks.push_back(NewTask(queue_, i % 3 == 0 ? 0 : 3600));
  }
  for (const Status& e : store_->InsertMany(std::move(tasks))) ASSERT_EQ(e, Status());

  QuietStderr quiet;
  std::mutex mu;
  std::set<std::pair<std::string, int64_t>> leases;  // (id, attempt) handed out
  std::set<std::string> finished;
  std::atomic<int> errors{0}, duplicates{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Store& store = i % 2 == 0 ? *store_ : *other;
      for (int empty = 0; empty < 3;) {
        std::vector<Task> got;
        if (i % 3 == 0) {
          TakeResult r = store.Claim(queue_);
          if (!r.error.ok()) ++errors;
          if (r.task) got.push_back(std::move(*r.task));
        } else {
          ManyTaken m = store.ClaimMany(queue_, 1 + i % 7);
          if (!m.error.ok()) ++errors;
          got = std::move(m.tasks);
        }
        empty = got.empty() ? empty + 1 : 0;
        std::vector<std::pair<std::string_view, int64_t>> done;
        std::vector<std::string> ids;
        for (const Task& t : got) ids.push_back(HexId(t.Id));
        for (size_t k = 0; k < got.size(); ++k) {
          std::lock_guard lock(mu);
          if (!leases.emplace(ids[k], got[k].Attempts).second) ++duplicates;
          done.emplace_back(ids[k], got[k].Attempts);
        }
        for (size_t k = 0; k < done.size(); ++k) {
          const LeaseResult r = store.DeleteLeased(done[k].first, done[k].second);
          if (!r.error.ok()) ++errors;
          if (r.outcome == LeaseOutcome::kDone && r.error.ok()) {
            std::lock_guard lock(mu);
            finished.insert(ids[k]);
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(duplicates.load(), 0) << "a lease was handed out twice";
  EXPECT_EQ(finished.size(), static_cast<size_t>(kTasks));
  EXPECT_TRUE(Stored().empty());
}

TEST_P(BatchingTest, ManyFinishesAnswerEachItem) {
  QuietStderr quiet;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(store_->Insert(NewTask(queue_)), Status());
  ManyTaken held = store_->ClaimMany(queue_, 4);
  ASSERT_EQ(held.tasks.size(), 4u);
  const std::string a = HexId(held.tasks[0].Id), b = HexId(held.tasks[1].Id),
                    c = HexId(held.tasks[2].Id), d = HexId(held.tasks[3].Id);
  const std::string missing = "0123456789abcdef01234567";
  struct Case {
    std::string id;
    int64_t attempt;
    LeaseOutcome outcome;
    Status error;
  } cases[] = {
      {a, 0, LeaseOutcome::kDone, Status()},
      {b, 1, LeaseOutcome::kNotCurrent, Status()},  // a later lease than any handed out
      {b, -1, LeaseOutcome::kNotCurrent, Status()},
      {missing, 0, LeaseOutcome::kDone, Status()},  // gone already
      {"xyz", 0, LeaseOutcome::kDone, ErrIncorrectFormat},
      {c, 0, LeaseOutcome::kDone, Status()},
      {c, 0, LeaseOutcome::kDone, Status()},  // twice in one batch
  };
  std::vector<std::pair<std::string_view, int64_t>> leases;
  for (const Case& k : cases) leases.emplace_back(k.id, k.attempt);
  const std::vector<LeaseResult> results = store_->DeleteLeasedMany(leases);
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].outcome, cases[i].outcome) << i;
    EXPECT_EQ(results[i].error, cases[i].error) << i;
  }
  // Plain finishes: each id deleted whoever holds it; a malformed one refused alone.
  const std::vector<Status> plain = store_->DeleteByIds({d, "nope", missing});
  EXPECT_EQ(plain, (std::vector<Status>{Status(), ErrIncorrectFormat, Status()}));
  std::vector<std::string> left;
  for (const leaseq::BsonPtr& doc : Stored()) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "_id"));
    left.push_back(HexId(*bson_iter_oid(&it)));
  }
  EXPECT_EQ(left, std::vector<std::string>{b});
}

}  // namespace
}  // namespace leaseq
