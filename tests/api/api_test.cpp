// The put, take and finish endpoints over real sockets, against a database server of
// the test's own (or the one in LEASEQ_TEST_MONGO_HOST).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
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

// Sends handwritten HTTP requests to a running server and checks both the answers and the
// documents they leave in the database. A call goes from Request through Call, which opens a
// connection for it, and the small status helpers of the fixture wrap that. The tests share the
// fixture's queue_, and Stored reads that queue back, so a test that counts documents over several
// cases either picks a new queue name or finishes what it put. A take changes the task it claims,
// so stored fields are compared before the first take.
std::string Upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
  // hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One request in wire form, its queue header first.
std::string Request(std::string_view method, std::string_view path,
                    const std::optional<std::string>& queue, std::string_view body,
                    rawhttp::Headers headers = {}) {
  if (queue) headers.insert(headers.begin(), {"queue", *queue});
  return rawhttp::Request(method, path, headers, body);
}

class Api : public test::ServiceSuite {
 protected:
  static rawhttp::Client Connect() {
    rawhttp::Client c;
    // A generous hang guard: under ThreadSanitizer one take contended by 32 others can
    // take most of a minute.
    EXPECT_TRUE(c.Connect("127.0.0.1", server_->Port(), 180));
    return c;
  }

  // One request on a connection of its own.
  static rawhttp::Response Call(std::string_view method, std::string_view path,
                                const std::optional<std::string>& queue, std::string_view body = "",
                                const rawhttp::Headers& headers = {}) {
    rawhttp::Client c = Connect();
    EXPECT_TRUE(c.Send(Request(method, path, queue, body, headers)));
    std::optional<rawhttp::Response> resp = c.ReadResponse(method == "HEAD");
    EXPECT_TRUE(resp.has_value()) << method << " " << path;
    return resp.value_or(rawhttp::Response{});
  }
  int PutStatus(std::string_view body) { return Call("POST", "/api/v1/put", queue_, body).status; }
  rawhttp::Response TakeCall() { return Call("GET", "/api/v1/take", queue_); }
  int FinishStatus(std::string_view body) {
    return Call("POST", "/api/v1/finish", std::nullopt, body).status;
  }
};

