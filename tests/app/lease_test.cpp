// Lease control and dead tasks against documents written directly: where extend and release
// put a lease's end (as an earlier version reads it too), what one operation costs in
// commands, and the states a crash or a race between a move to "dead_tasks" and a redrive
// can leave, each finished correctly by the next take or redrive.
#include <gtest/gtest.h>

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/mongo/client.h"
#include "app/storage/mongo/collections/dead_tasks.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/store.h"
#include "support/capture.h"
#include "support/command_count.h"
#include "support/mongo.h"
#include "support/storage_suite.h"

namespace leaseq {

namespace {

using std::chrono::milliseconds;
using test::Bson;
using test::Date;
using test::Keys;
using test::Long;
using test::NowMs;

constexpr int64_t kLongest = 9'223'372'036;  // seconds whose nanoseconds fit 64 bits

std::optional<int64_t> DateOf(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_DATE_TIME(&it)) return std::nullopt;
  return bson_iter_date_time(&it);
}

std::optional<int64_t> IntOf(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_INT(&it)) return std::nullopt;
  return bson_iter_as_int64(&it);
}

class LeaseTest : public test::EachServer<test::StorageSuite> {
 protected:
  // Inserts `json` (with "_id" and "queue" of this test put first) and returns its id.
  std::string InsertTask(const std::string& rest, const char* collection = "tasks") {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    const std::string id = HexId(oid);
    EXPECT_TRUE(
        client_->InsertIn(collection, *Bson(R"({"_id": {"$oid": ")" + id + R"("}, "queue": ")" +
                                            queue_ + R"(", )" + rest + "}")));
    return id;
  }
  std::vector<BsonPtr> In(const char* collection) {
    std::string error;
    auto docs = client_->FindIn(collection, *Bson(R"({"queue": ")" + queue_ + R"("})"), &error);
    EXPECT_EQ(error, "");
    return docs;
  }
  TakeResult QuietTake() { return TakeCapturing(queue_); }
  static bool OlderServer() { return OlderWireVersion() != nullptr; }
};
INSTANTIATE_TEST_SUITE_P(CurrentServer, LeaseTest, ::testing::Values(test::Server::kCurrent),
                         test::ServerName);
INSTANTIATE_TEST_SUITE_P(OlderServer, LeaseTest, ::testing::Values(test::Server::kOlder),
                         test::ServerName);

