// The task record and the storage operations against a database server of the test's
// own (or the one in LEASEQ_TEST_MONGO_HOST).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/storage/mongo/collections/dead_tasks.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/store.h"
#include "support/capture.h"
#include "support/command_count.h"
#include "support/inproc_memdb.h"
#include "support/memdb.h"
#include "support/mongo.h"
#include "support/storage.h"
#include "support/storage_suite.h"

namespace leaseq {

namespace {

using test::NewTask;

using namespace std::chrono_literals;
using leaseq::BsonPtr;
using test::Bson;
using test::CanonicalJson;

Instant Now() { return std::chrono::system_clock::now(); }

class StorageTest : public test::EachServer<test::StorageSuite> {
 protected:
  std::vector<std::string> StoredIds() {
    std::vector<std::string> ids;
    for (const auto& doc : Stored()) {
      bson_iter_t it;
      EXPECT_TRUE(bson_iter_init_find(&it, doc.get(), "_id") && BSON_ITER_HOLDS_OID(&it));
      ids.push_back(HexId(*bson_iter_oid(&it)));
    }
    return ids;
  }

  // Which claim the server gets: one findAndModify, or (before 4.2) a find and an update.
  static bool OlderClaim() { return OlderWireVersion() != nullptr; }
};
INSTANTIATE_TEST_SUITE_P(CurrentServer, StorageTest, ::testing::Values(test::Server::kCurrent),
                         test::ServerName);
INSTANTIATE_TEST_SUITE_P(OlderServer, StorageTest, ::testing::Values(test::Server::kOlder),
                         test::ServerName);

// The stored form, as a whole, for each kind of integer and instant.
TEST_P(StorageTest, StoredDocumentForm) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  const Instant second(std::chrono::seconds(1700000000));
  struct Case {
    int64_t seconds;
    Instant put_at;
    std::string seconds_json, put_at_json;
    // available_from, but not before the put: a task put after its availability (a
    // negative delay) waits behind those that were free before it was put.
    std::string free_at_json = R"({"$date":{"$numberLong":"1700000000000"}})";
  } cases[] = {
      {30, second + microseconds(999999), R"({"$numberInt":"30"})",
       R"({"$date":{"$numberLong":"1700000000999"}})",
       R"({"$date":{"$numberLong":"1700000000999"}})"},
      {3000000000, second, R"({"$numberLong":"3000000000"})",
       R"({"$date":{"$numberLong":"1700000000000"}})"},
      {-2147483648, Instant(nanoseconds(-1)), R"({"$numberInt":"-2147483648"})",
       R"({"$date":{"$numberLong":"-1"}})"},
      {2147483647, second, R"({"$numberInt":"2147483647"})",
       R"({"$date":{"$numberLong":"1700000000000"}})"},
      {2147483648, Instant(nanoseconds(-1000001)), R"({"$numberLong":"2147483648"})",
       R"({"$date":{"$numberLong":"-2"}})"},
  };
  for (const Case& c : cases) {
    InsertedTask t = NewTask(queue_, c.seconds);
    t.PutAt = c.put_at;
    t.AvailableFrom = second;
    ASSERT_EQ(store_->Insert(t), Status());
    auto docs = Stored();
    ASSERT_EQ(docs.size(), 1u);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, docs[0].get(), "_id") && BSON_ITER_HOLDS_OID(&it));
    std::string expected =
        R"({ "_id" : { "$oid" : ")" + HexId(*bson_iter_oid(&it)) + R"(" }, "queue" : ")" + queue_ +
        R"(", "payload" : null, "put_at" : )" + c.put_at_json +
        R"(, "available_from" : {"$date":{"$numberLong":"1700000000000"}})" +
        R"(, "seconds_to_execute" : )" + c.seconds_json + R"(, "free_at" : )" + c.free_at_json +
        R"(, "taken_at" : null, "attempts" : { "$numberInt" : "0" } })";
    EXPECT_EQ(CanonicalJson(*docs[0]), CanonicalJson(*Bson(expected))) << c.seconds;
    ASSERT_EQ(store_->DeleteById(HexId(*bson_iter_oid(&it))), Status());
  }
}