TEST_F(Api, PutStoresOneDocument) {
  enum class Avail { kAtPut, kOneSecondLater, kCenturiesLater };
  struct Case {
    const char* body;
    const char* payload;             // canonical extended JSON of the "payload" element
    const char* seconds_to_execute;  // likewise
    Avail avail;
  } cases[] = {
      {"{}", R"({ "payload" : null })", R"({ "seconds_to_execute" : { "$numberInt" : "0" } })",
       Avail::kAtPut},
      {"null", R"({ "payload" : null })", R"({ "seconds_to_execute" : { "$numberInt" : "0" } })",
       Avail::kAtPut},
      {R"({"payload":{"b":1,"a":{"c":[1,2]}},"seconds_to_execute":30})",
       R"({ "payload" : { "b" : { "$numberInt" : "1" }, "a" : { "c" : [ { "$numberInt" : "1" }, { "$numberInt" : "2" } ] } } })",
       R"({ "seconds_to_execute" : { "$numberInt" : "30" } })", Avail::kAtPut},
      {R"({"payload":null,"seconds_to_execute":3000000000})", R"({ "payload" : null })",
       R"({ "seconds_to_execute" : { "$numberLong" : "3000000000" } })", Avail::kAtPut},
      {R"({"SECONDS_TO_EXECUTE":7,"Payload":{"x":1.5},"other":[1,{}]})",
       R"({ "payload" : { "x" : { "$numberDouble" : "1.5" } } })",
       R"({ "seconds_to_execute" : { "$numberInt" : "7" } })", Avail::kAtPut},
      // Integers past int64 as decimal128, every digit kept; "-0" as a double, sign kept.
      {R"({"payload":{"big":12345678901234567890,"z":-0}})",
       R"({ "payload" : { "big" : { "$numberDecimal" : "12345678901234567890" }, "z" : { "$numberDouble" : "-0.0" } } })",
       R"({ "seconds_to_execute" : { "$numberInt" : "0" } })", Avail::kAtPut},
      {R"({"seconds_to_execute":-5}  then text that is not JSON {)", R"({ "payload" : null })",
       R"({ "seconds_to_execute" : { "$numberInt" : "-5" } })", Avail::kAtPut},
      {R"({"delay":-1000000000})", R"({ "payload" : null })",
       R"({ "seconds_to_execute" : { "$numberInt" : "0" } })", Avail::kAtPut},
      {R"({"delay":0})", R"({ "payload" : null })",
       R"({ "seconds_to_execute" : { "$numberInt" : "0" } })", Avail::kOneSecondLater},
      // The sum passes the range of an instant: it must stay in the future, not wrap.
      {R"({"delay":9223372036854775807})", R"({ "payload" : null })",
       R"({ "seconds_to_execute" : { "$numberInt" : "0" } })", Avail::kCenturiesLater},
      {R"({"delay":-9223372036854775808})", R"({ "payload" : null })",
       R"({ "seconds_to_execute" : { "$numberInt" : "0" } })", Avail::kAtPut},
  };
  const std::vector<std::string> order = {"_id",     "queue",          "payload",
                                          "put_at",  "available_from", "seconds_to_execute",
                                          "free_at", "taken_at",       "attempts"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    queue_ = "q-" + test::RandomToken(12);
    ASSERT_EQ(PutStatus(c.body), 202);
    auto docs = Stored();
    ASSERT_EQ(docs.size(), 1u);
    const bson_t& doc = *docs[0];
    EXPECT_EQ(Keys(doc), order);
    EXPECT_EQ(ElementJson(doc, "payload"), c.payload);
    EXPECT_EQ(ElementJson(doc, "seconds_to_execute"), c.seconds_to_execute);
    EXPECT_EQ(ElementJson(doc, "taken_at"), R"({ "taken_at" : null })");
    EXPECT_EQ(ElementJson(doc, "attempts"), R"({ "attempts" : { "$numberInt" : "0" } })");
    // Free from available_from, but never before the put: a negative delay does not jump
    // the queue.
    EXPECT_EQ(DateMs(doc, "free_at"),
              std::max(DateMs(doc, "available_from"), DateMs(doc, "put_at")));
    // put_at is read after available_from.
    int64_t ahead = DateMs(doc, "available_from") - DateMs(doc, "put_at");
    if (c.avail == Avail::kAtPut) {
      EXPECT_LE(ahead, 0);
      EXPECT_EQ(TakeCall().status, 200);
      EXPECT_EQ(Stored().size(), 1u);
    } else if (c.avail == Avail::kOneSecondLater) {
      EXPECT_GT(ahead, 0);
      EXPECT_LE(ahead, 1000);
    } else {
      EXPECT_GT(ahead, int64_t{200} * 365 * 24 * 3600 * 1000);
      EXPECT_EQ(TakeCall().body, R"({"task":null})");
    }
  }
}

TEST_F(Api, PutRejectsBodiesItCannotStore) {
  const char* bodies[] = {
      "",
      " \r\n\t",
      "[]",
      R"("text")",
      R"({"seconds_to_execute":"5"})",
      R"({"seconds_to_execute":1.5})",
      R"({"seconds_to_execute":1e3})",
      R"({"delay":9223372036854775808})",
      R"({"delay":"1"})",
      R"({"payload":[1]})",
      R"({"payload":"x"})",
      R"({"payload":1})",
      R"({"payload":true})",
      R"({"payload":{"a":1e400}})",
      R"({"payload":{"a\u0000b":1}})",
      R"({"payload":{"a":1})",
      R"({"payload":{"a":1},"seconds_to_execute":1,})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    rawhttp::Response r = Call("POST", "/api/v1/put", queue_, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
  }
  // A HEAD carries no body to decode.
  EXPECT_EQ(Call("HEAD", "/api/v1/put", queue_).status, 400);
  // The cases share one queue, so this single check covers the whole list.
  EXPECT_TRUE(Stored().empty());
}