// Extend and release store the end E of the new lease as taken_at = E - seconds_to_execute
// and free_at = E + 1 ms: an earlier version, reading taken_at + seconds_to_execute, sees
// the same end. Lease lengths beyond the countable keep their stored end.
TEST_P(LeaseTest, ExtendAndReleasePlaceTheEndWhereEarlierVersionsReadIt) {
  enum Op { kExtend, kRelease };
  enum Result { kFinite, kNever, kAlwaysOver };
  struct Case {
    const char* name;
    std::string seconds;  // stored seconds_to_execute, extended JSON; empty: missing
    Op op;
    int64_t by;  // seconds of the extend or the release's delay
    Result result;
    int64_t free_in = 0;  // ms from the call to free_at, for kFinite
    bool has_free_at = true;
  } cases[] = {
      {"extend by 0", "30", kExtend, 0, kFinite, 1},
      {"extend by a minute", "30", kExtend, 60, kFinite, 60001},
      {"release at once", "30", kRelease, 0, kFinite, 0},
      {"release after 5 s", "30", kRelease, 5, kFinite, 5000},
      {"zero lease, extended", "0", kExtend, 10, kFinite, 10001},
      {"negative lease, extended", "-5", kExtend, 10, kFinite, 10001},
      {"longest countable lease", Long(kLongest), kExtend, 1, kFinite, 1001},
      {"no seconds_to_execute", "", kExtend, 10, kFinite, 10001},
      {"an earlier version's document", "30", kExtend, 10, kFinite, 10001, false},
      {"extended past the countable", "30", kExtend, kLongest + 1, kNever},
      {"lease too long to count", Long(kLongest + 1), kRelease, 0, kNever},
      {"int64 max lease", Long(INT64_MAX), kRelease, 0, kNever},
      {"lease too negative to count", Long(-kLongest - 1), kExtend, 60, kAlwaysOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t taken_at = NowMs() - 1000;
    std::string rest = R"("payload": null, "put_at": )" + Date(taken_at - 1000) +
                       R"(, "available_from": )" + Date(taken_at - 1000);
    if (!c.seconds.empty()) rest += R"(, "seconds_to_execute": )" + c.seconds;
    if (c.has_free_at) rest += R"(, "free_at": )" + Date(taken_at + 1);
    rest += R"(, "taken_at": )" + Date(taken_at) + R"(, "attempts": 1)";
    const std::string id = InsertTask(rest);

    const int64_t before = NowMs();
    LeaseResult r =
        c.op == kExtend ? store_->ExtendLease(id, 0, c.by) : store_->ReleaseLease(id, 0, c.by);
    const int64_t after = NowMs();
    ASSERT_EQ(r.error, Status());
    ASSERT_EQ(r.outcome, LeaseOutcome::kDone);

    auto docs = In("tasks");
    ASSERT_EQ(docs.size(), 1u);
    const bson_t& doc = *docs[0];
    std::optional<int64_t> free = DateOf(doc, "free_at"), taken = DateOf(doc, "taken_at");
    ASSERT_TRUE(free && taken);
    EXPECT_EQ(IntOf(doc, "attempts"), 1);
    if (!c.has_free_at) {
      EXPECT_EQ(Keys(doc).back(), "free_at");  // appended, as a claim does
    }
    std::optional<Task> task = DecodeTask(doc);
    ASSERT_TRUE(task);
    switch (c.result) {
      case kFinite:
        EXPECT_GE(*free, before + c.free_in);
        EXPECT_LE(*free, after + c.free_in);
        EXPECT_EQ(*taken, *free - 1 - task->SecondsToExecute * 1000);
        // The lease as an earlier version reads it: still running at E, over after it.
        EXPECT_FALSE(IsFree(*task, Instant(milliseconds(*free - 1))));
        EXPECT_TRUE(IsFree(*task, Instant(milliseconds(*free))));
        break;
      case kNever:
        EXPECT_EQ(*free, lease::kMaxFreeAt);
        if (task->SecondsToExecute <= kLongest) {
          EXPECT_EQ(*taken, lease::kMaxFreeAt - 1 - task->SecondsToExecute * 1000);
        } else {
          EXPECT_EQ(*taken, taken_at);
        }
        EXPECT_FALSE(QuietTake().task);
        break;
      case kAlwaysOver:
        // Free from the call on: ahead of the queue would starve the rest of it.
        EXPECT_GE(*free, before);
        EXPECT_LE(*free, after);
        EXPECT_EQ(*taken, taken_at);
        break;
    }
    ASSERT_EQ(store_->DeleteById(id), Status());
  }
}

// A task with retry {backoff_seconds: 10, max_backoff_seconds: 100, factor: 3}: after
// attempt n (the token's attempt n - 1) it waits min(100, 10 * 3^(n-1)) s before it is
// free again, whether its lease runs out (from the lease's end, as the claim or an extend
// sets it), it is released without a delay or it fails (from now). A delay asked for
// replaces the backoff; a fail keeps its error as last_error, and one without drops it.
TEST_P(LeaseTest, BackoffAfterEachAttempt) {
  enum Op { kClaim, kExtend, kRelease, kReleaseDelayed, kFail, kFailSilently };
  const char* names[] = {
      "claim", "extend", "release", "release with a delay", "fail", "fail without error"};
  const int64_t backoffs[] = {10'000, 30'000, 90'000, 100'000, 100'000};  // after attempt 1..5
  const std::string retry =
      R"("retry": {"backoff_seconds": 10, "max_backoff_seconds": 100, "factor": 3.0})";
  for (int op = kClaim; op <= kFailSilently; ++op) {
    for (int64_t attempt = 0; attempt < 5; ++attempt) {
      SCOPED_TRACE(std::string(names[op]) + ", token attempt " + std::to_string(attempt));
      const int64_t t = NowMs() - 1000;
      const std::string common = R"("payload": null, "put_at": )" + Date(t - 1000) +
                                 R"(, "available_from": )" + Date(t - 1000) +
                                 R"(, "seconds_to_execute": 30, )" + retry;
      // For a claim the task is free, attempts as the claim finds them; else leased.
      const std::string id = InsertTask(
          common +
          (op == kClaim ? R"(, "free_at": )" + Date(t - 1000) +
                              R"(, "taken_at": null, "attempts": )" + std::to_string(attempt)
                        : R"(, "free_at": )" + Date(t + 30'001) + R"(, "taken_at": )" + Date(t) +
                              R"(, "attempts": )" + std::to_string(attempt + 1)) +
          (op == kFailSilently ? R"(, "last_error": "from before")" : ""));
      const int64_t before = NowMs();
      LeaseResult r;
      switch (op) {
        case kClaim: {
          TakeResult taken = QuietTake();
          ASSERT_TRUE(taken.task);
          ASSERT_EQ(taken.task->Attempts, attempt);
          break;
        }
        case kExtend:
          r = store_->ExtendLease(id, attempt, 60);
          break;
        case kRelease:
          r = store_->ReleaseLease(id, attempt, std::nullopt);
          break;
        case kReleaseDelayed:
          r = store_->ReleaseLease(id, attempt, 5);
          break;
        case kFail:
          r = store_->FailLease(id, attempt, "disk full");
          break;
        case kFailSilently:
          r = store_->FailLease(id, attempt, std::nullopt);
          break;
      }
      const int64_t after = NowMs();
      ASSERT_EQ(r.error, Status());
      ASSERT_EQ(r.outcome, LeaseOutcome::kDone);
      auto docs = In("tasks");
      ASSERT_EQ(docs.size(), 1u);
      const bson_t& doc = *docs[0];
      std::optional<int64_t> free = DateOf(doc, "free_at"), taken = DateOf(doc, "taken_at");
      ASSERT_TRUE(free && taken);
      const int64_t backoff = backoffs[attempt];
      int64_t from = 0;
      switch (op) {
        case kClaim:  // the lease's end + 1 ms, then the backoff
          EXPECT_EQ(*free, *taken + 30'001 + backoff);
          EXPECT_FALSE(QuietTake().task);
          break;
        case kExtend:
          from = 60'001 + backoff;
          break;
        case kReleaseDelayed:
          from = 5000;
          break;
        default:
          from = backoff;
      }
      if (op != kClaim) {
        EXPECT_GE(*free, before + from);
        EXPECT_LE(*free, after + from);
        // An earlier version reads the lease as running until then.
        EXPECT_EQ(*taken, *free - 1 - 30'000);
      }
      bson_iter_t it;
      const bool has_error = bson_iter_init_find(&it, &doc, "last_error");
      EXPECT_EQ(has_error, op == kFail);
      if (has_error) {
        EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "disk full");
      }
      ASSERT_EQ(store_->DeleteById(id), Status());
    }
  }

  // Without a retry, a fail frees the task at once, and it keeps the error all the same.
  const int64_t t = NowMs() - 1000;
  const std::string id =
      InsertTask(R"("payload": null, "put_at": )" + Date(t) + R"(, "available_from": )" + Date(t) +
                 R"(, "seconds_to_execute": 30, "free_at": )" + Date(t + 30'001) +
                 R"(, "taken_at": )" + Date(t) + R"(, "attempts": 1)");
  EXPECT_EQ(store_->FailLease(id, 1, "late").outcome, LeaseOutcome::kNotCurrent);
  ASSERT_EQ(store_->FailLease(id, 0, "$not a field path").outcome, LeaseOutcome::kDone);
  TakeResult again = QuietTake();
  ASSERT_TRUE(again.task);
  EXPECT_EQ(again.task->Attempts, 1);
  auto docs = In("tasks");
  ASSERT_EQ(docs.size(), 1u);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, docs[0].get(), "last_error"));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "$not a field path");
}

// The token is the attempt the take answered with; the stored count may be either width.
TEST_P(LeaseTest, TheGuardIsTheAttemptsTheClaimLeft) {
  struct Case {
    std::string attempts;  // stored
    int64_t attempt;       // the token's
    LeaseOutcome outcome;
  } cases[] = {
      {"3", 2, LeaseOutcome::kDone},
      {Long(3), 2, LeaseOutcome::kDone},
      {Long(3000000000), 2999999999, LeaseOutcome::kDone},
      {"3", 1, LeaseOutcome::kNotCurrent},
      {"3", 3, LeaseOutcome::kNotCurrent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts + " / " + std::to_string(c.attempt));
    const int64_t now = NowMs();
    const std::string id =
        InsertTask(R"("payload": null, "put_at": )" + Date(now) + R"(, "available_from": )" +
                   Date(now) + R"(, "seconds_to_execute": 60, "free_at": )" + Date(now + 60000) +
                   R"(, "taken_at": )" + Date(now) + R"(, "attempts": )" + c.attempts);
    EXPECT_EQ(store_->ExtendLease(id, c.attempt, 60).outcome, c.outcome);
    EXPECT_EQ(store_->ReleaseLease(id, c.attempt, 60).outcome, c.outcome);
    LeaseResult finished = store_->DeleteLeased(id, c.attempt);
    EXPECT_EQ(finished.error, Status());
    EXPECT_EQ(finished.outcome, c.outcome);
    EXPECT_EQ(In("tasks").size(), c.outcome == LeaseOutcome::kDone ? 0u : 1u);
    ASSERT_EQ(store_->DeleteById(id), Status());
  }
  EXPECT_EQ(store_->ExtendLease("xyz", 0, 1).error, ErrIncorrectFormat);
  EXPECT_EQ(store_->DeleteLeased("00000000000000000000000g", 0).error, ErrIncorrectFormat);
}

using Names = std::vector<std::string>;

TEST_P(LeaseTest, ExtendReleaseAndFinishOfALeaseAreOneCommand) {
  test::CommandCount count(*store_);
  Store& store = count.store();
  auto take = [&] {
    test::StderrCapture capture;
    TakeResult r = store.Claim(queue_);
    capture.Finish();
    return r;
  };
  ASSERT_EQ(store.Insert([this] {
    InsertedTask t;
    t.Queue = queue_;
    t.PutAt = t.AvailableFrom = std::chrono::system_clock::now();
    t.SecondsToExecute = 60;
    return t;
  }()),
            Status());
  std::optional<Task> task;
  count.During([&] { task = take().task; });  // the first use also selects the server
  ASSERT_TRUE(task);
  const std::string id = HexId(task->Id);
  const Names update = OlderServer() ? Names{"find", "update"} : Names{"update"};
  EXPECT_EQ(
      count.During([&] { EXPECT_EQ(store.ExtendLease(id, 0, 60).outcome, LeaseOutcome::kDone); }),
      update);
  EXPECT_EQ(
      count.During([&] { EXPECT_EQ(store.ReleaseLease(id, 0, 0).outcome, LeaseOutcome::kDone); }),
      update);
  if (!OlderServer()) {
    EXPECT_EQ(count.During([&] { task = take().task; }), Names{"findAndModify"});
    ASSERT_TRUE(task);
  } else {
    task = take().task;
    ASSERT_TRUE(task);
  }
  EXPECT_EQ(count.During([&] {
    EXPECT_EQ(store.DeleteLeased(id, task->Attempts).outcome, LeaseOutcome::kDone);
  }),
            Names{"delete"});
}

// ---- Dead tasks.

// A task document of this test's queue: life `life` (its available_from), `attempts`
// taken, a 0-second lease that ended a second ago, and at most 2 attempts.
std::string TaskRest(int64_t life, int64_t attempts, int64_t now) {
  return R"("payload": {"n": 1}, "put_at": )" + Date(life) + R"(, "available_from": )" +
         Date(life) + R"(, "seconds_to_execute": 0, "max_attempts": 2, "free_at": )" +
         Date(now - 999) + R"(, "taken_at": )" + Date(now - 1000) + R"(, "attempts": )" +
         std::to_string(attempts);
}

// What a collection holds of the task in the end.
struct Expect {
  int64_t life;      // available_from; kNewLife: later than every earlier one
  int64_t attempts;  // stored
  std::optional<int64_t> died_at = std::nullopt;
};
constexpr int64_t kNewLife = -1;

// The next take or redrive finishes what a crash or a late operation left, and never
// loses a task, hands out a dead one, or lets a dead document of an earlier life outlive
// a redrive.
TEST_P(LeaseTest, WhatACrashOrARaceLeavesIsFinishedByTheNextTakeOrRedrive) {
  const int64_t now = NowMs();
  const int64_t life0 = now - 60000, life1 = now - 30000, died0 = now - 20000;
  enum Action { kTake, kRedrive, kLateMove };
  struct Doc {
    int64_t life, attempts;
  };
  struct Case {
    const char* name;
    std::vector<Doc> tasks, dead;  // at most one each, of one id
    Action action;
    std::vector<Expect> tasks_after, dead_after;
    int64_t moved = 0;  // by the redrive
  } cases[] = {
      {"killed after the claim", {{life0, 3}}, {}, kTake, {}, {{life0, 3}}},
      {"killed after the insert", {{life0, 3}}, {{life0, 2}}, kTake, {}, {{life0, 2, died0}}},
      {"redrive while a copy waits to be moved",
       {{life0, 3}},
       {{life0, 2}},
       kRedrive,
       {{kNewLife, 0}},
       {},
       1},
      {"redrive killed after its insert",
       {{life1, 1}},
       {{life0, 2}},
       kRedrive,
       {{life1, 1}},
       {},
       1},
      {"the new life dies while the old dead document waits",
       {{life1, 3}},
       {{life0, 2}},
       kTake,
       {},
       {{life1, 3}}},
      // A move whose claim read life 0, delayed past a redrive to life 1.
      {"a move that comes after the redrive", {{life1, 0}}, {}, kLateMove, {{life1, 0}}, {}},
      {"a move that comes after the next death",
       {},
       {{life1, 2}},
       kLateMove,
       {},
       {{life1, 2, died0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_ = "q-" + test::RandomToken(12);
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    const std::string head =
        R"({"_id": {"$oid": ")" + HexId(oid) + R"("}, "queue": ")" + queue_ + R"(", )";
    for (const Doc& d : c.tasks) {
      ASSERT_TRUE(client_->Insert(*Bson(head + TaskRest(d.life, d.attempts, now) + "}")));
    }
    for (const Doc& d : c.dead) {
      ASSERT_TRUE(client_->InsertIn(
          "dead_tasks", *Bson(head + TaskRest(d.life, d.attempts, now) + R"(, "died_at": )" +
                              Date(died0) + R"(, "reason": "max_attempts"})")));
    }

    switch (c.action) {
      case kTake: {
        TakeResult r = QuietTake();
        EXPECT_EQ(r.error, Status());
        EXPECT_FALSE(r.task);
        break;
      }
      case kRedrive: {
        RedriveResult r = store_->MoveDeadBack(queue_, HexId(oid));
        EXPECT_EQ(r.error, Status());
        EXPECT_EQ(r.moved, c.moved);
        break;
      }
      case kLateMove: {
        BsonPtr before = Bson(head + TaskRest(life0, 2, now) + "}");
        ASSERT_TRUE(DecodeTask(*before));
        CollectionHandle coll = store_->database().Collection(kTasks);
        const MoveResult late = MoveToDead(coll, *before, Death{Death::kMaxAttempts, {}});
        EXPECT_EQ(late.error, Status());
        EXPECT_FALSE(late.moved);  // nothing of its life left to move: not a death to count
        break;
      }
    }

    auto check = [](const std::vector<BsonPtr>& docs, const std::vector<Expect>& want) {
      ASSERT_EQ(docs.size(), want.size());
      for (size_t i = 0; i < docs.size(); ++i) {
        const bson_t& d = *docs[i];
        const Expect& e = want[i];
        std::optional<int64_t> life = DateOf(d, "available_from");
        ASSERT_TRUE(life);
        if (e.life == kNewLife) {
          EXPECT_GT(*life, 0);
          EXPECT_EQ(DateOf(d, "free_at"), life);
        } else {
          EXPECT_EQ(*life, e.life);
        }
        EXPECT_EQ(IntOf(d, "attempts"), e.attempts);
        if (e.died_at) {
          EXPECT_EQ(DateOf(d, "died_at"), e.died_at);
        }
      }
    };
    {
      SCOPED_TRACE("tasks");
      check(In("tasks"), c.tasks_after);
    }
    {
      SCOPED_TRACE("dead_tasks");
      check(In("dead_tasks"), c.dead_after);
    }
    // A redriven task is handed out as new.
    if (!c.tasks_after.empty() && c.tasks_after[0].life == kNewLife) {
      TakeResult r = QuietTake();
      ASSERT_TRUE(r.task);
      EXPECT_EQ(r.task->Attempts, 0);
      EXPECT_GT(r.task->AvailableFrom, Instant(milliseconds(life0)));
    }
  }
}

// A redrive whose delete of the dead copy fails has put the task back all the same: the
// copy goes before the task can be taken or finished, so that however the task ends, no
// later redrive brings it back.
TEST_P(LeaseTest, AHalfDoneRedriveNeverBringsAFinishedTaskBack) {
  if (db_->external()) GTEST_SKIP() << "fail points are set only on memdb";
  enum Then { kTakenAndFinished, kFinishedUntaken, kRedrivenAgain, kTakeFailsToo };
  for (Then then : {kTakenAndFinished, kFinishedUntaken, kRedrivenAgain, kTakeFailsToo}) {
    SCOPED_TRACE(then);
    queue_ = "q-" + test::RandomToken(12);
    const int64_t life0 = NowMs() - 60000;
    const std::string id = InsertTask(
        R"("payload": {"n": 1}, "put_at": )" + Date(life0) + R"(, "available_from": )" +
            Date(life0) + R"(, "seconds_to_execute": 30, "max_attempts": 3, "free_at": )" +
            Date(life0) + R"(, "taken_at": )" + Date(life0) + R"(, "attempts": 3, "died_at": )" +
            Date(life0 + 1000) + R"(, "reason": "max_attempts")",
        "dead_tasks");
    ASSERT_TRUE(client_->FailCommand("delete", 2, 1));
    EXPECT_EQ(store_->MoveDeadBack(queue_, id).error, ErrInternalError);
    ASSERT_EQ(In("tasks").size(), 1u);
    ASSERT_EQ(In("dead_tasks").size(), 1u);

    switch (then) {
      case kTakenAndFinished: {
        TakeResult r = QuietTake();
        ASSERT_TRUE(r.task);
        EXPECT_EQ(r.task->Attempts, 0);
        EXPECT_EQ(In("dead_tasks").size(), 0u);  // before it was handed out
        EXPECT_EQ(store_->DeleteLeased(id, 0).outcome, LeaseOutcome::kDone);
        break;
      }
      case kFinishedUntaken:
        EXPECT_EQ(store_->DeleteById(id), Status());
        break;
      case kRedrivenAgain:
        EXPECT_EQ(store_->MoveDeadBack(queue_, std::nullopt).moved, 1);
        ASSERT_EQ(In("tasks").size(), 1u);
        EXPECT_EQ(Keys(*In("tasks")[0]),
                  (std::vector<std::string>{"_id", "queue", "payload", "put_at", "available_from",
                                            "seconds_to_execute", "max_attempts", "free_at",
                                            "taken_at", "attempts"}));
        ASSERT_TRUE(QuietTake().task);
        EXPECT_EQ(store_->DeleteById(id), Status());
        break;
      case kTakeFailsToo:
        ASSERT_TRUE(client_->FailCommand("delete", 2, 1));
        EXPECT_EQ(QuietTake().error, ErrInternalError);
        EXPECT_EQ(store_->MoveDeadBack(queue_, std::nullopt).moved,
                  1);  // what the take left undone
        EXPECT_EQ(In("dead_tasks").size(), 0u);
        EXPECT_EQ(store_->DeleteById(id), Status());
        break;
    }
    EXPECT_EQ(In("tasks").size(), 0u);
    EXPECT_EQ(In("dead_tasks").size(), 0u);
    RedriveResult again = store_->MoveDeadBack(queue_, std::nullopt);
    EXPECT_EQ(again.error, Status());
    EXPECT_EQ(again.moved, 0);
    EXPECT_FALSE(QuietTake().task);
  }
}

}  // namespace
}  // namespace leaseq