TEST_P(StorageTest, PayloadRoundTrip) {
  struct Case {
    const char* payload;  // null: none
    const char* stored;
  } cases[] = {
      {nullptr, "null"},
      {R"({"b":1,"a":{"c":[1,2]}})",
       R"({ "b" : { "$numberInt" : "1" }, "a" : { "c" : [ { "$numberInt" : "1" }, { "$numberInt" : "2" } ] } })"},
      {"{}", "{ }"},
  };
  for (const Case& c : cases) {
    InsertedTask t = NewTask(queue_);
    if (c.payload != nullptr) t.Payload = Bson(c.payload);
    ASSERT_EQ(store_->Insert(t), Status());
    auto docs = Stored();
    ASSERT_EQ(docs.size(), 1u);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, docs[0].get(), "payload"));
    if (c.payload == nullptr) {
      EXPECT_TRUE(BSON_ITER_HOLDS_NULL(&it));
    } else {
      ASSERT_TRUE(BSON_ITER_HOLDS_DOCUMENT(&it));
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&it, &len, &data);
      EXPECT_EQ(CanonicalJson(*leaseq::BsonFromData(data, len)), c.stored);
    }

    std::string diag;
    TakeResult r = TakeCapturing(queue_, &diag);
    ASSERT_EQ(r.error, Status());
    ASSERT_TRUE(r.task);
    if (c.payload == nullptr) {
      EXPECT_EQ(r.task->Payload, nullptr);
    } else {
      ASSERT_NE(r.task->Payload, nullptr);
      EXPECT_EQ(CanonicalJson(*r.task->Payload), c.stored);
    }
    ASSERT_EQ(store_->DeleteById(HexId(r.task->Id)), Status());
  }
}