// "priority": 0 to 2^32 - 1, stored only above 0 (a stored document without it reads as
// 0), anything else refused; alike in a batch, where a refused item fails alone.
TEST_F(Api, PutPriorities) {
  struct Case {
    const char* priority;  // the member's JSON
    int status;
    const char* stored;  // the stored element, or null for none
  } cases[] = {
      {"0", 202, nullptr},
      {"null", 202, nullptr},
      {"1", 202, R"({ "priority" : { "$numberInt" : "1" } })"},
      {"4294967295", 202, R"({ "priority" : { "$numberLong" : "4294967295" } })"},
      {"4294967296", 400, nullptr},
      {"-1", 400, nullptr},
      {"1.5", 400, nullptr},
      {R"("1")", 400, nullptr},
  };
  for (const bool batch : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.priority) + (batch ? " in a batch" : ""));
      queue_ = "q-" + test::RandomToken(12);
      const std::string item = std::string(R"({"payload":{"n":1},"priority":)") + c.priority + "}";
      if (batch) {
        rawhttp::Response r = Call("POST", "/api/v1/batch/put", queue_,
                                   R"({"tasks":[{"payload":{"n":0}},)" + item + "]}");
        ASSERT_EQ(r.status, 200);
        // A type error fails the item's body as a whole, as any other member's would.
        EXPECT_EQ(r.body,
                  R"({"results":[{"status":202},{"status":)" + std::to_string(c.status) + "}]}");
      } else {
        EXPECT_EQ(PutStatus(item), c.status);
      }
      std::vector<leaseq::BsonPtr> docs = Stored();
      ASSERT_EQ(docs.size(), (c.status == 202 ? 1u : 0u) + (batch ? 1u : 0u));
      if (c.status != 202) continue;
      const bson_t& doc = *docs.back();
      if (c.stored == nullptr) {
        EXPECT_FALSE(bson_has_field(&doc, "priority"));
        EXPECT_EQ(Keys(doc), Keys(*docs.front()));
      } else {
        EXPECT_EQ(ElementJson(doc, "priority"), c.stored);
        // Just before free_at, after what a put without it stores.
        std::vector<std::string> keys = Keys(doc);
        ASSERT_GE(keys.size(), 4u);
        EXPECT_EQ(keys[keys.size() - 4], "priority");
      }
    }
  }
}

TEST_F(Api, PutWithoutQueueHeaderUsesTheEmptyName) {
  // Sent with PUT, where the other tests use POST: the endpoint takes both.
  ASSERT_EQ(Call("PUT", "/api/v1/put", std::nullopt, R"({"payload":{"k":"v"}})").status, 202);
  rawhttp::Response r = Call("GET", "/api/v1/take", std::nullopt);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("payload":{"k":"v"})"), std::string::npos) << r.body;
  size_t at = r.body.find(R"("id":")");
  ASSERT_NE(at, std::string::npos);
  // The marker "id":" is six characters long and an ObjectId prints as 24 hex digits, hence at + 6
  // and 24. Finishing also clears the task from the empty-named queue, which any other request
  // without the header would share.
  EXPECT_EQ(FinishStatus(R"({"id":")" + r.body.substr(at + 6, 24) + R"("})"), 202);
}

