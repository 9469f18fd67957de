// The claim against documents as earlier versions of this service (or other programs)
// leave them in the collection, the order in which a queue hands out its tasks, the lease
// starting on the server, and the index made at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/storage/mongo/collections/fields.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/store.h"
#include "support/bson_fields.h"
#include "support/capture.h"
#include "support/mongo.h"
#include "support/storage.h"
#include "support/storage_suite.h"

namespace leaseq {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::Bson;
using test::CanonicalJson;
using test::Date;
using test::ElementJson;
using test::Keys;
using test::Long;
using test::NewTask;
using test::NowMs;

Instant Now() { return std::chrono::system_clock::now(); }

// One element of `doc`, or none.
std::optional<bson_iter_t> Find(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key)) return std::nullopt;
  return it;
}

class ClaimTest : public test::EachServer<test::StorageSuite> {
 protected:
  // The one document of `queue`.
  leaseq::BsonPtr StoredOne(const std::string& queue) {
    std::string error;
    auto docs = client_->FindQueue(queue, &error);
    EXPECT_EQ(error, "");
    if (docs.size() != 1) {
      ADD_FAILURE() << docs.size() << " documents in " << queue;
      return leaseq::NewBson();
    }
    return std::move(docs[0]);
  }

  static bool OlderClaim() { return OlderWireVersion() != nullptr; }

  // The indexes of queues.tasks by name, each as its key in canonical JSON.
  std::map<std::string, std::string> Indexes() {
    leaseq::BsonPtr reply;
    std::string error;
    std::map<std::string, std::string> out;
    if (!client_->Command("queues", *Bson(R"({"listIndexes": "tasks"})"), &reply, &error)) {
      ADD_FAILURE() << error;
      return out;
    }
    bson_iter_t it, batch;
    if (!bson_iter_init(&it, reply.get()) ||
        !bson_iter_find_descendant(&it, "cursor.firstBatch", &batch) ||
        !BSON_ITER_HOLDS_ARRAY(&batch)) {
      ADD_FAILURE() << CanonicalJson(*reply);
      return out;
    }
    bson_iter_t index;
    bson_iter_recurse(&batch, &index);
    while (bson_iter_next(&index)) {
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&index, &len, &data);
      leaseq::BsonPtr def = leaseq::BsonFromData(data, len);
      auto name = Find(*def, "name");
      auto key = Find(*def, "key");
      if (!name || !key || !BSON_ITER_HOLDS_UTF8(&*name) || !BSON_ITER_HOLDS_DOCUMENT(&*key))
        continue;
      bson_iter_document(&*key, &len, &data);
      out[bson_iter_utf8(&*name, nullptr)] = CanonicalJson(*leaseq::BsonFromData(data, len));
    }
    return out;
  }

  bool DropIndex(std::string* error) {
    return client_->Command("queues",
                            *Bson(R"({"dropIndexes": "tasks", "index": "queue_1_free_at_1"})"),
                            nullptr, error);
  }
};
INSTANTIATE_TEST_SUITE_P(CurrentServer, ClaimTest, ::testing::Values(test::Server::kCurrent),
                         test::ServerName);
INSTANTIATE_TEST_SUITE_P(OlderServer, ClaimTest, ::testing::Values(test::Server::kOlder),
                         test::ServerName);

constexpr char kIndexKey[] =
    R"({ "queue" : { "$numberInt" : "1" }, "free_at" : { "$numberInt" : "1" } })";