// What the reader accepts; only an element of another type makes the read fail. A missing
// element reads as its zero value, a datetime beyond the range of Instant as its nearest end.
TEST(TaskDecodeTest, Readability) {
  using std::chrono::milliseconds;
  const std::string base =
      R"("_id": {"$oid": "650000000000000000000001"}, "queue": "q", "put_at": {"$date": 1000},
         "available_from": {"$date": 2000})";
  const Instant latest{milliseconds(lease::kMaxFreeAt)}, earliest{milliseconds(lease::kMinFreeAt)};
  struct Case {
    std::string rest;
    bool readable;
    int64_t attempts = 0, seconds = 0;
    std::optional<Instant> taken = std::nullopt;
  } cases[] = {
      {R"("payload": null, "seconds_to_execute": 5, "taken_at": null, "attempts": 0)", true, 0, 5},
      {R"("payload": {}, "seconds_to_execute": {"$numberLong": "5"}, "attempts": {"$numberLong": "7"})",
       true, 7, 5},
      {R"("seconds_to_execute": 5000000000, "taken_at": {"$date": 3000}, "attempts": 2, "x": 1)",
       true, 2, 5000000000, Instant(milliseconds(3000))},
      {R"("payload": null, "seconds_to_execute": 5)", true, 0, 5},
      {R"("payload": null, "attempts": 3)", true, 3, 0},
      {R"("payload": null, "seconds_to_execute": 5, "taken_at": {"$date": {"$numberLong": "9300000000000000"}}, "attempts": 0)",
       true, 0, 5, latest},
      {R"("taken_at": {"$date": {"$numberLong": "-9300000000000000"}})", true, 0, 0, earliest},
      {R"("taken_at": {"$date": {"$numberLong": "9223372036854"}})", true, 0, 0, latest},
      {R"("payload": "text", "seconds_to_execute": 5, "attempts": 0)", false},
      {R"("payload": [1], "seconds_to_execute": 5, "attempts": 0)", false},
      {R"("payload": null, "seconds_to_execute": 5, "attempts": 1.0)", false},
      {R"("payload": null, "seconds_to_execute": "5", "attempts": 0)", false},
      {R"("payload": null, "seconds_to_execute": 5, "taken_at": 3000, "attempts": 0)", false},
  };
  for (const Case& c : cases) {
    leaseq::BsonPtr doc = Bson("{" + base + ", " + c.rest + "}");
    std::optional<Task> t = DecodeTask(*doc);
    ASSERT_EQ(t.has_value(), c.readable) << c.rest;
    if (!t) continue;
    EXPECT_EQ(t->Queue, "q");
    EXPECT_EQ(HexId(t->Id), "650000000000000000000001");
    EXPECT_EQ(t->PutAt, Instant(milliseconds(1000)));
    EXPECT_EQ(t->AvailableFrom, Instant(milliseconds(2000)));
    EXPECT_EQ(t->Attempts, c.attempts) << c.rest;
    EXPECT_EQ(t->SecondsToExecute, c.seconds) << c.rest;
    EXPECT_EQ(t->TakenAt, c.taken) << c.rest;
  }

  // Every element missing: each field at its zero value.
  std::optional<Task> empty = DecodeTask(*Bson("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Queue, "");
  EXPECT_EQ(empty->Payload, nullptr);
  EXPECT_EQ(empty->PutAt, Instant());
  EXPECT_EQ(empty->AvailableFrom, Instant());
  EXPECT_EQ(HexId(empty->Id), std::string(24, '0'));
  EXPECT_FALSE(empty->TakenAt);
}

TEST(TaskLeaseTest, IsFree) {
  using std::chrono::nanoseconds;
  const Instant taken(std::chrono::seconds(1700000000));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t seconds;
    nanoseconds after;  // now - taken_at
    bool free;
  } cases[] = {
      {0, nanoseconds(0), false},  // ends exactly now: still leased
      {0, nanoseconds(1), true},
      {30, std::chrono::seconds(30), false},
      {30, std::chrono::seconds(30) + nanoseconds(1), true},
      {-5, nanoseconds(0), true},
      {-5, -std::chrono::seconds(4), true},
      {10'000'000'000, std::chrono::hours(24 * 365 * 200), false},  // would wrap negative
      {kMax, std::chrono::hours(24 * 365 * 200), false},
      {kMin, nanoseconds(0), true},
  };
  for (const Case& c : cases) {
    Task t;
    t.SecondsToExecute = c.seconds;
    t.TakenAt = taken;
    EXPECT_EQ(IsFree(t, taken + c.after), c.free) << c.seconds << " " << c.after.count();
  }
  Task never;
  never.SecondsToExecute = kMax;
  EXPECT_TRUE(IsFree(never, taken));
}

TEST_P(StorageTest, NothingToTake) {
  std::string diag;
  TakeResult r = TakeCapturing(queue_, &diag);
  EXPECT_EQ(r.error, Status());
  EXPECT_FALSE(r.task);

  InsertedTask later = NewTask(queue_);
  later.AvailableFrom = Now() + std::chrono::hours(1);
  ASSERT_EQ(store_->Insert(later), Status());
  r = TakeCapturing(queue_, &diag);
  EXPECT_EQ(r.error, Status());
  EXPECT_FALSE(r.task);
  EXPECT_EQ(diag, "");
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_P(StorageTest, TwoIdenticalAddsAreTwoTasks) {
  InsertedTask t = NewTask(queue_);
  t.Payload = Bson(R"({"a": 1})");
  ASSERT_EQ(store_->Insert(t), Status());
  ASSERT_EQ(store_->Insert(t), Status());
  auto ids = StoredIds();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

TEST_P(StorageTest, AddFailures) {
  InsertedTask huge = NewTask(queue_);
  huge.Payload = leaseq::NewBson();
  std::string big(17 << 20, 'x');
  BSON_APPEND_UTF8(huge.Payload.get(), "big", big.c_str());
  EXPECT_EQ(store_->Insert(huge), ErrInternalError);

  SkipWithoutFailPoints();
  std::string error;
  ASSERT_TRUE(client_->FailCommand("insert", 2, 1, &error)) << error;
  EXPECT_EQ(store_->Insert(NewTask(queue_)), ErrInternalError);
  EXPECT_EQ(Stored().size(), 0u);
}

// Member names MongoDB servers store as they are.
TEST_P(StorageTest, PayloadMemberNamesAreKept) {
  InsertedTask t = NewTask(queue_);
  t.Payload = Bson(R"({"a.b": 1, "$c": {"d.e": 2}, "": 3})");
  ASSERT_EQ(store_->Insert(t), Status());
  std::string diag;
  TakeResult r = TakeCapturing(queue_, &diag);
  ASSERT_EQ(r.error, Status());
  ASSERT_TRUE(r.task && r.task->Payload);
  EXPECT_EQ(CanonicalJson(*r.task->Payload), CanonicalJson(*t.Payload));
}

// A leased task is passed over for a free one behind it, and the take writes exactly
// the claim's id line and its modified count.
TEST_P(StorageTest, TakeSkipsLeasedAndReportsClaims) {
  InsertedTask first = NewTask(queue_);
  InsertedTask second = NewTask(queue_);
  ASSERT_EQ(store_->Insert(first), Status());
  ASSERT_EQ(store_->Insert(second), Status());

  std::string d1, d2, d3;
  TakeResult a = TakeCapturing(queue_, &d1);
  TakeResult b = TakeCapturing(queue_, &d2);
  TakeResult c = TakeCapturing(queue_, &d3);
  ASSERT_TRUE(a.task && b.task);
  EXPECT_NE(HexId(a.task->Id), HexId(b.task->Id));
  EXPECT_EQ(d1 + d2, HexId(a.task->Id) + "\n1" + HexId(b.task->Id) + "\n1");
  EXPECT_FALSE(c.task);
  EXPECT_EQ(c.error, Status());
  EXPECT_EQ(d3, "");

  // Returned as read before the claim; stored as claimed.
  EXPECT_EQ(a.task->Attempts, 0);
  EXPECT_FALSE(a.task->TakenAt);
  for (const auto& doc : Stored()) {
    auto t = DecodeTask(*doc);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Attempts, 1);
    EXPECT_TRUE(t->TakenAt);
  }
}

TEST_P(StorageTest, AttemptsAcrossAnExpiredLease) {
  ASSERT_EQ(store_->Insert(NewTask(queue_, 1)), Status());
  std::string diag;
  TakeResult first = TakeCapturing(queue_, &diag);
  ASSERT_TRUE(first.task);
  EXPECT_EQ(first.task->Attempts, 0);

  TakeResult during = TakeCapturing(queue_, &diag);
  // A slow machine may already be past the 1-second lease; only then may it come back.
  if (during.task) {
    EXPECT_GT(Now(), *first.task->TakenAt + 1s);
  }

  TakeResult again;
  auto guard = std::chrono::steady_clock::now() + 30s;
  while (!(again = TakeCapturing(queue_, &diag)).task && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(50ms);
  }
  if (during.task) again = std::move(during);
  ASSERT_TRUE(again.task);
  EXPECT_EQ(HexId(again.task->Id), HexId(first.task->Id));
  EXPECT_EQ(again.task->Attempts, 1);
  auto stored = DecodeTask(*Stored().at(0));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Attempts, 2);
}

// Whether a task comes back at once after being taken, by lease length.
TEST_P(StorageTest, LeaseLengths) {
  struct Case {
    int64_t seconds;
    bool back_at_once;
  } cases[] = {
      {-5, true},
      {std::numeric_limits<int32_t>::min(), true},
      {3600, false},
      {10'000'000'000, false},  // × 10^9 overflows: must not wrap into the past
      {std::numeric_limits<int64_t>::max(), false},
  };
  for (const Case& c : cases) {
    std::string queue = queue_ + std::to_string(c.seconds);
    ASSERT_EQ(store_->Insert(NewTask(queue, c.seconds)), Status());
    std::string diag;
    ASSERT_TRUE(TakeCapturing(queue, &diag).task);
    TakeResult second = TakeCapturing(queue, &diag);
    EXPECT_EQ(second.error, Status());
    EXPECT_EQ(second.task.has_value(), c.back_at_once) << c.seconds;
  }

  // A zero lease ends as soon as the clock has passed taken_at.
  ASSERT_EQ(store_->Insert(NewTask(queue_, 0)), Status());
  std::string diag;
  TakeResult first = TakeCapturing(queue_, &diag);
  ASSERT_TRUE(first.task);
  std::this_thread::sleep_for(5ms);
  TakeResult second = TakeCapturing(queue_, &diag);
  ASSERT_TRUE(second.task);
  EXPECT_EQ(second.task->Attempts, 1);
}

// Both widths are read, and a claim matches a count stored as int64.
TEST_P(StorageTest, TakeReadsEitherWidth) {
  std::string json =
      R"({"_id": {"$oid": "650000000000000000000002"}, "queue": ")" + queue_ +
      R"(", "payload": null, "put_at": {"$date": 1000}, "available_from": {"$date": 1000},
      "seconds_to_execute": {"$numberLong": "-1"}, "taken_at": {"$date": 2000},
      "attempts": {"$numberLong": "4"}})";
  ASSERT_TRUE(client_->Insert(*Bson(json)));
  std::string diag;
  TakeResult r = TakeCapturing(queue_, &diag);
  ASSERT_TRUE(r.task);
  EXPECT_EQ(r.task->Attempts, 4);
  EXPECT_EQ(r.task->SecondsToExecute, -1);
  EXPECT_EQ(diag, "650000000000000000000002\n1");
  EXPECT_EQ(DecodeTask(*Stored().at(0))->Attempts, 5);
}

