// Task keys: at most one task of a queue holds a key, a put of a held key stores nothing
// and answers with the holder, and a finish may keep the key reserved. Against a database
// server of the test's own (or the one in LEASEQ_TEST_MONGO_HOST).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/store.h"
#include "support/bson_json.h"
#include "support/capture.h"
#include "support/memdb.h"
#include "support/mongo.h"
#include "support/storage.h"
#include "support/storage_suite.h"

namespace leaseq {
namespace {

using test::DateMs;
using test::NewTask;
using test::NowMs;

class Keys : public test::EachServer<test::StorageSuite> {
 protected:
  InsertedTask Keyed(const std::string& key, int64_t ttl_seconds = 0,
                     const std::string& queue = "") {
    InsertedTask t = NewTask(queue.empty() ? queue_ : queue);
    t.Key = key;
    t.KeyTtlSeconds = ttl_seconds;
    return t;
  }
  AddResult Put(const std::string& key, int64_t ttl_seconds = 0) {
    AddResult r = store_->InsertOrFind(Keyed(key, ttl_seconds));
    EXPECT_EQ(r.error, Status());
    return r;
  }
  // The reservation of `key` in this test's queue, or null.
  BsonPtr Reservation(const std::string& key) {
    BsonPtr filter = NewBson();
    BSON_APPEND_UTF8(filter.get(), "queue", queue_.c_str());
    BSON_APPEND_UTF8(filter.get(), "key", key.c_str());
    BSON_APPEND_DATE_TIME(filter.get(), "free_at", kReservedFreeAt);
    std::string error;
    std::vector<BsonPtr> found = client_->Find(*filter, &error);
    EXPECT_EQ(error, "");
    return found.empty() ? nullptr : std::move(found[0]);
  }
  // A reservation as a finish writes it, until `untilMs`.
  void Reserve(const std::string& key, const bson_oid_t& task, int64_t until_ms) {
    BsonPtr doc = NewBson();
    BSON_APPEND_OID(doc.get(), "_id", &task);
    BSON_APPEND_UTF8(doc.get(), "queue", queue_.c_str());
    BSON_APPEND_UTF8(doc.get(), "key", key.c_str());
    BSON_APPEND_INT32(doc.get(), "key_ttl_seconds", 60);
    BSON_APPEND_DATE_TIME(doc.get(), "available_from", kReservedFreeAt);
    BSON_APPEND_DATE_TIME(doc.get(), "free_at", kReservedFreeAt);
    BSON_APPEND_INT32(doc.get(), "attempts", -1);
    BSON_APPEND_DATE_TIME(doc.get(), "reserved_until", until_ms);
    std::string error;
    EXPECT_TRUE(client_->Insert(*doc, &error)) << error;
  }
  // The tasks of this test's queue: its documents but the reservations.
  size_t Tasks() {
    size_t n = 0;
    for (const BsonPtr& doc : Stored()) n += IsReservation(*doc) ? 0 : 1;
    return n;
  }
};
INSTANTIATE_TEST_SUITE_P(CurrentServer, Keys, ::testing::Values(test::Server::kCurrent),
                         test::ServerName);
INSTANTIATE_TEST_SUITE_P(OlderServer, Keys, ::testing::Values(test::Server::kOlder),
                         test::ServerName);

TEST_P(Keys, AKeyHeldInItsQueueStoresNothingAndNamesTheHolder) {
  const AddResult first = Put("k");
  EXPECT_TRUE(first.created);
  const AddResult again = Put("k");
  EXPECT_FALSE(again.created);
  EXPECT_EQ(HexId(again.id), HexId(first.id));
  // The same key in another queue, and tasks without a key, are tasks of their own.
  const AddResult elsewhere = store_->InsertOrFind(Keyed("k", 0, queue_ + "-other"));
  EXPECT_TRUE(elsewhere.created);
  EXPECT_NE(HexId(elsewhere.id), HexId(first.id));
  const AddResult plain1 = store_->InsertOrFind(NewTask(queue_)),
                  plain2 = store_->InsertOrFind(NewTask(queue_));
  EXPECT_TRUE(plain1.created && plain2.created);
  EXPECT_NE(HexId(plain1.id), HexId(plain2.id));

  std::vector<BsonPtr> stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, stored[0].get(), "_id") && BSON_ITER_HOLDS_OID(&it));
  EXPECT_EQ(HexId(*bson_iter_oid(&it)), HexId(first.id));
  ASSERT_TRUE(bson_iter_init_find(&it, stored[0].get(), "key"));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "k");
  EXPECT_FALSE(bson_iter_init_find(&it, stored[0].get(), "key_ttl_seconds"));
  EXPECT_FALSE(bson_iter_init_find(&it, stored[1].get(), "key"));
}