// Every endpoint that names a queue: a name that is not UTF-8, or longer than 900 bytes,
// is refused before anything else; one of 900 bytes is served.
TEST_F(Api, QueueNamesMustBeUtf8OfAtMost900Bytes) {
  struct Endpoint {
    const char* method;
    const char* path;
    const char* body;
    rawhttp::Headers headers;
    int status;  // for a name that is served
  } endpoints[] = {
      {"POST", "/api/v1/put", "{}", {}, 202},
      {"GET", "/api/v1/stats", "", {}, 200},
      {"GET", "/api/v1/take", "", {{"wait", "1"}}, 200},
      {"GET", "/api/v1/take", "", {}, 200},
      {"POST", "/api/v1/dead", "", {}, 200},
      {"POST", "/api/v1/redrive", R"({"all":true})", {}, 200},
  };
  std::string longest = queue_;
  while (longest.size() + 3 <= 900) longest += "\xE2\x82\xAC";  // counted in bytes
  longest.append(900 - longest.size(), 'x');
  const std::string refused[] = {
      longest + "x",
      queue_ + "\xFF",
      queue_ + "\xC3",              // cut short
      queue_ + "\xC0\xAF",          // overlong "/"
      queue_ + "\xED\xA0\x80",      // a surrogate
      queue_ + "\xF4\x90\x80\x80",  // past U+10FFFF
  };
  for (const Endpoint& e : endpoints) {
    SCOPED_TRACE(e.path);
    for (const std::string& name : refused) {
      SCOPED_TRACE(name.size());
      rawhttp::Response r = Call(e.method, e.path, name, e.body, e.headers);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "");
    }
    rawhttp::Response r = Call(e.method, e.path, longest, e.body, e.headers);
    EXPECT_EQ(r.status, e.status) << r.body;
    if (e.path == std::string("/api/v1/stats")) {
      EXPECT_NE(r.body.find(R"({"queue":")" + longest + R"(","ready":1,)"), std::string::npos);
    }
    if (!e.headers.empty()) {
      EXPECT_NE(r.body, R"({"task":null})");  // the one put
    }
  }
}

TEST_F(Api, IdenticalPutsMakeTwoTasks) {
  ASSERT_EQ(PutStatus(R"({"payload":{"a":1}})"), 202);
  ASSERT_EQ(PutStatus(R"({"payload":{"a":1}})"), 202);
  auto docs = Stored();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_NE(ElementJson(*docs[0], "_id"), ElementJson(*docs[1], "_id"));
}

TEST_F(Api, PutOfADocumentTooLargeForTheDatabaseFails) {
  // 20 << 20 is 20971520 bytes, past MongoDB's 16 MiB limit for a document. The JSON itself is
  // valid, so the refusal comes from storage and the answer is 500 rather than 400.
  std::string body = R"({"payload":{"s":")" + std::string(20 << 20, 'x') + R"("}})";
  EXPECT_EQ(PutStatus(body), 500);
  EXPECT_TRUE(Stored().empty());
}

// Deeper than any database stores, yet well within what the decoder accepts: refused by
// the database, and the connection thread that handled it must survive the attempt.
TEST_F(Api, DeeplyNestedPayloadIsRefusedWithoutHarm) {
  // The brackets balance, so the body decodes and the failure is a 500 from storage, not a 400.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(PutStatus(R"({"payload":{"a":)" + deep + "}}"), 500);
  EXPECT_TRUE(Stored().empty());
  // A put on a new connection shows that the server still answers after the refusal.
  EXPECT_EQ(PutStatus("{}"), 202);
}