// A document that cannot be read as a task (written by other means) is set aside by the
// take that meets it: moved, as it was stored, to "dead_tasks" with the reason and what
// could not be read. That take fails and writes nothing to standard error; the queue goes
// on with its other tasks, and the dead list shows the document as far as it can be read.
TEST_P(StorageTest, UnreadableDocumentsAreSetAside) {
  struct Case {
    const char* key;
    std::string value;  // in place of the readable one
    const char* read_error;
    bool found_by_older_claim = true;  // its find asks for a datetime available_from
  } cases[] = {
      {"payload", R"("not a document")", "payload holds a string where a document or null belongs"},
      {"payload", "[1, 2]", "payload holds an array where a document or null belongs"},
      {"put_at", R"("yesterday")", "put_at holds a string where a datetime belongs"},
      {"available_from", R"("now")", "available_from holds a string where a datetime belongs",
       false},
      {"available_from", "null", "available_from holds null where a datetime belongs", false},
      {"seconds_to_execute", R"("30")",
       "seconds_to_execute holds a string where an integer belongs"},
      {"seconds_to_execute", "1.5", "seconds_to_execute holds a double where an integer belongs"},
      {"seconds_to_execute", "null", "seconds_to_execute holds null where an integer belongs"},
      {"max_attempts", R"("3")", "max_attempts holds a string where an integer or null belongs"},
      {"taken_at", R"("abc")", "taken_at holds a string where a datetime or null belongs"},
      {"taken_at", "5", "taken_at holds an int where a datetime or null belongs"},
      {"attempts", "1.5", "attempts holds a double where an integer belongs"},
      {"attempts", R"({"n": 1})", "attempts holds an object where an integer belongs"},
      {"_id", R"("not an ObjectId")", "_id holds a string where an ObjectId belongs"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.value);
    if (OlderClaim() && !c.found_by_older_claim) continue;
    const std::string queue = queue_ + "-" + std::to_string(++n);
    // Without free_at, as an earlier version writes it: it comes first.
    const std::string id =
        "6500000000000000000001" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    std::vector<std::pair<std::string, std::string>> fields = {
        {"_id", R"({"$oid": ")" + id + R"("})"},
        {"queue", "\"" + queue + "\""},
        {"payload", R"({"to": "ada"})"},
        {"put_at", R"({"$date": 1000})"},
        {"available_from", R"({"$date": 1000})"},
        {"seconds_to_execute", "3600"},
        {"max_attempts", "5"},
        {"taken_at", "null"},
        {"attempts", "0"}};
    std::string stored;
    for (auto& [key, value] : fields) {
      stored +=
          (stored.empty() ? "" : ", ") + ("\"" + key + "\": ") + (key == c.key ? c.value : value);
    }
    ASSERT_TRUE(client_->Insert(*Bson("{" + stored + "}")));
    ASSERT_EQ(store_->Insert(NewTask(queue)), Status());

    std::string diag;
    TakeResult r = TakeCapturing(queue, &diag);
    EXPECT_EQ(r.error, ErrInternalError);
    EXPECT_FALSE(r.task);
    EXPECT_EQ(diag, "");

    // Dead as it was stored, died_at aside.
    std::vector<BsonPtr> dead =
        client_->FindIn("dead_tasks", *Bson(R"({"queue": ")" + queue + "\"}"));
    ASSERT_EQ(dead.size(), 1u);
    ASSERT_GT(test::DateMs(*dead[0], "died_at"), 0);
    bson_t rest = BSON_INITIALIZER;
    bson_copy_to_excluding_noinit(dead[0].get(), &rest, "died_at", nullptr);
    EXPECT_EQ(CanonicalJson(rest),
              CanonicalJson(*Bson("{" + stored + R"(, "reason": "unreadable", "read_error": ")" +
                                  c.read_error + "\"}")));
    bson_destroy(&rest);
    DeadPage page = store_->ListDead(queue, 10, "");
    ASSERT_EQ(page.error, Status());
    ASSERT_EQ(page.tasks.size(), 1u);
    EXPECT_EQ(page.tasks[0].reason, "unreadable");
    EXPECT_EQ(page.tasks[0].read_error.value_or(""), c.read_error);

    // The queue goes on.
    r = TakeCapturing(queue, &diag);
    EXPECT_EQ(r.error, Status());
    ASSERT_TRUE(r.task);
    EXPECT_EQ(r.task->Queue, queue);
    r = TakeCapturing(queue, &diag);
    EXPECT_EQ(r.error, Status());
    EXPECT_FALSE(r.task);
  }
}