// One batch (as a batch put or coalesced puts send it): a repeated key is stored once and
// its repeats name the first; a key held before the batch names its holder.
TEST_P(Keys, RepeatedKeysInOneBatchAreStoredOnce) {
  const AddResult held = Put("held");
  std::vector<InsertedTask> tasks;
  for (const char* key : {"a", "b", "a", "", "b", "held", "a"}) {
    tasks.push_back(*key ? Keyed(key) : NewTask(queue_));
  }
  const std::vector<AddResult> r = store_->InsertOrFindMany(std::move(tasks));
  ASSERT_EQ(r.size(), 7u);
  for (const AddResult& one : r) EXPECT_EQ(one.error, Status());
  const std::vector<bool> created = {r[0].created, r[1].created, r[2].created, r[3].created,
                                     r[4].created, r[5].created, r[6].created};
  EXPECT_EQ(created, (std::vector<bool>{true, true, false, true, false, false, false}));
  EXPECT_EQ(HexId(r[2].id), HexId(r[0].id));
  EXPECT_EQ(HexId(r[6].id), HexId(r[0].id));
  EXPECT_EQ(HexId(r[4].id), HexId(r[1].id));
  EXPECT_EQ(HexId(r[5].id), HexId(held.id));
  EXPECT_EQ(Stored().size(), 4u);
}