TEST_F(Api, FailedInsertAnswers500) {
  if (db_->external()) GTEST_SKIP() << "fail points are set only on memdb";
  // The first put uses the fail point up: the second one succeeds, and the single document at the
  // end shows that the failed put left nothing behind.
  ASSERT_TRUE(client_->FailCommand("insert", 2, 1));
  EXPECT_EQ(PutStatus("{}"), 500);
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(PutStatus("{}"), 202);
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(Api, TakeAnswersWithTheEncodedTask) {
  EXPECT_EQ(TakeCall().body, R"({"task":null})");
  struct Case {
    const char* put;
    const char* payload;  // as the take must write it
  } cases[] = {
      {R"({"payload":{"b":"x","a":1}})", R"({"a":1,"b":"x"})"},
      {R"({"payload":{"z":1,"a":{"y":true,"b":null}}})", R"({"a":{"b":null,"y":true},"z":1})"},
      {R"({"payload":{"s":"<a & b>","n":-0.0,"f":1e21,"e":[],"o":{}}})",
       R"({"e":[],"f":1e+21,"n":-0,"o":{},"s":"\u003ca \u0026 b\u003e"})"},
      {R"({"payload":{"big":12345678901234567890,"neg":-123456789012345678901234567890,"z":-0}})",
       R"({"big":12345678901234567890,"neg":-123456789012345678901234567890,"z":-0})"},
      {R"({})", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.put);
    ASSERT_EQ(PutStatus(c.put), 202);
    auto docs = Stored();
    ASSERT_EQ(docs.size(), 1u);
    bson_iter_t it;
    // The expected id comes from the store, not from the answer under test. The iterator points
    // into docs[0], so docs must outlive its last use in the finish below.
    ASSERT_TRUE(bson_iter_init_find(&it, docs[0].get(), "_id"));
    rawhttp::Response r = TakeCall();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, R"({"task":{"id":")" + HexId(*bson_iter_oid(&it)) +
                          R"(","attempt":0,"payload":)" + c.payload + "}}");
    // These tasks have a lease of zero seconds and would be free again at once, so without the
    // finish the next case could be handed this one.
    ASSERT_EQ(FinishStatus(R"({"id":")" + HexId(*bson_iter_oid(&it)) + R"("})"), 202);
  }
  EXPECT_EQ(TakeCall().body, R"({"task":null})");
}

TEST_F(Api, TaskLifeFromPutToFinish) {
  ASSERT_EQ(PutStatus(R"({"payload":{"job":1},"seconds_to_execute":1})"), 202);
  rawhttp::Response first = TakeCall();
  ASSERT_EQ(first.status, 200);
  ASSERT_NE(first.body.find(R"("attempt":0)"), std::string::npos) << first.body;
  const std::string id = first.body.substr(first.body.find(R"("id":")") + 6, 24);

  // Handed out again only once the lease has run out.
  std::string again;
  // Polls up to a deadline instead of sleeping for the length of the lease, so a slow machine gets
  // more time and a fast one does not wait. If nothing comes back, "again" stays empty and the
  // comparison below fails.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline;) {
    rawhttp::Response r = TakeCall();
    ASSERT_EQ(r.status, 200);
    if (r.body != R"({"task":null})") {
      again = r.body;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // The same id with attempt 1: the number counts the times the task was handed out before this
  // one.
  EXPECT_EQ(again, R"({"task":{"id":")" + id + R"(","attempt":1,"payload":{"job":1}}})");

  EXPECT_EQ(FinishStatus(R"({"id":")" + id + R"("})"), 202);
  EXPECT_EQ(TakeCall().body, R"({"task":null})");
  EXPECT_TRUE(Stored().empty());
}

TEST_F(Api, TakeDuringALiveLeaseFindsNothing) {
  // An hour outlasts the test, so the second take finds nothing because of the lease and not
  // because the task is gone.
  ASSERT_EQ(PutStatus(R"({"seconds_to_execute":3600})"), 202);
  EXPECT_NE(TakeCall().body, R"({"task":null})");
  EXPECT_EQ(TakeCall().body, R"({"task":null})");
}

TEST_F(Api, HeadTakeClaimsAndTellsTheLength) {
  ASSERT_EQ(PutStatus(R"({"payload":{"a":"b"},"seconds_to_execute":3600})"), 202);
  auto docs = Stored();
  ASSERT_EQ(docs.size(), 1u);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, docs[0].get(), "_id"));
  const std::string body =
      R"({"task":{"id":")" + HexId(*bson_iter_oid(&it)) + R"(","attempt":0,"payload":{"a":"b"}}})";
  rawhttp::Response head = Call("HEAD", "/api/v1/take", queue_);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(TakeCall().body, R"({"task":null})");
  EXPECT_EQ(ElementJson(*Stored()[0], "attempts"), R"({ "attempts" : { "$numberInt" : "1" } })");
}