// A redrive puts an unreadable task back as it was, so that it is set aside again.
TEST_P(StorageTest, RedrivenUnreadableTaskIsSetAsideAgain) {
  ASSERT_TRUE(client_->Insert(*Bson(R"({"_id": {"$oid": "650000000000000000000005"}, "queue": ")" +
                                    queue_ + R"(", "payload": "x", "put_at": {"$date": 1000},
      "available_from": {"$date": 1000}, "seconds_to_execute": 5, "taken_at": null,
      "attempts": 0})")));
  std::string diag;
  ASSERT_EQ(TakeCapturing(queue_, &diag).error, ErrInternalError);
  DeadPage page = store_->ListDead(queue_, 10, "");
  ASSERT_EQ(page.tasks.size(), 1u);
  EXPECT_EQ(page.tasks[0].Payload, nullptr);
  RedriveResult moved = store_->MoveDeadBack(queue_, std::nullopt);
  EXPECT_EQ(moved.error, Status());
  EXPECT_EQ(moved.moved, 1);
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(TakeCapturing(queue_, &diag).error, ErrInternalError);
  EXPECT_EQ(diag, "");
  EXPECT_EQ(Stored().size(), 0u);
  EXPECT_EQ(store_->ListDead(queue_, 10, "").tasks.size(), 1u);
}