// Documents written directly, as an earlier version writes them (no free_at) and leaves
// them after its own claims (taken_at and attempts changed, free_at stale), or as another
// program may store them: each is handed out exactly when the lease rules say it is free,
// and none fails its queue.
TEST_P(ClaimTest, DocumentsWrittenDirectly) {
  const int64_t now = NowMs();
  constexpr int64_t kYear = 365LL * 24 * 3600 * 1000;
  constexpr int64_t kLongest = 9'223'372'036;  // seconds whose nanoseconds fit 64 bits
  enum Back { kNo, kAtOnce, kAfterAMoment };   // handed out again by a later take
  struct Case {
    const char* name;
    std::string rest;  // the elements after available_from
    bool free;
    int64_t attempts = 0;              // as handed out
    std::string stored_attempts = "";  // after the claim
    Back back = kNo;
    int64_t available_in = -60000;  // ms
  } cases[] = {
      {"earlier version, never taken",
       R"("seconds_to_execute": 3600, "taken_at": null, "attempts": 0)", true, 0,
       R"({"$numberInt": "1"})"},
      {"earlier version, waiting", R"("seconds_to_execute": 3600, "taken_at": null, "attempts": 0)",
       false, 0, "", kNo, 60000},
      {"earlier version, lease running",
       R"("seconds_to_execute": 3600, "taken_at": )" + Date(now - 1000) + R"(, "attempts": 1)",
       false},
      {"earlier version, lease ended",
       R"("seconds_to_execute": 3600, "taken_at": )" + Date(now - 3601000) + R"(, "attempts": 1)",
       true, 1, R"({"$numberInt": "2"})"},
      {"earlier version, zero lease a second ago",
       R"("seconds_to_execute": 0, "taken_at": )" + Date(now - 1000) + R"(, "attempts": 1)", true,
       1, R"({"$numberInt": "2"})", kAfterAMoment},
      {"stale free_at, earlier version's lease running",
       R"("seconds_to_execute": 3600, "free_at": )" + Date(now - 60000) + R"(, "taken_at": )" +
           Date(now - 1000) + R"(, "attempts": 1)",
       false},
      {"stale free_at, earlier version's lease ended",
       R"("seconds_to_execute": 3600, "free_at": )" + Date(now - 7200000) + R"(, "taken_at": )" +
           Date(now - 3601000) + R"(, "attempts": 2)",
       true, 2, R"({"$numberInt": "3"})"},
      {"own lease running",
       R"("seconds_to_execute": 3600, "free_at": )" + Date(now + 3599000) + R"(, "taken_at": )" +
           Date(now - 1000) + R"(, "attempts": 1)",
       false},
      {"int64 max lease, taken 290 years ago",
       R"("seconds_to_execute": )" + Long(INT64_MAX) + R"(, "taken_at": )" +
           Date(now - 290 * kYear) + R"(, "attempts": 1)",
       false},
      {"longest countable lease, not over",
       R"("seconds_to_execute": )" + Long(kLongest) + R"(, "taken_at": )" +
           Date(now - 290 * kYear) + R"(, "attempts": 1)",
       false},
      {"longest countable lease, over",
       R"("seconds_to_execute": )" + Long(kLongest) + R"(, "taken_at": )" +
           Date(now - 293 * kYear) + R"(, "attempts": 1)",
       true, 1, R"({"$numberInt": "2"})"},
      {"one second past countable: never ends",
       R"("seconds_to_execute": )" + Long(kLongest + 1) + R"(, "taken_at": )" +
           Date(now - 293 * kYear) + R"(, "attempts": 1)",
       false},
      {"negative lease",
       R"("seconds_to_execute": -5, "taken_at": )" + Date(now) + R"(, "attempts": 1)", true, 1,
       R"({"$numberInt": "2"})", kAtOnce},
      {"most negative countable lease",
       R"("seconds_to_execute": )" + Long(-kLongest) + R"(, "taken_at": )" + Date(now) +
           R"(, "attempts": 1)",
       true, 1, R"({"$numberInt": "2"})", kAtOnce},
      {"one second past most negative",
       R"("seconds_to_execute": )" + Long(-kLongest - 1) + R"(, "taken_at": )" + Date(now) +
           R"(, "attempts": 1)",
       true, 1, R"({"$numberInt": "2"})", kAtOnce},
      {"int64 min lease",
       R"("seconds_to_execute": )" + Long(INT64_MIN) + R"(, "taken_at": )" + Date(now) +
           R"(, "attempts": 1)",
       true, 1, R"({"$numberInt": "2"})", kAtOnce},
      {"attempts at int32 max",
       R"("seconds_to_execute": 3600, "taken_at": null, "attempts": 2147483647)", true, 2147483647,
       R"({"$numberLong": "2147483648"})"},
      {"attempts at int64 max",
       R"("seconds_to_execute": 3600, "taken_at": null, "attempts": )" + Long(INT64_MAX), true,
       INT64_MAX, R"({"$numberLong": "9223372036854775807"})"},
      {"attempts missing", R"("seconds_to_execute": 3600, "taken_at": null)", true, 0,
       R"({"$numberInt": "1"})"},
      {"seconds_to_execute missing", R"("taken_at": null, "attempts": 0)", true, 0,
       R"({"$numberInt": "1"})", kAfterAMoment},
      {"taken_at missing", R"("seconds_to_execute": 3600, "attempts": 0)", true, 0,
       R"({"$numberInt": "1"})"},
      {"taken_at in the year 3000",
       R"("seconds_to_execute": 5, "taken_at": {"$date": "3000-01-01T00:00:00Z"}, "attempts": 1)",
       false},
      {"taken_at in the year 1000",
       R"("seconds_to_execute": 5, "taken_at": {"$date": {"$numberLong": "-30610224000000"}}, "attempts": 1)",
       true, 1, R"({"$numberInt": "2"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string queue = queue_ + "-" + std::to_string(n++);
    std::string json = R"({"queue": ")" + queue + R"(", "payload": {"n": 1}, "put_at": )" +
                       Date(now - 60000) + R"(, "available_from": )" + Date(now + c.available_in) +
                       ", " + c.rest + "}";
    ASSERT_TRUE(client_->Insert(*Bson(json)));

    TakeResult r = TakeCapturing(queue);
    ASSERT_EQ(r.error, Status());
    ASSERT_EQ(r.task.has_value(), c.free);
    if (!r.task) continue;
    EXPECT_EQ(r.task->Attempts, c.attempts);
    EXPECT_EQ(CanonicalJson(*r.task->Payload), CanonicalJson(*Bson(R"({"n": 1})")));

    leaseq::BsonPtr stored = StoredOne(queue);
    EXPECT_EQ(ElementJson(*stored, "attempts"),
              CanonicalJson(*Bson(R"({"attempts": )" + c.stored_attempts + "}")));
    // free_at: the new lease's end + 1 ms, or its saturated end, but never before the claim.
    auto taken = Find(*stored, "taken_at");
    auto free_at = Find(*stored, "free_at");
    ASSERT_TRUE(taken && BSON_ITER_HOLDS_DATE_TIME(&*taken));
    ASSERT_TRUE(free_at && BSON_ITER_HOLDS_DATE_TIME(&*free_at));
    const int64_t s = r.task->SecondsToExecute;
    const int64_t want = s > kLongest ? lease::kMaxFreeAt
                         : s < 0      ? bson_iter_date_time(&*taken)
                                      : bson_iter_date_time(&*taken) + s * 1000 + 1;
    EXPECT_EQ(bson_iter_date_time(&*free_at), want);

    if (c.back == kAfterAMoment) std::this_thread::sleep_for(5ms);
    TakeResult again = TakeCapturing(queue);
    EXPECT_EQ(again.error, Status());
    EXPECT_EQ(again.task.has_value(), c.back != kNo);
  }
}

// $set keeps the fields in place and appends what is new: a document of an earlier version
// gains free_at at its end, a document of this one keeps its order.
TEST_P(ClaimTest, ClaimKeepsTheFieldOrder) {
  ASSERT_TRUE(client_->Insert(*Bson(R"({"queue": ")" + queue_ + R"(", "payload": null,
      "put_at": {"$date": 1000}, "available_from": {"$date": 1000}, "seconds_to_execute": 3600,
      "taken_at": null, "attempts": 0})")));
  ASSERT_TRUE(TakeCapturing(queue_).task);
  EXPECT_EQ(Keys(*StoredOne(queue_)),
            (std::vector<std::string>{"_id", "queue", "payload", "put_at", "available_from",
                                      "seconds_to_execute", "taken_at", "attempts", "free_at"}));

  const std::string mine = queue_ + "-mine";
  ASSERT_EQ(store_->Insert(NewTask(mine)), Status());
  ASSERT_TRUE(TakeCapturing(mine).task);
  EXPECT_EQ(Keys(*StoredOne(mine)),
            (std::vector<std::string>{"_id", "queue", "payload", "put_at", "available_from",
                                      "seconds_to_execute", "free_at", "taken_at", "attempts"}));
}

// The task that has been free the longest comes first: a task without a lease length
// (free again a moment after each take) no longer keeps the others of its queue waiting.
TEST_P(ClaimTest, LongestFreeComesFirst) {
  ASSERT_EQ(store_->Insert(NewTask(queue_, 0)), Status());
  std::this_thread::sleep_for(2ms);
  ASSERT_EQ(store_->Insert(NewTask(queue_, 0)), Status());
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    TakeResult r = TakeCapturing(queue_);
    ASSERT_TRUE(r.task) << i;
    order.push_back(HexId(r.task->Id));
    std::this_thread::sleep_for(5ms);  // past the zero lease
  }
  EXPECT_NE(order[0], order[1]);
  EXPECT_EQ(order[0], order[2]);
  EXPECT_EQ(order[1], order[3]);

  // Available earlier comes earlier, whatever the order of the puts; an earlier version's
  // document (no free_at) before them all.
  const std::string q = queue_ + "-avail";
  InsertedTask late = NewTask(q), early = NewTask(q);
  late.PutAt = late.AvailableFrom = Now() - 1s;
  early.PutAt = early.AvailableFrom = Now() - 10s;
  ASSERT_EQ(store_->Insert(late), Status());
  ASSERT_EQ(store_->Insert(early), Status());
  ASSERT_TRUE(client_->Insert(*Bson(R"({"_id": {"$oid": "650000000000000000000009"}, "queue": ")" +
                                    q + R"(", "payload": null, "put_at": {"$date": 1000},
      "available_from": )" + Date(NowMs() - 1) +
                                    R"(, "seconds_to_execute": 3600,
      "taken_at": null, "attempts": 0})")));
  std::vector<Instant> available;
  std::vector<std::string> ids;
  for (TakeResult r; (r = TakeCapturing(q)).task;) {
    ids.push_back(HexId(r.task->Id));
    available.push_back(r.task->AvailableFrom);
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "650000000000000000000009");
  EXPECT_EQ(available[1], std::chrono::floor<milliseconds>(early.AvailableFrom));
  EXPECT_EQ(available[2], std::chrono::floor<milliseconds>(late.AvailableFrom));
}