// Two instances over one database, each with many puts of one key at once (which their
// batching coalesces): exactly one task, and every put names it.
TEST_P(Keys, ConcurrentPutsOfOneKeyFromTwoInstancesMakeOneTask) {
  std::unique_ptr<Store> other = test::OpenTestStore(*db_);
  other->CreateIndexes();
  constexpr int kPerStore = 16;
  std::vector<AddResult> got(2 * kPerStore);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 2 * kPerStore; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = (i % 2 == 0 ? store_ : other.get())->InsertOrFind(Keyed("once"));
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  int created = 0;
  for (const AddResult& r : got) {
    EXPECT_EQ(r.error, Status());
    ids.insert(HexId(r.id));
    created += r.created ? 1 : 0;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(Stored().size(), 1u);
}

// Puts of one key while its holders are taken and finished: a put whose holder goes
// between its insert and its read of the holder goes round again, so no put fails, and
// never are two tasks of the key stored at once.
TEST_P(Keys, ConcurrentPutsWhileTheHolderIsFinishedNeverFail) {
  constexpr int kPutters = 6, kPuts = 150;
  std::atomic<int> putting{kPutters}, errors{0}, finished{0};
  std::atomic<size_t> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPutters; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kPuts; ++n) {
        if (!store_->InsertOrFind(Keyed("churn")).error.ok()) ++errors;
      }
      --putting;
    });
  }
  threads.emplace_back([&] {
    test::QuietStderr quiet;  // the claims' lines
    // Until the puts end and one task at least was finished (one is left once they end).
    while (putting.load() > 0 || finished.load() == 0) {
      const size_t stored = Stored().size();
      if (stored > most.load()) most.store(stored);
      const TakeResult taken = store_->Claim(queue_);
      if (!taken.error.ok()) ++errors;
      if (!taken.task) continue;
      if (!store_->DeleteById(HexId(taken.task->Id)).ok()) ++errors;
      ++finished;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_LE(most.load(), 1u);
  EXPECT_LE(Stored().size(), 1u);
  EXPECT_GT(finished.load(), 0);
}

// After the finish (plain or fenced) the key is free at once, or, with key_ttl_seconds,
// reserved that long for the finished task.
TEST_P(Keys, AFinishFreesTheKeyOrKeepsItForItsTtl) {
  const struct {
    const char* name;
    int64_t ttl;
    bool fenced;
  } cases[] = {{"no ttl", 0, false},
               {"no ttl, fenced", 0, true},
               {"ttl", 600, false},
               {"ttl, fenced", 600, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("k-") + c.name;
    const AddResult put = Put(key, c.ttl);
    ASSERT_TRUE(put.created);
    test::QuietStderr quiet;  // the claim's lines
    const TakeResult taken = store_->Claim(queue_);
    ASSERT_TRUE(taken.task.has_value());
    ASSERT_EQ(HexId(taken.task->Id), HexId(put.id));
    const int64_t before = NowMs();
    if (c.fenced) {
      const LeaseResult done = store_->DeleteLeased(HexId(put.id), 0);
      EXPECT_EQ(done.error, Status());
      EXPECT_EQ(done.outcome, LeaseOutcome::kDone);
    } else {
      EXPECT_EQ(store_->DeleteById(HexId(put.id)), Status());
    }
    const int64_t after = NowMs();
    EXPECT_EQ(Tasks(), 0u);
    // Nothing to take or count: a reservation is no task.
    EXPECT_FALSE(store_->Claim(queue_).task.has_value());
    const StatsResult counted = store_->CountTasks(queue_);
    EXPECT_EQ(counted.error, Status());
    EXPECT_EQ(counted.stats.ready + counted.stats.delayed + counted.stats.leased, 0);
    const AddResult next = Put(key, c.ttl);
    EXPECT_EQ(next.created, c.ttl == 0);
    BsonPtr reservation = Reservation(key);
    if (c.ttl == 0) {
      EXPECT_EQ(reservation, nullptr);
      EXPECT_NE(HexId(next.id), HexId(put.id));
      EXPECT_EQ(store_->DeleteById(HexId(next.id)), Status());
      continue;
    }
    EXPECT_EQ(HexId(next.id), HexId(put.id));
    EXPECT_EQ(Tasks(), 0u);
    ASSERT_NE(reservation, nullptr);
    // A repeated finish, of either kind, is of a task gone, and keeps the reservation.
    EXPECT_EQ(store_->DeleteById(HexId(put.id)), Status());
    const LeaseResult again = store_->DeleteLeased(HexId(put.id), 0);
    EXPECT_EQ(again.error, Status());
    EXPECT_EQ(again.outcome, LeaseOutcome::kDone);
    EXPECT_EQ(store_->ExtendLease(HexId(put.id), 0, 60).outcome, LeaseOutcome::kNotCurrent);
    EXPECT_NE(Reservation(key), nullptr);
    const int64_t expires = DateMs(*reservation, "reserved_until");
    EXPECT_GE(expires, before + c.ttl * 1000);
    EXPECT_LE(expires, after + c.ttl * 1000);
  }
}

// A reservation past its expiry is free, though the TTL monitor (every minute on MongoDB)
// has not deleted it yet; an unexpired one names its task.
TEST_P(Keys, AnExpiredReservationIsFreeBeforeItIsDeleted) {
  bson_oid_t expired, finished;
  bson_oid_init(&expired, nullptr);
  bson_oid_init(&finished, nullptr);
  Reserve("expired", expired, NowMs() - 1000);
  Reserve("live", finished, NowMs() + 600000);
  const AddResult holder = Put("expired", 60);
  EXPECT_TRUE(holder.created);
  EXPECT_NE(HexId(holder.id), HexId(expired));
  const AddResult live = Put("live");
  EXPECT_FALSE(live.created);
  EXPECT_EQ(HexId(live.id), HexId(finished));
  // The finish of the new holder leaves a reservation of its own.
  ASSERT_EQ(store_->DeleteById(HexId(holder.id)), Status());
  EXPECT_EQ(Tasks(), 0u);
  const AddResult after = Put("expired");
  EXPECT_FALSE(after.created);
  EXPECT_EQ(HexId(after.id), HexId(holder.id));
}

// Without the unique index a key would not be unique: a keyed put fails, storing nothing,
// while puts without a key go on; a take that makes the index brings keyed puts back.
TEST_P(Keys, AKeyedPutFailsWhileTheKeyIndexIsMissing) {
  SkipWithoutFailPoints();
  std::unique_ptr<Store> store = test::OpenTestStore(*db_);
  std::string error;
  ASSERT_TRUE(client_->FailCommand("createIndexes", 13, 1, &error)) << error;
  {
    test::StderrCapture capture;  // the line naming the index
    store->CreateIndexes(std::chrono::seconds(0));
    EXPECT_NE(capture.Finish().find("not created"), std::string::npos);
  }
  EXPECT_EQ(store->InsertOrFind(Keyed("k")).error, ErrInternalError);
  EXPECT_EQ(store->InsertOrFind(NewTask(queue_)).error, Status());
  EXPECT_EQ(Tasks(), 1u);
  {
    test::QuietStderr quiet;
    ASSERT_TRUE(store->Claim(queue_).task.has_value());
  }
  EXPECT_TRUE(store->InsertOrFind(Keyed("k")).created);
  EXPECT_EQ(Tasks(), 2u);
}

// A dead task whose key a newer task took meanwhile stays dead on a redrive, until the key
// is free.
TEST_P(Keys, ARedriveLeavesATaskWhoseKeyIsHeldDead) {
  InsertedTask once = Keyed("job");
  once.MaxAttempts = 1;
  const AddResult dying = store_->InsertOrFind(std::move(once));
  {
    test::QuietStderr quiet;  // the claims' lines
    ASSERT_TRUE(store_->Claim(queue_).task.has_value());
    ASSERT_EQ(store_->ReleaseLease(HexId(dying.id), 0, 0).error, Status());
    ASSERT_FALSE(store_->Claim(queue_).task.has_value());  // moved to dead_tasks
  }
  const AddResult newer = Put("job");
  ASSERT_TRUE(newer.created);
  RedriveResult r = store_->MoveDeadBack(queue_, std::nullopt);
  EXPECT_EQ(r.error, Status());
  EXPECT_EQ(r.moved, 0);
  r = store_->MoveDeadBack(queue_, HexId(dying.id));
  EXPECT_EQ(r.error, Status());
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(store_->ListDead(queue_, 10, "").tasks.size(), 1u);
  ASSERT_EQ(store_->DeleteById(HexId(newer.id)), Status());
  r = store_->MoveDeadBack(queue_, std::nullopt);
  EXPECT_EQ(r.moved, 1);
  std::vector<BsonPtr> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(HexId(Put("job").id), HexId(dying.id)) << "the redriven task holds its key again";
}

}  // namespace
}  // namespace leaseq