// A failed claim is an error, reported with the client's text after "Error update", and
// leaves the task free. The earlier claim names the task first.
TEST_P(StorageTest, FailedClaimLeavesTheTaskFree) {
  SkipWithoutFailPoints();
  ASSERT_EQ(store_->Insert(NewTask(queue_)), Status());
  std::string error;
  ASSERT_TRUE(client_->FailCommand(OlderClaim() ? "update" : "findAndModify", 2, 1, &error))
      << error;
  std::string diag;
  TakeResult r = TakeCapturing(queue_, &diag);
  EXPECT_EQ(r.error, ErrInternalError);
  EXPECT_FALSE(r.task);
  std::string head = (OlderClaim() ? StoredIds().at(0) + "\n" : "") + "Error update";
  EXPECT_EQ(diag.rfind(head, 0), 0u) << diag;
  EXPECT_GT(diag.size(), head.size());  // the client's text follows
  EXPECT_NE(diag.back(), '\n');

  r = TakeCapturing(queue_, &diag);
  ASSERT_TRUE(r.task);
  EXPECT_EQ(r.task->Attempts, 0);
}

TEST_P(StorageTest, FailedFindIsAnError) {
  SkipWithoutFailPoints();
  if (!OlderClaim()) GTEST_SKIP() << "the claim on the server has no find of its own";
  ASSERT_EQ(store_->Insert(NewTask(queue_)), Status());
  std::string error;
  ASSERT_TRUE(client_->FailCommand("find", 2, 1, &error)) << error;
  std::string diag;
  TakeResult r = TakeCapturing(queue_, &diag);
  EXPECT_EQ(r.error, ErrInternalError);
  EXPECT_EQ(diag, "");
}

// A task finished between a take's read and its claim: the claim matches nothing, is
// reported with its count 0, and the take moves on to the next free task.
TEST_P(StorageTest, LostClaimMovesOnToTheNextTask) {
  SkipWithoutFailPoints();
  if (!OlderClaim()) GTEST_SKIP() << "the claim on the server is one operation";
  ASSERT_EQ(store_->Insert(NewTask(queue_)), Status());
  ASSERT_EQ(store_->Insert(NewTask(queue_)), Status());
  std::vector<std::string> ids = StoredIds();
  ASSERT_EQ(ids.size(), 2u);
  // Holds the first claim back long enough for the finish to overtake it.
  std::string error;
  ASSERT_TRUE(client_->HoldCommand("update", 5000, &error)) << error;

  test::StderrCapture capture;
  TakeResult r;
  std::thread taker([&] { r = store_->Claim(queue_); });
  bool claiming = capture.WaitFor(ids[0] + "\n", 60s);
  Status finished = store_->DeleteById(ids[0]);
  taker.join();
  std::string diag = capture.Finish();

  ASSERT_TRUE(claiming) << diag;
  EXPECT_EQ(finished, Status());
  EXPECT_EQ(r.error, Status());
  ASSERT_TRUE(r.task);
  EXPECT_EQ(HexId(r.task->Id), ids[1]);
  EXPECT_EQ(diag, ids[0] + "\n0" + ids[1] + "\n1");
}

// Names that look like query operators are only ever names.
TEST_P(StorageTest, QueueNamesAreLiteral) {
  const std::string names[] = {"$ne", R"({"$gt":""})", "", queue_};
  for (const auto& name : names) {
    ASSERT_EQ(store_->Insert(NewTask(name)), Status());
  }
  for (const auto& name : names) {
    std::string diag;
    TakeResult r = TakeCapturing(name, &diag);
    ASSERT_TRUE(r.task) << name;
    EXPECT_EQ(r.task->Queue, name);
    EXPECT_FALSE(TakeCapturing(name, &diag).task) << name;
    EXPECT_EQ(store_->DeleteById(HexId(r.task->Id)), Status());
  }
}