// The order of a queue with priorities: the smallest first, a task without the field (an
// earlier version's, or one put with 0) as 0, and within each priority the task free the
// longest, whatever the order of the puts; delayed and leased tasks wait whatever their
// priority. Single takes and a take of many hand out the same order.
TEST_P(ClaimTest, PrioritiesComeFirstThenTheLongestFree) {
  const int64_t now = NowMs();
  struct Row {
    const char* name;
    std::optional<int64_t> priority;  // none: no element
    int64_t free_since_ms;            // relative to now
    bool direct;                      // written directly, as an earlier version does
    bool free_at = true;              // direct only: with free_at
  };
  const Row rows[] = {
      {"p1-old", 1, -60'000, false},
      {"p0-put", 0, -30'000, false},
      {"max", kMaxPriority, -200'000, false},
      {"p0-earlier-version", std::nullopt, -50'000, true, false},
      {"p0-before-priorities", std::nullopt, -40'000, true},
      {"p1-new", 1, -20'000, false},
      {"p5", 5, -100'000, false},
      {"p0-latest", 0, -1'000, false},
      {"p0-written", 0, -35'000, true},
  };
  const std::vector<std::string> expected = {
      "p0-earlier-version",  // no free_at sorts first, as it always has
      "p0-before-priorities", "p0-put", "p0-latest",
      // A 0 stored as a number (leaseq never stores one) sorts after every missing one.
      "p0-written", "p1-old", "p1-new", "p5", "max"};

  for (const bool many : {false, true}) {
    const std::string q = queue_ + (many ? "-many" : "-one");
    // Waiting whatever their priority: a delayed task and a leased one of priority 0.
    InsertedTask delayed = NewTask(q), leased = NewTask(q);
    delayed.AvailableFrom = Now() + 1h;
    leased.PutAt = leased.AvailableFrom = Now() - 1h;
    ASSERT_EQ(store_->Insert(leased), Status());
    TakeResult first = TakeCapturing(q);
    ASSERT_TRUE(first.task);
    ASSERT_EQ(first.task->AvailableFrom, std::chrono::floor<milliseconds>(leased.AvailableFrom));
    ASSERT_EQ(store_->Insert(delayed), Status());
    std::map<std::string, std::string> names;  // by id, of those written directly
    std::map<int64_t, std::string> put_at;     // by available_from, of those put
    for (const Row& row : rows) {
      std::string id;
      if (row.direct) {
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        id = HexId(oid);
        const std::string at = Date(now + row.free_since_ms);
        ASSERT_TRUE(client_->Insert(
            *Bson(R"({"_id": {"$oid": ")" + id + R"("}, "queue": ")" + q + R"(", "payload": null,
                "put_at": )" +
                  at + R"(, "available_from": )" + at + R"(, "seconds_to_execute": 3600, )" +
                  (row.priority ? R"("priority": )" + std::to_string(*row.priority) + ", " : "") +
                  (row.free_at ? R"("free_at": )" + at + ", " : "") +
                  R"("taken_at": null, "attempts": 0})")));
      } else {
        InsertedTask t = NewTask(q);
        t.PutAt = t.AvailableFrom = Now() + milliseconds(row.free_since_ms);
        t.Priority = *row.priority;
        ASSERT_EQ(store_->Insert(t), Status());
        put_at[stored::ToMillis(t.AvailableFrom)] = row.name;
      }
      if (!id.empty()) names[id] = row.name;
    }

    std::vector<Task> taken;
    if (many) {
      test::StderrCapture capture;
      ManyTaken got = store_->ClaimMany(q, 100);
      capture.Finish();
      ASSERT_EQ(got.error, Status());
      taken = std::move(got.tasks);
    } else {
      for (TakeResult r; (r = TakeCapturing(q)).task;) taken.push_back(std::move(*r.task));
    }
    std::vector<std::string> order;
    for (const Task& t : taken) {
      auto named = names.find(HexId(t.Id));
      if (named != names.end()) {
        order.push_back(named->second);
        continue;
      }
      auto put = put_at.find(stored::ToMillis(t.AvailableFrom));
      order.push_back(put == put_at.end() ? "?" : put->second);
    }
    EXPECT_EQ(order, expected) << (many ? "take of many" : "single takes");
  }
}

// The server computes the lease rules as leaseq does: each expression the claim and the
// lease operations send gives, for every kind of stored lease length, what lease_time.h
// gives here.
TEST_P(ClaimTest, TheServerComputesTheLeaseRulesAsLeaseqDoes) {
  if (OlderClaim()) GTEST_SKIP() << "servers before 4.2 run no update pipelines";
  constexpr int64_t kStart = 1'700'000'000'000, kFree = kStart + 60'001;
  const int64_t lengths[] = {0,
                             30,
                             -5,
                             lease::kLongest,
                             lease::kLongest + 1,
                             -lease::kLongest,
                             -lease::kLongest - 1,
                             INT64_MAX,
                             INT64_MIN};
  const int64_t attempts[] = {0, 41, 2147483647, INT64_MAX};
  for (size_t i = 0; i < std::size(lengths); ++i) {
    ASSERT_TRUE(client_->Insert(
        *Bson(R"({"queue": ")" + queue_ + R"(", "n": )" + std::to_string(i) +
              R"(, "seconds_to_execute": )" + Long(lengths[i]) + R"(, "attempts": )" +
              Long(attempts[i % std::size(attempts)]) + R"(, "taken_at": )" + Date(kStart) + "}")));
  }
  const std::string start = Date(kStart), free = Date(kFree);
  // Through an update pipeline, as the claim and the lease operations have them computed.
  BsonPtr cmd = stored::Constant(R"({"update": "tasks", "updates": [{
      "q": {"queue": ")" + queue_ +
                                 R"("}, "multi": true,
      "u": [{"$set": {"freeAfter": )" +
                                 lease::FreeAfterLeaseExpr(start) + R"(,
                      "moved": )" +
                                 lease::FreeAtMovedExpr(free) + R"(,
                      "takenAt": )" +
                                 lease::TakenAtEndingBeforeExpr(free) + R"(,
                      "next": )" +
                                 lease::NextAttemptsExpr() + R"(}}]}]})");
  const int64_t before = NowMs();
  std::string error;
  ASSERT_TRUE(client_->Command("queues", *cmd, nullptr, &error)) << error;
  const int64_t after = NowMs();
  size_t i = 0;
  for (const BsonPtr& doc : client_->FindQueue(queue_)) {
    bson_iter_t n;
    ASSERT_TRUE(bson_iter_init_find(&n, doc.get(), "n") && BSON_ITER_HOLDS_INT(&n));
    const size_t at = static_cast<size_t>(bson_iter_as_int64(&n));
    ASSERT_LT(at, std::size(lengths));
    ++i;
    const int64_t s = lengths[at];
    SCOPED_TRACE("seconds_to_execute " + std::to_string(s));
    EXPECT_EQ(test::DateMs(*doc, "freeAfter"), lease::FreeAfterLease(kStart, s));
    const int64_t moved = test::DateMs(*doc, "moved");
    if (s < -lease::kLongest) {  // free from the server's now
      EXPECT_GE(moved, before);
      EXPECT_LE(moved, after);
    } else {
      EXPECT_EQ(moved, lease::FreeAtMoved(kFree, s, 0));
    }
    EXPECT_EQ(test::DateMs(*doc, "takenAt"), lease::TakenAtEndingBefore(kFree, s).value_or(kStart));
    bson_iter_t next;
    ASSERT_TRUE(bson_iter_init_find(&next, doc.get(), "next") && BSON_ITER_HOLDS_INT(&next));
    EXPECT_EQ(bson_iter_as_int64(&next), lease::NextAttempts(attempts[at % std::size(attempts)]));
  }
  EXPECT_EQ(i, std::size(lengths));
}

// The backoff as the server computes it from a stored retry (of this service, or of another
// program: any type, any number) is what leaseq computes from the same document.
TEST_P(ClaimTest, TheServerComputesTheBackoffAsLeaseqDoes) {
  if (OlderClaim()) GTEST_SKIP() << "servers before 4.2 run no update pipelines";
  const char* retries[] = {
      R"({"backoff_seconds": 10, "max_backoff_seconds": 100, "factor": 3.0})",
      R"({"backoff_seconds": 1, "max_backoff_seconds": 3600, "factor": 1.5})",
      R"({"backoff_seconds": 5, "max_backoff_seconds": 31536000, "factor": 1000.0})",
      R"({"backoff_seconds": 0, "max_backoff_seconds": 100, "factor": 2.0})",
      R"({"backoff_seconds": {"$numberLong": "7"}, "max_backoff_seconds": 7, "factor": 2})",
      R"({"backoff_seconds": 1e300, "max_backoff_seconds": 1e300, "factor": 2.0})",
      R"({"backoff_seconds": -3, "max_backoff_seconds": 100, "factor": 2.0})",
      R"({"backoff_seconds": 3, "max_backoff_seconds": -1, "factor": 2.0})",
      R"({"backoff_seconds": 3, "max_backoff_seconds": 100, "factor": -2.0})",
      R"({"backoff_seconds": 3, "max_backoff_seconds": 100, "factor": {"$numberDouble": "NaN"}})",
      R"({"backoff_seconds": 3, "max_backoff_seconds": {"$numberDouble": "Infinity"},
          "factor": 2.0})",
      R"({"backoff_seconds": 0, "max_backoff_seconds": 100, "factor": 0.0})",
      R"({"backoff_seconds": "10", "max_backoff_seconds": 100, "factor": 2.0})",
      R"({"backoff_seconds": 10, "factor": 2.0})",
      R"([1, 2])",
      R"("fast")",
      R"(null)",
  };
  const int64_t exponents[] = {0, 1, 2, 5, 40, 2000, -3, INT64_MAX};
  int n = 0;
  for (const char* retry : retries) {
    for (const int64_t e : exponents) {
      ASSERT_TRUE(
          client_->Insert(*Bson(R"({"queue": ")" + queue_ + R"(", "n": )" + std::to_string(n++) +
                                R"(, "e": )" + Long(e) + R"(, "retry": )" + retry + "}")));
    }
  }
  ASSERT_TRUE(client_->Insert(*Bson(R"({"queue": ")" + queue_ + R"(", "n": -1, "e": 3})")));
  BsonPtr cmd = stored::Constant(R"({"update": "tasks", "updates": [{
      "q": {"queue": ")" + queue_ +
                                 R"("}, "multi": true,
      "u": [{"$set": {"backoff": )" +
                                 lease::BackoffMsExpr(R"("$e")") + R"(}}]}]})");
  std::string error;
  ASSERT_TRUE(client_->Command("queues", *cmd, nullptr, &error)) << error;
  int seen = 0;
  for (const BsonPtr& doc : client_->FindQueue(queue_)) {
    bson_iter_t e, backoff;
    ASSERT_TRUE(bson_iter_init_find(&e, doc.get(), "e"));
    ASSERT_TRUE(bson_iter_init_find(&backoff, doc.get(), "backoff") &&
                BSON_ITER_HOLDS_INT64(&backoff))
        << CanonicalJson(*doc);
    EXPECT_EQ(bson_iter_int64(&backoff), stored::BackoffMsOf(*doc, bson_iter_as_int64(&e)))
        << CanonicalJson(*doc);
    ++seen;
  }
  EXPECT_EQ(seen, n + 1);
}

Instant FiveSecondsAhead() { return std::chrono::system_clock::now() + 5s; }

// Leases are judged by the database's clock alone: an instance whose clock runs seconds
// ahead of the database's does not take a task whose lease is still running, and the
// holder keeps it.
TEST_P(ClaimTest, AnInstanceWhoseClockIsAheadNeverTakesARunningLease) {
  std::unique_ptr<Store> ahead = test::OpenTestStore(*db_, 0, FiveSecondsAhead);
  ASSERT_EQ(store_->Insert(NewTask(queue_, 3)), Status());
  TakeResult held = TakeCapturing(queue_);
  ASSERT_TRUE(held.task);
  for (int i = 0; i < 3; ++i) {
    test::StderrCapture capture;
    TakeResult r = ahead->Claim(queue_);
    capture.Finish();
    EXPECT_EQ(r.error, Status());
    EXPECT_FALSE(r.task) << "take " << i << " handed out a running lease";
  }
  EXPECT_EQ(store_->ExtendLease(HexId(held.task->Id), 0, 60).outcome, LeaseOutcome::kDone);
}

// A take judges "now" when the database runs its claim: a task put while the claim waited
// its turn is found (the claim here is held back in the database first).
TEST_P(ClaimTest, ATaskPutWhileTheClaimWaitsIsFound) {
  SkipWithoutFailPoints();
  if (OlderClaim()) GTEST_SKIP() << "the earlier claim reads first";
  std::string error;
  ASSERT_TRUE(client_->HoldCommand("findAndModify", 1500, &error)) << error;
  TakeResult r;
  std::thread taker([&] { r = TakeCapturing(queue_); });
  std::this_thread::sleep_for(200ms);  // were it later, the task would be there before anyway
  ASSERT_EQ(store_->Insert(NewTask(queue_)), Status());
  taker.join();
  EXPECT_EQ(r.error, Status());
  EXPECT_TRUE(r.task);
}

// A negative lease or delay says the task is free at once, not that it has been free for
// ages: it takes its turn behind the tasks that were free before it was put or taken.
TEST_P(ClaimTest, NegativeLeasesAndDelaysWaitTheirTurn) {
  if (OlderClaim()) GTEST_SKIP() << "the earlier claim hands out in the server's order";
  struct Case {
    const char* name;
    int64_t seconds;
    bool negative_delay;
    bool put_first;  // else after the five others
  } cases[] = {
      {"negative lease", -5, false, true},
      {"most negative lease", INT64_MIN + 1, false, true},
      {"negative delay", 3600, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = queue_ + "-" + c.name;
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(2ms);  // each put a moment after the one before
      const bool is_odd = i == (c.put_first ? 0 : 5);
      InsertedTask t = NewTask(q, is_odd ? c.seconds : 3600);
      if (is_odd && c.negative_delay)
        t.AvailableFrom = Instant(std::chrono::nanoseconds(INT64_MIN));
      ASSERT_EQ(store_->Insert(t), Status());
    }
    std::vector<std::string> order;
    std::vector<int> odd_at;
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(2ms);
      TakeResult r = TakeCapturing(q);
      ASSERT_TRUE(r.task) << i;
      order.push_back(HexId(r.task->Id));
      if (r.task->SecondsToExecute == c.seconds && (c.seconds < 0 || c.negative_delay)) {
        if (!c.negative_delay || r.task->AvailableFrom < r.task->PutAt) odd_at.push_back(i);
      }
    }
    // Six takes hand out the six tasks, each once, in the order they were put.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 6u);
    EXPECT_EQ(odd_at, std::vector<int>{c.put_first ? 0 : 5});
  }
}

// A stalled database must not hand out a lease that ended before the answer: the lease
// starts when the claim is applied.
TEST_P(ClaimTest, StalledClaimHandsOutALiveLease) {
  SkipWithoutFailPoints();
  constexpr int kLeaseSeconds = 2, kStallMs = 3000;
  ASSERT_EQ(store_->Insert(NewTask(queue_, kLeaseSeconds)), Status());
  std::string error;
  ASSERT_TRUE(client_->HoldCommand(OlderClaim() ? "update" : "findAndModify", kStallMs, &error))
      << error;
  const int64_t sent = NowMs();
  TakeResult first = TakeCapturing(queue_);
  const int64_t answered = NowMs();
  ASSERT_EQ(first.error, Status());
  ASSERT_TRUE(first.task);
  ASSERT_GE(answered - sent, kStallMs);  // the stall happened

  leaseq::BsonPtr stored = StoredOne(queue_);
  auto taken = Find(*stored, "taken_at");
  ASSERT_TRUE(taken && BSON_ITER_HOLDS_DATE_TIME(&*taken));
  const int64_t lease_end = bson_iter_date_time(&*taken) + kLeaseSeconds * 1000;
  EXPECT_GE(bson_iter_date_time(&*taken), sent + kStallMs);
  EXPECT_GT(lease_end, answered);

  TakeResult second = TakeCapturing(queue_);
  EXPECT_EQ(second.error, Status());
  if (second.task) {
    EXPECT_GT(NowMs(), lease_end);  // only a very slow machine gets here
  }
}

// Documents that lack elements are claimed exclusively all the same: many takers at once
// get each exactly once.
TEST_P(ClaimTest, ConcurrentTakersOfDocumentsMissingElements) {
  constexpr int kTasks = 300, kTakers = 16;
  std::vector<leaseq::BsonPtr> docs;
  for (int i = 0; i < kTasks; ++i) {
    // No put_at, taken_at, attempts or free_at.
    docs.push_back(Bson(R"({"queue": ")" + queue_ + R"(", "payload": null,
        "available_from": {"$date": 1000}, "seconds_to_execute": 3600})"));
  }
  std::string error;
  ASSERT_TRUE(client_->InsertMany(docs, &error)) << error;

  Drained d = TakeUntilEmpty(kTakers);
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.seen.size(), static_cast<size_t>(kTasks));
  for (const auto& [id, n] : d.seen) EXPECT_EQ(n, 1) << id;
}

TEST_P(ClaimTest, IndexMadeAtStart) {
  auto indexes = Indexes();
  ASSERT_TRUE(indexes.count("queue_1_free_at_1")) << ::testing::PrintToString(indexes);
  EXPECT_EQ(indexes["queue_1_free_at_1"], kIndexKey);
}

// Every take is correct without the index: leased tasks passed over, free ones in order.
TEST_P(ClaimTest, TakesWithoutTheIndex) {
  std::string error;
  ASSERT_TRUE(DropIndex(&error)) << error;
  InsertedTask leased = NewTask(queue_), later = NewTask(queue_), earlier = NewTask(queue_);
  earlier.PutAt = earlier.AvailableFrom = Now() - 10s;
  ASSERT_EQ(store_->Insert(leased), Status());
  ASSERT_TRUE(TakeCapturing(queue_).task);
  ASSERT_EQ(store_->Insert(later), Status());
  ASSERT_EQ(store_->Insert(earlier), Status());
  TakeResult a = TakeCapturing(queue_), b = TakeCapturing(queue_), c = TakeCapturing(queue_);
  ASSERT_TRUE(a.task && b.task);
  EXPECT_FALSE(c.task);
  EXPECT_EQ(c.error, Status());
  if (!OlderClaim()) {
    EXPECT_EQ(a.task->AvailableFrom, std::chrono::floor<milliseconds>(earlier.AvailableFrom));
  }
  EXPECT_EQ(a.task->Attempts + b.task->Attempts, 0);

  store_->CreateIndexes();
  EXPECT_TRUE(Indexes().count("queue_1_free_at_1"));
}

// A server that refuses the index: one line names the index and the reason, takes go on
// without it, and a later take makes it.
TEST_P(ClaimTest, RefusedIndexIsReportedAndMadeLater) {
  SkipWithoutFailPoints();
  std::string error;
  ASSERT_TRUE(DropIndex(&error)) << error;
  ASSERT_TRUE(client_->FailCommand("createIndexes", 13, 1, &error)) << error;
  test::StderrCapture capture;
  store_->CreateIndexes(0s);
  std::string line = capture.Finish();
  EXPECT_EQ(line,
            "index queue_1_free_at_1 not created, serving without it: Failing command via "
            "'failCommand' failpoint\n");
  EXPECT_FALSE(Indexes().count("queue_1_free_at_1"));

  ASSERT_EQ(store_->Insert(NewTask(queue_)), Status());
  std::string diag;
  TakeResult r = TakeCapturing(queue_, &diag);
  ASSERT_TRUE(r.task);
  EXPECT_EQ(diag, HexId(r.task->Id) + "\n1");
  EXPECT_EQ(Indexes()["queue_1_free_at_1"], kIndexKey);
}

// Until the claim's index {queue, priority, free_at} is known to exist, takes hand out in
// the order of free_at alone, as {queue, free_at} serves it (a server could otherwise have
// to sort a whole queue in memory, past its limit): priorities count once it is made.
TEST_P(ClaimTest, WithoutThePriorityIndexTakesKeepTheOrderOfFreeAt) {
  SkipWithoutFailPoints();
  std::string error;
  ASSERT_TRUE(client_->Command(
      "queues", *Bson(R"({"dropIndexes": "tasks", "index": "queue_1_priority_1_free_at_1"})"),
      nullptr, &error))
      << error;
  ASSERT_TRUE(client_->FailCommand("createIndexes", 13, 1, &error)) << error;
  {
    test::StderrCapture capture;
    store_->CreateIndexes(0s);
    capture.Finish();
  }
  auto put_both = [&] {
    InsertedTask urgent = NewTask(queue_), old = NewTask(queue_);
    old.PutAt = old.AvailableFrom = Now() - 10s;
    old.Priority = 5;
    urgent.SecondsToExecute = old.SecondsToExecute = -1;  // free again after each take
    ASSERT_EQ(store_->Insert(old), Status());
    ASSERT_EQ(store_->Insert(urgent), Status());
  };
  put_both();
  TakeResult r = TakeCapturing(queue_);  // and makes the index, the retry being due
  ASSERT_TRUE(r.task);
  EXPECT_EQ(r.task->Priority, 5);
  EXPECT_TRUE(Indexes().count("queue_1_priority_1_free_at_1"));
  r = TakeCapturing(queue_);
  ASSERT_TRUE(r.task);
  EXPECT_EQ(r.task->Priority, 0);
}

// server status counters: documents and index keys examined so far.
struct Examined {
  int64_t docs = -1, keys = -1;
};

// One take over a queue of 100,000 leased tasks, spread over 10 priorities, and one free
// of the last priority examines a handful of keys and documents, not the queue.
TEST_P(ClaimTest, TakeAmongManyLeasedExaminesFew) {
  if (db_->external()) GTEST_SKIP() << "a shared server's counters move with other tests";
  constexpr int kLeased = 100'000;
  constexpr int kLevels = 10;
  const int64_t now = NowMs();
  std::vector<leaseq::BsonPtr> docs;
  docs.reserve(kLeased);
  auto leased = [&](int level) {
    return Bson(R"({"queue": ")" + queue_ + R"(", "payload": null, "put_at": )" + Date(now - 1000) +
                R"(, "available_from": )" + Date(now - 1000) + R"(, "seconds_to_execute": 3600, )" +
                (level ? R"("priority": )" + std::to_string(level) + ", " : "") + R"("free_at": )" +
                Date(now + 3599001) + R"(, "taken_at": )" + Date(now - 1000) +
                R"(, "attempts": 1})");
  };
  for (int i = 0; i < kLeased; ++i) docs.push_back(leased(i % kLevels));
  std::string error;
  ASSERT_TRUE(client_->InsertMany(docs, &error)) << error;
  docs.clear();
  InsertedTask last = NewTask(queue_);
  last.Priority = kLevels - 1;
  ASSERT_EQ(store_->Insert(last), Status());

  auto examined = [&] {
    leaseq::BsonPtr reply;
    Examined e;
    if (!client_->Command("admin", *Bson(R"({"serverStatus": 1})"), &reply, &error)) return e;
    e.docs = test::IntField(*reply, "metrics.queryExecutor.scannedObjects", -1);
    e.keys = test::IntField(*reply, "metrics.queryExecutor.scanned", -1);
    return e;
  };
  Examined before = examined();
  ASSERT_GE(before.docs, 0) << error;
  ASSERT_GE(before.keys, 0) << error;
  TakeResult r = TakeCapturing(queue_);
  Examined after = examined();
  ASSERT_TRUE(r.task);
  EXPECT_EQ(r.task->Attempts, 0);
  EXPECT_EQ(r.task->Priority, kLevels - 1);
  // A seek per level passed (the server counts a key or two at each).
  EXPECT_LE(after.docs - before.docs, 10);
  EXPECT_LE(after.keys - before.keys, 3 * kLevels);
}

// A shape's copy holds each value where its slot stood, at any depth and as often as the
// slot occurs, after the queue's element when it has one; the rest of the document as built.
TEST(StoredShape, BindsEachSlotInPlace) {
  const stored::Shape shape([] {
    leaseq::BsonPtr d = leaseq::NewBson();
    BSON_APPEND_DATE_TIME(d.get(), "a", stored::Shape::Slot(0));
    bson_t b, c;
    BSON_APPEND_DOCUMENT_BEGIN(d.get(), "b", &b);
    BSON_APPEND_ARRAY_BEGIN(&b, "c", &c);
    BSON_APPEND_INT64(&c, "0", stored::Shape::Slot(1));
    BSON_APPEND_UTF8(&c, "1", "x");
    BSON_APPEND_DATE_TIME(&c, "2", stored::Shape::Slot(0));
    bson_append_array_end(&b, &c);
    bson_append_document_end(d.get(), &b);
    BSON_APPEND_INT32(d.get(), "d", 7);
    return d;
  }());
  const std::string rest = R"("a": {"$date": {"$numberLong": "5"}},
      "b": {"c": [{"$numberLong": "-6"}, "x", {"$date": {"$numberLong": "5"}}]}, "d": 7})";
  struct Case {
    std::optional<std::string> queue;  // none: Bind
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "{" + rest},
      {"", R"({"queue": "", )" + rest},
      {"mail", R"({"queue": "mail", )" + rest},
      {std::string("a\0b", 3), R"({"queue": "a\u0000b", )" + rest},
      {std::string(900, 'q'), R"({"queue": ")" + std::string(900, 'q') + R"(", )" + rest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 40));
    leaseq::BsonPtr bound = c.queue ? shape.BindInQueue(*c.queue, {5, -6}) : shape.Bind({5, -6});
    ASSERT_TRUE(bound);
    ASSERT_TRUE(bson_validate(bound.get(), BSON_VALIDATE_NONE, nullptr));
    EXPECT_EQ(CanonicalJson(*bound), CanonicalJson(*Bson(c.expected)));
    // Still a document to add to, as the claim of many adds its ids.
    BSON_APPEND_BOOL(bound.get(), "z", true);
    bson_iter_t it;
    EXPECT_TRUE(bson_iter_init_find(&it, bound.get(), "z"));
  }
  // A slot without a value is 0; the shape itself is left as it was.
  EXPECT_EQ(CanonicalJson(*shape.Bind({5})),
            CanonicalJson(*Bson(R"({"a": {"$date": {"$numberLong": "5"}}, "b": {"c": [
                {"$numberLong": "0"}, "x", {"$date": {"$numberLong": "5"}}]}, "d": 7})")));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, &shape.doc(), "a"));
  EXPECT_EQ(bson_iter_date_time(&it), stored::Shape::Slot(0));
}

}  // namespace
}  // namespace leaseq