TEST_F(Api, StorageFailuresOfTakeAnswer500) {
  if (db_->external()) GTEST_SKIP() << "fail points are set only on memdb";
  ASSERT_EQ(PutStatus("{}"), 202);
  // A failed claim leaves the task free.
  ASSERT_TRUE(client_->FailCommand("findAndModify", 2, 1));
  rawhttp::Response failed = TakeCall();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  // Attempt 0 shows that the failed claim was not counted as a hand-out.
  EXPECT_NE(TakeCall().body.find(R"("attempt":0)"), std::string::npos);
}

TEST_F(Api, UnreadableDocumentBeforeAFreeTaskFailsTheTake) {
  // Inserted straight into the collection, because a put refuses a string payload with 400. Its
  // dates lie at the epoch, so it stands ahead of the task put next.
  leaseq::BsonPtr bad = test::Bson(R"({"queue":")" + queue_ + R"(","payload":"not a document",
      "put_at":{"$date":0},"available_from":{"$date":0},"seconds_to_execute":1,
      "taken_at":null,"attempts":0})");
  ASSERT_TRUE(client_->Insert(*bad));
  ASSERT_EQ(PutStatus("{}"), 202);
  rawhttp::Response r = TakeCall();
  // The take fails as a whole instead of passing over the document to the free task behind it.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

// Decimals as other programs store them: their text as strings (a NaN no longer fails the
// take); only an integer as a put stores it comes back as a number.
TEST_F(Api, DecimalsWrittenElsewhereComeBackAsTheirText) {
  ASSERT_TRUE(client_->Insert(*test::Bson(R"({"queue":")" + queue_ + R"(","payload":{
      "fraction":{"$numberDecimal":"1.50"},"nan":{"$numberDecimal":"NaN"},
      "inf":{"$numberDecimal":"-Infinity"},
      "big":{"$numberDecimal":"1234567890123456789012345678901234"}},
      "put_at":{"$date":0},"available_from":{"$date":0},"seconds_to_execute":60,
      "taken_at":null,"attempts":0})")));
  rawhttp::Response r = TakeCall();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("attempt":0,"payload":{"big":1234567890123456789012345678901234,)"
                        R"("fraction":"1.50","inf":"-Infinity","nan":"NaN"}})"),
            std::string::npos)
      << r.body;
}