// A narrow scope's list reads within its names and prefixes: the many queues beside them
// cost nothing, however many there are.
TEST_P(StorageTest, ScopedQueueListSeeksOnlyIntoItsScope) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(store_->Insert(NewTask(queue_ + "/other/" + std::to_string(i))), Status());
  }
  const std::vector<std::string> mine = {queue_ + "/mail", queue_ + "/mail/1", queue_ + "/mailbox",
                                         queue_ + "/z"};
  for (const std::string& q : mine) ASSERT_EQ(store_->Insert(NewTask(q)), Status());
  ASSERT_EQ(store_->Insert(NewTask(queue_ + "/maim")), Status());  // just past the prefix
  QueueScope scope = QueueScope::None();
  scope.prefixes = {queue_ + "/mail"};
  scope.exact = {queue_ + "/z", queue_ + "/absent"};

  test::CommandCount count(*store_);
  QueuePage page = count.store().ListQueues(std::nullopt, 1, scope);  // selects the server
  const std::vector<std::string> commands =
      count.During([&] { page = count.store().ListQueues(std::nullopt, 1000, scope); });
  EXPECT_EQ(page.error, Status());
  std::vector<std::string> names;
  for (const QueueName& q : page.queues) names.push_back(q.queue);
  EXPECT_EQ(names, mine);
  EXPECT_FALSE(page.next);
  // Each of the three collections: one seek into each of the three ranges, one past each
  // name that it holds (here "tasks" alone).
  EXPECT_EQ(commands, std::vector<std::string>(3 * 3 + mine.size(), "find"));
}

TEST_P(StorageTest, FinishIds) {
  ASSERT_EQ(store_->Insert(NewTask(queue_)), Status());
  ASSERT_EQ(store_->Insert(NewTask(queue_)), Status());
  auto ids = StoredIds();
  ASSERT_EQ(ids.size(), 2u);
  std::string upper = ids[1];
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::string id;
    Status want;
    size_t left;  // tasks of the queue afterwards
  } cases[] = {
      {ids[0].substr(0, 23), ErrIncorrectFormat, 2},
      {ids[0] + "0", ErrIncorrectFormat, 2},
      {"g" + ids[0].substr(1), ErrIncorrectFormat, 2},
      {"", ErrIncorrectFormat, 2},
      {" " + ids[0].substr(1), ErrIncorrectFormat, 2},
      {std::string(24, '0'), Status(), 2},
      {ids[0], Status(), 1},  // never taken: deleted all the same
      {ids[0], Status(), 1},  // twice
      {upper, Status(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_->DeleteById(c.id), c.want) << '"' << c.id << '"';
    EXPECT_EQ(Stored().size(), c.left) << '"' << c.id << '"';
  }
}

TEST_P(StorageTest, FailedDeleteKeepsTheTask) {
  SkipWithoutFailPoints();
  ASSERT_EQ(store_->Insert(NewTask(queue_)), Status());
  std::string error;
  ASSERT_TRUE(client_->FailCommand("delete", 2, 1, &error)) << error;
  EXPECT_EQ(store_->DeleteById(StoredIds().at(0)), ErrInternalError);
  EXPECT_EQ(Stored().size(), 1u);
}

// The deployment's password file stands in for MONGO_PASSWORD, without its newline.
TEST(ConnectTest, PasswordFromFile) {
  // memdb in this process, unless the tests are given a real server.
  std::string error, host, password;
  std::unique_ptr<test::MemdbInstance> external;
  std::unique_ptr<test::InProcessMemdb> in_process;
  if (std::getenv("LEASEQ_TEST_MONGO_HOST") != nullptr) {
    external = test::MemdbInstance::Start(&error);
    ASSERT_NE(external, nullptr) << error;
    host = external->host();
    password = external->password();
  } else {
    in_process = test::InProcessMemdb::Start(&error);
    ASSERT_NE(in_process, nullptr) << error;
    host = in_process->host();
    password = in_process->password();
  }
  std::string path = "/tmp/leaseq-pw-" + test::RandomToken(10);
  { std::ofstream(path) << password << "\n"; }
  unsetenv("MONGO_PASSWORD");
  setenv("MONGO_PASSWORD_FILE", path.c_str(), 1);
  setenv("MONGO_HOST", host.c_str(), 1);
  std::unique_ptr<Store> store = OpenStore(0);
  unlink(path.c_str());
  std::string queue = "q-" + test::RandomToken(12);
  ASSERT_EQ(store->Insert(NewTask(queue)), Status());
  TakeResult r = store->Claim(queue);
  EXPECT_EQ(r.error, Status());
  ASSERT_TRUE(r.task);
  EXPECT_EQ(store->DeleteById(HexId(r.task->Id)), Status());
}

