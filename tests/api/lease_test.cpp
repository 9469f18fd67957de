// Lease control and dead tasks over real sockets, against a database server of the test's
// own: finish with "attempt", extend, release, max_attempts on put, the dead list and
// redrive.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api.h"
#include "http/router.h"
#include "http/server.h"
#include "support/memdb.h"
#include "support/mongo.h"
#include "support/raw_client.h"
#include "support/service_suite.h"

namespace leaseq {
namespace {

using namespace std::chrono_literals;
using test::DateMs;
using test::ElementJson;
using test::Keys;

// Exercises leases from put to finish over HTTP, on two kinds of database server. A take yields a
// Token, the id and attempt that name one lease; Body turns it into the JSON that finish, extend,
// release and fail expect, and the fixture's helpers send it and read the stored documents back. A
// task used up by max_attempts moves to dead_tasks only when a later take meets it, so tests that
// want dead tasks take once more. Tests that need an empty queue midway give queue_ a new random
// name.
struct Token {
  std::string id;
  int64_t attempt = -1;
};

// extra is spliced in before the closing brace, so it has to begin with a comma: id "x", attempt 0
// and an extra of ,"seconds":5 give {"id":"x","attempt":0,"seconds":5}. Nothing is escaped here,
// so an extra must already be valid JSON.
std::string Body(const Token& t, const std::string& extra = "") {
  return R"({"id":")" + t.id + R"(","attempt":)" + std::to_string(t.attempt) + extra + "}";
}

// RFC 3339 in UTC with up to three fraction digits, trailing zeros dropped.
std::string Rfc3339(int64_t ms) {
  // The division and the remainder below truncate toward zero, so this holds for times from 1970
  // on.
  time_t secs = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&secs, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string out = buf;
  // A whole second gets no fraction at all. That also keeps the loop below from eating the dot:
  // with a nonzero remainder it stops at a nonzero digit, so 120 ms gives ".12" and 5 ms stays
  // ".005".
  if (ms % 1000 != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms % 1000));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

// The order counts: it is the order of the elements in a stored document, and the tests compare it
// whole with Keys(). PutWithMaxAttempts also relies on max_attempts being at index 6.
const std::vector<std::string> kFreshKeys = {
    "_id",          "queue",   "payload",  "put_at",  "available_from", "seconds_to_execute",
    "max_attempts", "free_at", "taken_at", "attempts"};

// A parameterised fixture: the two instantiations below run each TEST_P once with kCurrent and
// once with kOlder, so an expectation here has to hold for both servers.
class LeaseApi : public test::EachServer<test::ServiceSuite> {
 protected:
  rawhttp::Response Call(std::string_view path, std::string_view body = "") {
    rawhttp::Client c;
    EXPECT_TRUE(c.Connect("127.0.0.1", server_->Port(), 120));
    EXPECT_TRUE(c.Send(
        rawhttp::Request("POST", path, {{"queue", queue_}}, body, rawhttp::Length::kAlways)));
    std::optional<rawhttp::Response> resp = c.ReadResponse();
    EXPECT_TRUE(resp.has_value()) << path;
    return resp.value_or(rawhttp::Response{});
  }
  // Also expects an empty body, for refusals as well as for 202, so it suits only calls that
  // answer with a status alone. Endpoints that return JSON on success go through Call.
  int Status(std::string_view path, std::string_view body) {
    rawhttp::Response r = Call(path, body);
    EXPECT_EQ(r.body, "") << path << " " << body;
    return r.status;
  }