TEST_F(Api, FinishById) {
  ASSERT_EQ(PutStatus(R"({"seconds_to_execute":3600})"), 202);
  rawhttp::Response taken = TakeCall();
  const std::string taken_id = taken.body.substr(taken.body.find(R"("id":")") + 6, 24);
  ASSERT_EQ(taken_id.size(), 24u);
  ASSERT_EQ(PutStatus("{}"), 202);  // never taken
  std::string untaken_id;
  // Two tasks are stored, so the id that the take did not return belongs to the one never taken.
  for (const auto& doc : Stored()) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "_id"));
    if (HexId(*bson_iter_oid(&it)) != taken_id) untaken_id = HexId(*bson_iter_oid(&it));
  }
  ASSERT_EQ(untaken_id.size(), 24u);

  // The cases run in order against the same two tasks, so "left" depends on the earlier ones: 2
  // becomes 1, stays 1 on the repeated finish, then drops to 0. A well-formed id that matches
  // nothing still gets 202, which lets a worker repeat a finish. An id that is missing, null or
  // not 24 hex digits gets 500, while a number in its place or an empty body gets 400.
  struct Case {
    std::string body;
    int status;
    size_t left;  // tasks of the queue afterwards
  } cases[] = {
      {R"({"id":")" + taken_id + R"("})", 202, 1},
      {R"({"id":")" + taken_id + R"("})", 202, 1},
      {R"({"ID":")" + Upper(untaken_id) + R"("})", 202, 0},
      {R"({"id":"000000000000000000000000"})", 202, 0},
      {R"({"id":"00000000000000000000000"})", 500, 0},
      {R"({"id":"0000000000000000000000000"})", 500, 0},
      {R"({"id":"00000000000000000000000g"})", 500, 0},
      {R"({"id":"xyz"})", 500, 0},
      {R"({"id":""})", 500, 0},
      {R"({})", 500, 0},
      {R"({"id":null})", 500, 0},
      {R"({"id":12})", 400, 0},
      {"", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    rawhttp::Response r = Call("POST", "/api/v1/finish", std::nullopt, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(Stored().size(), c.left);
  }
}

TEST_F(Api, FailedDeleteKeepsTheTask) {
  if (db_->external()) GTEST_SKIP() << "fail points are set only on memdb";
  ASSERT_EQ(PutStatus("{}"), 202);
  auto docs = Stored();
  ASSERT_EQ(docs.size(), 1u);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, docs[0].get(), "_id"));
  const std::string body = R"({"id":")" + HexId(*bson_iter_oid(&it)) + R"("})";
  ASSERT_TRUE(client_->FailCommand("delete", 2, 1));
  EXPECT_EQ(FinishStatus(body), 500);
  EXPECT_EQ(Stored().size(), 1u);
  // The same request succeeds once the fail point is used up, so a worker that got the 500 can
  // simply send it again.
  EXPECT_EQ(FinishStatus(body), 202);
  EXPECT_TRUE(Stored().empty());
}

// Many takers over keep-alive connections at once: every task is handed out exactly once.
TEST_F(Api, ConcurrentTakersShareTheQueueWithoutOverlap) {
  constexpr int kTasks = 1000;
  constexpr int kTakers = 32;
  {
    // One keep-alive connection carries the whole run of puts, instead of a new one for each as
    // with Call.
    rawhttp::Client c = Connect();
    for (int i = 0; i < kTasks; ++i) {
      // The lease of an hour keeps a task from coming free again during the test, so a second
      // hand-out could only be an overlap between takers.
      ASSERT_TRUE(c.Send(
          Request("POST", "/api/v1/put", queue_,
                  R"({"seconds_to_execute":3600,"payload":{"i":)" + std::to_string(i) + "}}")));
      auto r = c.ReadResponse();
      ASSERT_TRUE(r && r->status == 202);
    }
  }
  // Guards handed and errors, which the taker threads share.
  std::mutex mu;
  std::map<std::string, int> handed;  // id → times
  int errors = 0;
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    // Capturing by reference is sound because the threads are joined before the locals they use go
    // out of scope.
    takers.emplace_back([&] {
      rawhttp::Client c = Connect();
      for (;;) {
        if (!c.Send(Request("GET", "/api/v1/take", queue_, ""))) break;
        auto r = c.ReadResponse();
        // Locked only after the answer has been read, so the takes themselves run side by side and
        // only the bookkeeping is serial.
        std::lock_guard lock(mu);
        if (!r || r->status != 200) {
          ++errors;
          break;
        }
        if (r->body == R"({"task":null})") break;
        ++handed[r->body.substr(r->body.find(R"("id":")") + 6, 24)];
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(errors, 0);
  // As many distinct ids as tasks means none was lost; the loop below adds that none was handed
  // out twice.
  EXPECT_EQ(handed.size(), static_cast<size_t>(kTasks));
  for (const auto& [id, times] : handed) EXPECT_EQ(times, 1) << id;
}

}  // namespace
}  // namespace leaseq