// With no server, an operation waits out the 30-second server selection and fails.
TEST(ConnectTest, UnreachableServerFailsAfterSelectionTimeout) {
  // An address on which nothing listens: the test databases keep to 127.0.0.2-241.
  std::string host = "127.0.1." + std::to_string(2 + std::random_device()() % 240);
  setenv("MONGO_HOST", host.c_str(), 1);
  setenv("MONGO_PASSWORD", "unused", 1);
  std::unique_ptr<Store> store = OpenStore(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store->Insert(NewTask("q")), ErrInternalError);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
}

// A take that never reached a server has no claim to report: standard error stays empty,
// whether the server it used has gone or none was ever there.
TEST(ConnectTest, TakeThatReachesAGoneServerWritesNothing) {
  std::string error;
  std::unique_ptr<test::MemdbInstance> db = test::MemdbInstance::Start(&error);
  ASSERT_NE(db, nullptr) << error;
  if (db->external()) GTEST_SKIP() << "the server is not this test's to stop";
  std::unique_ptr<Store> store = test::OpenTestStore(*db, 500);
  ASSERT_EQ(store->Insert(NewTask("q")), Status());
  {
    test::StderrCapture capture;
    ASSERT_TRUE(store->Claim("q").task);
    capture.Finish();
  }
  db->process()->Signal(SIGKILL);
  ASSERT_TRUE(db->process()->Wait(60s));
  test::StderrCapture capture;
  EXPECT_EQ(store->Claim("q").error, ErrInternalError);
  EXPECT_EQ(capture.Finish(), "");
}

TEST(ConnectTest, TakeThatReachesNoServerWritesNothing) {
  setenv("MONGO_HOST", "127.0.1.1", 1);  // nothing listens there
  setenv("MONGO_PASSWORD", "unused", 1);
  std::unique_ptr<Store> store = OpenStore(500);
  test::StderrCapture capture;
  EXPECT_EQ(store->Claim("q").error, ErrInternalError);
  EXPECT_EQ(capture.Finish(), "");
}

// The first command on a connection the database's restart broke is repeated on a new one,
// where repeating it is harmless: the operation succeeds.
TEST(ConnectTest, OperationsRightAfterADatabaseRestartSucceed) {
  const std::string dir = "/tmp/leaseq-restart-" + test::RandomToken(10);
  std::string error;
  std::unique_ptr<test::MemdbInstance> db = test::MemdbInstance::Start(&error, {"--dbpath", dir});
  ASSERT_NE(db, nullptr) << error;
  if (db->external()) GTEST_SKIP() << "the server is not this test's to restart";
  std::unique_ptr<Store> store = test::OpenTestStore(*db);
  const std::string queue = "q-" + test::RandomToken(12);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(store->Insert(NewTask(queue)), Status());
  auto take = [&] {
    test::StderrCapture capture;
    TakeResult r = store->Claim(queue);
    capture.Finish();
    return r;
  };
  TakeResult held = take();
  ASSERT_TRUE(held.task);
  const std::string id = HexId(held.task->Id);

  const std::vector<std::pair<const char*, std::function<bool()>>> ops = {
      {"take", [&] { return take().task.has_value(); }},
      {"extend", [&] { return store->ExtendLease(id, 0, 60).outcome == LeaseOutcome::kDone; }},
      {"release", [&] { return store->ReleaseLease(id, 0, 0).error == Status(); }},
      {"stats", [&] { return store->CountTasks(queue).error == Status(); }},
      {"dead list", [&] { return store->ListDead(queue, 10, "").error == Status(); }},
      {"redrive", [&] { return store->MoveDeadBack(queue, std::nullopt).error == Status(); }},
      {"finish", [&] { return store->DeleteById(id) == Status(); }},
      {"finish of a lease",
       [&] {
         TakeResult r = take();
         return r.task && store->DeleteLeased(HexId(r.task->Id), r.task->Attempts).outcome ==
                              LeaseOutcome::kDone;
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(db->Restart(SIGKILL, &error)) << error;
    EXPECT_TRUE(op());
  }
}

// Claims are exclusive: many takers at once receive every task exactly once.
TEST_P(StorageTest, ConcurrentTakersGetEachTaskOnce) {
  constexpr int kTasks = 1000, kTakers = 32;
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(store_->Insert(NewTask(queue_)), Status());

  Drained d = TakeUntilEmpty(kTakers);
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.seen.size(), static_cast<size_t>(kTasks));
  for (const auto& [id, n] : d.seen) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace leaseq