  // The task a take hands out; no id when none.
  Token TakeOne() {
    rawhttp::Response r = Call("/api/v1/take");
    EXPECT_EQ(r.status, 200);
    // Parsing with an error code turns a malformed answer into a recorded failure that shows the
    // body, rather than an exception.
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    Token t;
    if (ec || !v.is_object() || !v.as_object().contains("task")) {
      ADD_FAILURE() << r.body;
      return t;
    }
    if (v.at("task").is_null()) return t;
    t.id = std::string(v.at("task").at("id").as_string());
    t.attempt = v.at("task").at("attempt").as_int64();
    return t;
  }
  // A take that waits (bounded) for a lease about to end.
  Token TakeSoon(std::chrono::seconds guard = 30s) {
    // Polls every 5 ms and returns at the first task, so the guard costs time only when nothing
    // comes. Because each round is a real take, it also moves exhausted tasks aside on the way.
    for (auto until = std::chrono::steady_clock::now() + guard;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      Token t = TakeOne();
      if (!t.id.empty()) return t;
    }
    ADD_FAILURE() << "nothing came back";
    return {};
  }
  // Returns whatever the queue hands out next, which is the task just put only if no other task in
  // the queue is free.
  Token PutAndTake(const std::string& put) {
    EXPECT_EQ(Status("/api/v1/put", put), 202);
    return TakeOne();
  }
  // Reads the collection directly rather than through the dead list, so a test can check the move
  // itself and the exact stored elements. The filter keeps out dead tasks of other queues.
  std::vector<BsonPtr> DeadDocs() {
    std::string error;
    auto docs =
        client_->FindIn("dead_tasks", *test::Bson(R"({"queue": ")" + queue_ + R"("})"), &error);
    EXPECT_EQ(error, "");
    return docs;
  }
  // `n` tasks of this queue moved to dead_tasks, in id order.
  std::vector<std::string> MakeDead(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      // With one attempt allowed and a lease of 0 s, the task is used up as soon as it has been
      // taken, and the next take that meets it sets it aside.
      Token t = PutAndTake(R"({"payload":{"i":)" + std::to_string(i) +
                           R"(},"max_attempts":1,"seconds_to_execute":0})");
      ids.push_back(t.id);
    }
    // A lease ends one millisecond past its length, as the sum at the end of PutWithRetry shows,
    // so one of 0 s can still be held right after its take. Two milliseconds outlast it.
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(TakeOne().id.empty());  // one take moves them all
    EXPECT_EQ(DeadDocs().size(), static_cast<size_t>(n));
    return ids;
  }
};
INSTANTIATE_TEST_SUITE_P(CurrentServer, LeaseApi, ::testing::Values(test::Server::kCurrent),
                         test::ServerName);
INSTANTIATE_TEST_SUITE_P(OlderServer, LeaseApi, ::testing::Values(test::Server::kOlder),
                         test::ServerName);

TEST_P(LeaseApi, PutWithMaxAttempts) {
  std::vector<std::string> without = kFreshKeys;
  // Index 6 is max_attempts; what remains is the layout of a task put without it.
  without.erase(without.begin() + 6);
  // 5000000000 does not fit in 32 bits, so it is stored as a 64-bit number where 3 is a 32-bit
  // one. The same row shows that the member's name is matched in any letter case.
  struct Case {
    const char* body;
    int status;
    const char* stored;  // canonical JSON of the element; null: no element
  } cases[] = {
      {R"({"max_attempts":3})", 202, R"({ "max_attempts" : { "$numberInt" : "3" } })"},
      {R"({"MAX_ATTEMPTS":5000000000})", 202,
       R"({ "max_attempts" : { "$numberLong" : "5000000000" } })"},
      {R"({"max_attempts":null})", 202, nullptr},
      {R"({"max_attempts":0})", 400, nullptr},
      {R"({"max_attempts":-1})", 400, nullptr},
      {R"({"max_attempts":1.5})", 400, nullptr},
      {R"({"max_attempts":"3"})", 400, nullptr},
      {R"({"max_attempts":true})", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A new queue per case, so that Stored() counts only what this case put.
    queue_ = "q-" + test::RandomToken(12);
    EXPECT_EQ(Status("/api/v1/put", c.body), c.status);
    auto docs = Stored();
    ASSERT_EQ(docs.size(), c.status == 202 ? 1u : 0u);
    if (docs.empty()) continue;
    if (c.stored) {
      EXPECT_EQ(Keys(*docs[0]), kFreshKeys);
      EXPECT_EQ(ElementJson(*docs[0], "max_attempts"), c.stored);
    } else {
      EXPECT_EQ(Keys(*docs[0]), without);  // as a put without it has always stored
    }
  }
}

// Each endpoint against the lease it names: current, taken again by a later take, finished,
// or moved to dead_tasks.
TEST_P(LeaseApi, EndpointsActOnlyOnTheCurrentLease) {
  // In each situation the token names the first lease, attempt 0. What differs is what became of
  // it: still held, replaced by attempt 1, finished, or moved aside as dead.
  enum Situation { kCurrent, kStale, kGone, kDead };
  // What the queue must look like after the call. kRemoved looks only at the queue's live tasks,
  // so it fits a dead task as well as a finished one.
  enum After { kRemoved, kStays, kFreeAgain, kNotFree };
  // The endpoints differ on a task that is gone: finish answers 202 again, so repeating it does no
  // harm, while extend and release answer 409. A stale or dead lease is 409 for all three.
  struct Case {
    const char* path;
    const char* extra;  // members after the token
    Situation situation;
    int status;
    After after;
  } cases[] = {
      {"/api/v1/finish", "", kCurrent, 202, kRemoved},
      {"/api/v1/finish", "", kStale, 409, kStays},
      {"/api/v1/finish", "", kGone, 202, kRemoved},
      {"/api/v1/finish", "", kDead, 409, kRemoved},
      {"/api/v1/extend", R"(,"seconds":0)", kCurrent, 202, kFreeAgain},
      {"/api/v1/extend", R"(,"seconds":3600)", kCurrent, 202, kNotFree},
      {"/api/v1/extend", R"(,"seconds":3600)", kStale, 409, kStays},
      {"/api/v1/extend", R"(,"seconds":3600)", kGone, 409, kRemoved},
      {"/api/v1/extend", R"(,"seconds":3600)", kDead, 409, kRemoved},
      {"/api/v1/release", "", kCurrent, 202, kFreeAgain},
      {"/api/v1/release", R"(,"delay_seconds":0)", kCurrent, 202, kFreeAgain},
      {"/api/v1/release", R"(,"delay_seconds":null)", kCurrent, 202, kFreeAgain},
      {"/api/v1/release", R"(,"delay_seconds":3600)", kCurrent, 202, kNotFree},
      {"/api/v1/release", "", kStale, 409, kStays},
      {"/api/v1/release", "", kGone, 409, kRemoved},
      {"/api/v1/release", "", kDead, 409, kRemoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + c.extra + " situation " + std::to_string(c.situation));
    queue_ = "q-" + test::RandomToken(12);
    Token token;
    switch (c.situation) {
      case kCurrent:
        token = PutAndTake(R"({"seconds_to_execute":3600})");
        break;
      case kStale:
        // The lease of 0 s lets the next take pick the task up as attempt 1, which makes the first
        // token stale.
        token = PutAndTake(R"({"seconds_to_execute":0})");
        ASSERT_EQ(TakeSoon().attempt, 1);
        break;
      case kGone:
        token = PutAndTake(R"({"seconds_to_execute":3600})");
        // Finished by id alone, without the attempt, so the token is left naming a task that no
        // longer exists.
        ASSERT_EQ(Status("/api/v1/finish", R"({"id":")" + token.id + R"("})"), 202);
        break;
      case kDead:
        token = PutAndTake(R"({"seconds_to_execute":0,"max_attempts":1})");
        std::this_thread::sleep_for(2ms);
        // This take hands out nothing but is needed: it is what moves the used-up task to
        // dead_tasks.
        ASSERT_TRUE(TakeOne().id.empty());
        ASSERT_EQ(DeadDocs().size(), 1u);
        break;
    }
    ASSERT_EQ(token.attempt, 0);
    EXPECT_EQ(Status(c.path, Body(token, c.extra)), c.status);
    switch (c.after) {
      case kRemoved:
        EXPECT_TRUE(Stored().empty());
        break;
      case kStays:
        EXPECT_EQ(Stored().size(), 1u);
        break;
      case kFreeAgain:
        // Attempt 1 proves that the same task came back and that its count went on from the lease
        // just ended. Polling allows for a lease that ends a moment after the answer.
        EXPECT_EQ(TakeSoon().attempt, 1);
        break;
      case kNotFree:
        // The two checks belong together: an empty take alone would also fit a task that had been
        // removed.
        EXPECT_TRUE(TakeOne().id.empty());
        EXPECT_EQ(Stored().size(), 1u);
        break;
    }
  }
}

TEST_P(LeaseApi, BadLeaseBodies) {
  // The lease runs for an hour, so if one of the calls below wrongly ended it, the take after the
  // loop would hand the task out.
  Token token = PutAndTake(R"({"seconds_to_execute":3600})");
  const std::string id = token.id;
  // The id of 23 digits is one short of a real one. A malformed id is 400 for extend and release
  // but 500 for finish.
  struct Case {
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {"/api/v1/extend", "", 400},
      {"/api/v1/extend", R"({"id":")" + id + R"(","seconds":5})", 400},  // no attempt
      {"/api/v1/extend", R"({"id":")" + id + R"(","attempt":0})", 400},  // no seconds
      {"/api/v1/extend", R"({"id":")" + id + R"(","attempt":-1,"seconds":5})", 400},
      {"/api/v1/extend", R"({"id":")" + id + R"(","attempt":0,"seconds":-1})", 400},
      {"/api/v1/extend", R"({"id":")" + id + R"(","attempt":"0","seconds":5})", 400},
      {"/api/v1/extend", R"({"id":")" + id + R"(","attempt":0,"seconds":1.5})", 400},
      {"/api/v1/extend", R"({"id":"xyz","attempt":0,"seconds":5})", 400},
      {"/api/v1/extend", R"({"attempt":0,"seconds":5})", 400},
      {"/api/v1/release", "[]", 400},
      {"/api/v1/release", R"({"id":")" + id + R"("})", 400},
      {"/api/v1/release", R"({"id":")" + id + R"(","attempt":0,"delay_seconds":-1})", 400},
      {"/api/v1/release", R"({"id":")" + id + R"(","attempt":null})", 400},
      {"/api/v1/release", R"({"id":"0123456789abcdef0123456","attempt":0})", 400},
      {"/api/v1/finish", R"({"id":")" + id + R"(","attempt":-1})", 400},
      {"/api/v1/finish", R"({"id":")" + id + R"(","attempt":true})", 400},
      {"/api/v1/finish", R"({"id":"xyz","attempt":0})", 500},  // a bad id, as without it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    EXPECT_EQ(Status(c.path, c.body), c.status);
  }
  // Nothing above touched the lease.
  EXPECT_TRUE(TakeOne().id.empty());
  EXPECT_EQ(Status("/api/v1/finish", Body(token)), 202);
  // "attempt": null is a finish without it.
  token = PutAndTake("{}");
  EXPECT_EQ(Status("/api/v1/finish", R"({"id":")" + token.id + R"(","attempt":null})"), 202);
  EXPECT_TRUE(Stored().empty());
}

// "/api/v1/fail" is fenced as a release is and answers alike; its "error" is a string of at
// most 4 KiB. The task comes back after its retry's backoff (here none: at once), the error
// kept as last_error, and a task that dies after it shows that error in the dead list.
TEST_P(LeaseApi, FailEndsTheLeaseAndTheDeadListShowsTheLastError) {
  // Two attempts allow exactly two leases, 0 and 1: the first fail must bring the task back, the
  // second must lead to its death.
  Token token = PutAndTake(R"({"seconds_to_execute":3600,"max_attempts":2})");
  const std::string id = token.id;
  // 4097 characters are one over the limit for error. The last body is well formed and names a
  // lease that was never handed out, hence 409 and not 400.
  struct Case {
    std::string body;
    int status;
  } bad[] = {
      {"", 400},
      {R"({"id":")" + id + R"("})", 400},  // no attempt
      {R"({"id":")" + id + R"(","attempt":-1})", 400},
      {R"({"id":")" + id + R"(","attempt":0,"error":5})", 400},
      {R"({"id":")" + id + R"(","attempt":0,"error":")" + std::string(4097, 'e') + R"("})", 400},
      {R"({"id":"xyz","attempt":0})", 400},
      {R"({"id":")" + id + R"(","attempt":1,"error":"not mine"})", 409},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(Status("/api/v1/fail", c.body), c.status);
  }
  EXPECT_TRUE(TakeOne().id.empty());  // nothing above touched the lease
  const std::string longest(4096, 'e');
  EXPECT_EQ(Status("/api/v1/fail", Body(token, R"(,"error":")" + longest + R"(")")), 202);
  // A plain take suffices: the put had no retry, so the fail frees the task at once.
  Token again = TakeOne();
  ASSERT_EQ(again.id, id);
  EXPECT_EQ(again.attempt, 1);
  // Read after the second take, so this also shows that handing the task out again keeps
  // last_error.
  EXPECT_EQ(ElementJson(*Stored()[0], "last_error"), R"({ "last_error" : ")" + longest + R"(" })");
  // The raw string sends the backslashes as JSON escapes, so the error holds real quotes and a
  // real newline, and the dead list must give those same characters back.
  EXPECT_EQ(Status("/api/v1/fail", Body(again, R"(,"error":"disk \"full\"\n")")), 202);
  EXPECT_TRUE(TakeOne().id.empty());  // handed out twice: moved to the dead tasks
  rawhttp::Response list = Call("/api/v1/dead");
  ASSERT_EQ(list.status, 200);
  const boost::json::value page = boost::json::parse(list.body);
  const auto& dead = page.at("tasks").as_array();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].at("last_error").as_string(), "disk \"full\"\n");
  EXPECT_EQ(dead[0].at("reason").as_string(), "max_attempts");

  // A fail without an error drops the one before; a dead task without one lists none.
  token = PutAndTake(R"({"seconds_to_execute":3600,"max_attempts":1})");
  EXPECT_EQ(Status("/api/v1/fail", Body(token, R"(,"error":"first")")), 202);
  EXPECT_TRUE(TakeOne().id.empty());
  list = Call("/api/v1/dead");
  // The task from the first half is still listed, so this one makes two.
  EXPECT_EQ(boost::json::parse(list.body).at("tasks").as_array().size(), 2u);
  token = PutAndTake(R"({"seconds_to_execute":3600,"max_attempts":2})");
  EXPECT_EQ(Status("/api/v1/fail", Body(token, R"(,"error":"first")")), 202);
  token = TakeOne();
  EXPECT_EQ(Status("/api/v1/fail", Body(token)), 202);
  // Checked before any further take: the task has now been handed out twice, and the next take
  // would move it out of Stored().
  EXPECT_FALSE(bson_has_field(Stored()[0].get(), "last_error"));
}

// "retry" on a put: its members checked, the policy stored with every member, and the task
// waiting out its backoff after a lease that ran out, a release without a delay or a fail.
TEST_P(LeaseApi, PutWithRetry) {
  // An empty policy is filled with the defaults 1, 3600 and 2.0. In the third row the later null
  // overrides the factor of 1000, so the default 2.0 is stored. 31536000 is the largest
  // max_backoff_seconds taken, and one more is refused.
  struct Case {
    const char* retry;
    int status;
    const char* stored;  // canonical extended JSON of the stored element
  } cases[] = {
      {"{}", 202,
       R"({ "retry" : { "backoff_seconds" : { "$numberInt" : "1" }, "max_backoff_seconds" : { "$numberInt" : "3600" }, "factor" : { "$numberDouble" : "2.0" } } })"},
      {R"({"backoff_seconds":5,"max_backoff_seconds":60,"factor":1.5})", 202,
       R"({ "retry" : { "backoff_seconds" : { "$numberInt" : "5" }, "max_backoff_seconds" : { "$numberInt" : "60" }, "factor" : { "$numberDouble" : "1.5" } } })"},
      {R"({"backoff_seconds":0,"max_backoff_seconds":31536000,"factor":1000,"factor":null})", 202,
       R"({ "retry" : { "backoff_seconds" : { "$numberInt" : "0" }, "max_backoff_seconds" : { "$numberInt" : "31536000" }, "factor" : { "$numberDouble" : "2.0" } } })"},
      {"null", 202, nullptr},
      {R"({"backoff_seconds":-1})", 400, nullptr},
      {R"({"backoff_seconds":1.5})", 400, nullptr},
      {R"({"backoff_seconds":"1"})", 400, nullptr},
      {R"({"max_backoff_seconds":31536001})", 400, nullptr},
      {R"({"factor":0.5})", 400, nullptr},
      {R"({"factor":1001})", 400, nullptr},
      {R"({"factor":"2"})", 400, nullptr},
      {R"({"Factor":2})", 400, nullptr},  // names inside are exact
      {R"({"jitter":true})", 400, nullptr},
      {"[1]", 400, nullptr},
      {"5", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry);
    queue_ = "q-" + test::RandomToken(12);
    EXPECT_EQ(Status("/api/v1/put", std::string(R"({"retry":)") + c.retry + "}"), c.status);
    std::vector<BsonPtr> docs = Stored();
    ASSERT_EQ(docs.size(), c.status == 202 ? 1u : 0u);
    if (docs.empty()) continue;
    if (c.stored == nullptr) {
      EXPECT_FALSE(bson_has_field(docs[0].get(), "retry"));
    } else {
      EXPECT_EQ(ElementJson(*docs[0], "retry"), c.stored);
      // The last four elements are retry, free_at, taken_at and attempts, so the fourth from the
      // end is retry.
      EXPECT_EQ(Keys(*docs[0])[Keys(*docs[0]).size() - 4], "retry");  // before free_at
    }
  }

  // Backoff of 1 s doubling: a release without a delay waits it out, one with a delay of 0
  // does not; a lease of 0 s that ran out waits 2 s after the second attempt.
  queue_ = "q-" + test::RandomToken(12);
  // Only the first backoff is given, so the factor is the default 2 and the waits after attempts
  // 0, 1 and 2 are 1, 2 and 4 s.
  Token t = PutAndTake(R"({"seconds_to_execute":3600,"retry":{"backoff_seconds":1}})");
  EXPECT_EQ(Status("/api/v1/release", Body(t)), 202);
  // Waiting out its backoff, the task counts as leased, as one waiting out a delay does.
  const boost::json::value stats = boost::json::parse(Call("/api/v1/stats").body);
  EXPECT_EQ(stats.at("ready").as_int64(), 0);
  EXPECT_EQ(stats.at("leased").as_int64(), 1);
  // This has to run within the second of backoff that began with the release; TakeSoon then polls
  // until it is over.
  EXPECT_TRUE(TakeOne().id.empty());
  t = TakeSoon();
  EXPECT_EQ(t.attempt, 1);
  // An explicit delay of 0 replaces the backoff, which would have been 2 s after attempt 1, so the
  // plain take below succeeds at once.
  EXPECT_EQ(Status("/api/v1/release", Body(t, R"(,"delay_seconds":0)")), 202);
  t = TakeOne();
  EXPECT_EQ(t.attempt, 2);
  const int64_t taken = DateMs(*Stored()[0], "taken_at");
  // The backoff is added to free_at already at the take, so a lease that simply runs out waits
  // too. For attempt 2 that is 3600 s of lease (3'600'000 ms), 1 ms, and 1 s doubled twice (4'000
  // ms).
  EXPECT_EQ(DateMs(*Stored()[0], "free_at"), taken + 3'600'001 + 4'000);
}

// A worker whose lease ran out and was taken again cannot finish, extend or release it;
// the new holder can.
TEST_P(LeaseApi, AnExpiredHolderIsFencedOutAndTheNewHolderIsNot) {
  Token a = PutAndTake(R"({"seconds_to_execute":1,"payload":{"k":1}})");
  Token b = TakeSoon();  // once a's lease has run out
  // The queue holds a single task, so the second take must return the same id. Only the attempt
  // tells the two holders apart.
  ASSERT_EQ(b.id, a.id);
  ASSERT_EQ(b.attempt, 1);
  // The stored attempt is now 1, so the calls that name attempt 0 are refused although the id is
  // right.
  EXPECT_EQ(Status("/api/v1/finish", Body(a)), 409);
  EXPECT_EQ(Status("/api/v1/extend", Body(a, R"(,"seconds":3600)")), 409);
  EXPECT_EQ(Status("/api/v1/release", Body(a)), 409);
  EXPECT_EQ(Status("/api/v1/extend", Body(b, R"(,"seconds":3600)")), 202);
  EXPECT_TRUE(TakeOne().id.empty());  // b's lease now runs for an hour
  EXPECT_EQ(Status("/api/v1/release", Body(b)), 202);
  Token c = TakeOne();
  EXPECT_EQ(c.attempt, 2);
  // The release and the take after it made b stale in turn; only attempt 2 can finish the task
  // now.
  EXPECT_EQ(Status("/api/v1/finish", Body(b)), 409);
  EXPECT_EQ(Status("/api/v1/finish", Body(c)), 202);
  EXPECT_TRUE(Stored().empty());
}

// A take that meets a task handed out max_attempts times keeps it aside in dead_tasks,
// exactly as it was, and hands out the next free task instead.
TEST_P(LeaseApi, AnExhaustedTaskIsKeptAsideAndTheTakeGoesOn) {
  Token first = PutAndTake(R"({"payload":{"b":[1,"x"],"a":null},"max_attempts":2})");
  // The second and last handout allowed. From here on a take that meets this task sets it aside.
  ASSERT_EQ(TakeSoon().attempt, 1);
  // The copy to compare with has to be fetched now, since the take below removes the document from
  // the queue.
  BsonPtr before = std::move(Stored()[0]);
  std::this_thread::sleep_for(2ms);  // free since before the next task was put
  ASSERT_EQ(Status("/api/v1/put", R"({"payload":{"n":2},"seconds_to_execute":3600})"), 202);
  std::this_thread::sleep_for(2ms);
  // One take does both: it moves the exhausted task to dead_tasks and returns the one put after
  // it, on its first attempt.
  Token next = TakeOne();
  EXPECT_NE(next.id, first.id);
  EXPECT_EQ(next.attempt, 0);
  ASSERT_EQ(Stored().size(), 1u);

  auto dead = DeadDocs();
  ASSERT_EQ(dead.size(), 1u);
  std::vector<std::string> keys = kFreshKeys;
  // The move only appends: died_at and reason follow the original elements, whose order stays as
  // it was.
  keys.insert(keys.end(), {"died_at", "reason"});
  EXPECT_EQ(Keys(*dead[0]), keys);
  for (const std::string& k : kFreshKeys) {
    EXPECT_EQ(ElementJson(*dead[0], k.c_str()), ElementJson(*before, k.c_str())) << k;
  }
  EXPECT_EQ(ElementJson(*dead[0], "reason"), R"({ "reason" : "max_attempts" })");

  rawhttp::Response list = Call("/api/v1/dead");
  EXPECT_EQ(list.status, 200);
  // The whole body is compared, so the order of the members is fixed too. The payload was put with
  // b before a and is listed with a first, and attempt is 2, the number of times the task was
  // handed out.
  EXPECT_EQ(list.body, R"({"tasks":[{"id":")" + first.id +
                           R"(","attempt":2,"payload":{"a":null,"b":[1,"x"]},"died_at":")" +
                           Rfc3339(DateMs(*dead[0], "died_at")) +
                           R"(","reason":"max_attempts"}],"next":null})");
}

TEST_P(LeaseApi, TheDeadListPages) {
  const std::vector<std::string> ids = MakeDead(5);
  auto ids_of = [](const std::string& body) {
    std::vector<std::string> out;
    boost::json::value v = boost::json::parse(body);
    for (const auto& t : v.at("tasks").as_array()) out.emplace_back(t.at("id").as_string());
    return out;
  };
  // JSON null becomes the word "null", which cannot be mistaken for an id of 24 hex digits.
  auto next_of = [](const std::string& body) -> std::string {
    boost::json::value v = boost::json::parse(body);
    return v.at("next").is_null() ? "null" : std::string(v.at("next").as_string());
  };
  // next is the last id listed when more tasks follow, and null otherwise, even if the page is
  // full: a limit of 5 with five dead tasks gives null. after is exclusive, so a limit of 2 after
  // ids[1] lists ids[2] and ids[3]. An empty or null body counts as no options.
  struct Case {
    std::string body;
    std::vector<std::string> listed;
    std::string next;
  } cases[] = {
      {"", ids, "null"},
      {"null", ids, "null"},
      {"{}", ids, "null"},
      {R"({"limit":5})", ids, "null"},
      {R"({"limit":2})", {ids[0], ids[1]}, ids[1]},
      {R"({"limit":2,"after":")" + ids[1] + R"("})", {ids[2], ids[3]}, ids[3]},
      {R"({"LIMIT":2,"after":")" + ids[3] + R"("})", {ids[4]}, "null"},
      {R"({"after":")" + ids[4] + R"("})", {}, "null"},
      {R"({"limit":100000})", ids, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    rawhttp::Response r = Call("/api/v1/dead", c.body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(ids_of(r.body), c.listed);
    EXPECT_EQ(next_of(r.body), c.next);
  }
  for (const char* bad : {R"({"limit":0})", R"({"limit":-1})", R"({"limit":"2"})",
                          R"({"after":"xyz"})", R"({"after":12})", "[", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Status("/api/v1/dead", bad), 400);
  }
  queue_ = "q-" + test::RandomToken(12);
  EXPECT_EQ(Call("/api/v1/dead").body, R"({"tasks":[],"next":null})");
}

TEST_P(LeaseApi, RedriveBringsDeadTasksBackAsNew) {
  const std::vector<std::string> ids = MakeDead(3);
  auto dead = DeadDocs();
  ASSERT_EQ(dead.size(), 3u);
  BsonPtr was;
  for (BsonPtr& d : dead) {
    // Found by its id, so the test does not depend on the order in which the documents come back.
    if (ElementJson(*d, "_id") == R"({ "_id" : { "$oid" : ")" + ids[0] + R"(" } })")
      was = std::move(d);
  }
  ASSERT_TRUE(was);

  // A redrive names either one id or "all": true. Both together, neither, or all set to false is
  // refused.
  for (const std::string& bad :
       {std::string("{}"), std::string(R"({"all":false})"), std::string(R"({"all":"yes"})"),
        R"({"id":")" + ids[0] + R"(","all":true})", std::string(R"({"id":"xyz"})"),
        std::string("")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Status("/api/v1/redrive", bad), 400);
  }
  const std::string one = R"({"id":")" + ids[0] + R"("})";
  const std::string other = queue_;
  // The id exists but belongs to the other queue, so the answer is a 0 and not an error.
  queue_ = "q-" + test::RandomToken(12);
  EXPECT_EQ(Call("/api/v1/redrive", one).body, R"({"moved":0})");  // not this queue's
  queue_ = other;
  rawhttp::Response moved = Call("/api/v1/redrive", one);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, R"({"moved":1})");
  // The first redrive took the task out of dead_tasks, so repeating it finds nothing to move.
  EXPECT_EQ(Call("/api/v1/redrive", one).body, R"({"moved":0})");

  auto back = Stored();
  ASSERT_EQ(back.size(), 1u);
  const bson_t& doc = *back[0];
  // Same elements as a fresh put, so died_at and reason are gone again.
  EXPECT_EQ(Keys(doc), kFreshKeys);
  for (const char* kept :
       {"_id", "queue", "payload", "put_at", "seconds_to_execute", "max_attempts"}) {
    EXPECT_EQ(ElementJson(doc, kept), ElementJson(*was, kept)) << kept;
  }
  EXPECT_EQ(ElementJson(doc, "taken_at"), R"({ "taken_at" : null })");
  // The count has to start over: with max_attempts at 1, a task that kept its old count would be
  // set aside again at the next take.
  EXPECT_EQ(ElementJson(doc, "attempts"), R"({ "attempts" : { "$numberInt" : "0" } })");
  EXPECT_GT(DateMs(doc, "available_from"), DateMs(*was, "available_from"));
  EXPECT_GE(DateMs(doc, "available_from"), DateMs(*was, "died_at"));
  // Equal to available_from, as for a new task, so the task is free from the moment of its
  // redrive.
  EXPECT_EQ(DateMs(doc, "free_at"), DateMs(doc, "available_from"));

  EXPECT_EQ(Call("/api/v1/redrive", R"({"all":true})").body, R"({"moved":2})");
  EXPECT_TRUE(DeadDocs().empty());
  std::vector<std::string> handed;
  // The leases last 0 s, but each task may be handed out only once, so three takes yield three
  // different tasks.
  for (int i = 0; i < 3; ++i) {
    Token t = TakeOne();
    EXPECT_EQ(t.attempt, 0);
    handed.push_back(t.id);
  }
  // MakeDead returned the ids in id order, while the takes may hand the tasks out in another.
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, ids);
}

}  // namespace
}  // namespace leaseq
