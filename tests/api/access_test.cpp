// API tokens over real sockets: which route answers which token on which queue, and the
// writes by task id, which touch only tasks of the queues the token may work on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/auth/tokens.h"
#include "support/bson_json.h"
#include "support/capture.h"
#include "support/memdb.h"
#include "support/mongo.h"
#include "support/raw_client.h"
#include "support/service_suite.h"
#include "support/sha256.h"

namespace leaseq {
namespace {

using namespace std::chrono_literals;

using test::Sha256Hex;

// Tokens by what they may do; the queues are the suite's own (prefixed with `kRoot`).
const std::string kRoot = "a-" + test::RandomToken(8) + "-";
constexpr char kProducer[] = "tok-producer";      // put on mail
constexpr char kWorker[] = "tok-worker";          // work on mail and jobs-*
constexpr char kAdmin[] = "tok-admin";            // admin on every queue
constexpr char kMailAdmin[] = "tok-mail-admin";   // admin on mail
constexpr char kScraper[] = "tok-scraper";        // metrics
constexpr char kEmpty[] = "tok-empty";            // put and work on the empty-named queue
constexpr char kTwoLines[] = "tok-two-lines";     // put on one, work on two*
constexpr char kEverything[] = "tok-everything";  // every right on every queue

// The queues of the listing below, each made in its own way (a task, a dead task only, a
// pause only), and tokens with their grants over them and what they list, in order.
const std::string kList = kRoot + "q/";
struct ListCase {
  const char* token;
  std::vector<std::string> lines;  // "RIGHTS QUEUES"
  std::vector<std::string> listed;
};
std::vector<ListCase> ListCases() {
  const std::string& q = kList;
  const std::string mail_all[] = {q + "mail", q + "mail/1", q + "mail/2", q + "mail/3"};
  return {
      {"tok-list-exact", {"admin " + q + "mail"}, {q + "mail"}},
      {"tok-list-absent", {"admin " + q + "nosuch"}, {}},
      {"tok-list-prefix",
       {"admin " + q + "mail*"},
       {mail_all[0], mail_all[1], mail_all[2], mail_all[3], q + "mailbox"}},
      {"tok-list-mixed",
       {"admin " + q + "mail/*," + q + "mail," + q + "z"},
       {mail_all[0], mail_all[1], mail_all[2], mail_all[3], q + "z"}},
      // Only the admin lines count; a name within a prefix listed once.
      {"tok-list-lines",
       {"admin " + q + "mb", "work " + q + "z", "admin " + q + "mail/*," + q + "a," + q + "mail/2"},
       {q + "a", mail_all[1], mail_all[2], mail_all[3], q + "mb"}},
      {"tok-list-nested",
       {"admin " + q + "mail/*," + q + "ma*"},
       {q + "mai", mail_all[0], mail_all[1], mail_all[2], mail_all[3], q + "mailbox", q + "maim"}},
      {"tok-list-utf8", {"admin " + q + "%C3%A9*"}, {q + "\xc3\xa9", q + "\xc3\xa9t\xc3\xa9"}},
      {"tok-list-empty", {"admin \"\""}, {""}},
      {"tok-list-empty-and",
       {"admin \"\"," + q + "mail/*"},
       {"", mail_all[1], mail_all[2], mail_all[3]}},
  };
}

std::string TokenFile() {
  auto line = [](const char* token, const std::string& rights, const std::string& queues) {
    return Sha256Hex(token) + " " + rights + " " + queues + "\n";
  };
  std::string listing;
  for (const ListCase& c : ListCases()) {
    for (const std::string& l : c.lines) listing += Sha256Hex(c.token) + " " + l + "\n";
  }
  return "# the access suite's tokens\n" + listing + line(kProducer, "put", kRoot + "mail") +
         line(kWorker, "work", kRoot + "mail," + kRoot + "jobs-*") + line(kAdmin, "admin", "*") +
         line(kMailAdmin, "admin", kRoot + "mail") + line(kScraper, "metrics", "*") +
         line(kEmpty, "put,work", "\"\"") + line(kTwoLines, "put", kRoot + "one") + "\n" +
         line(kTwoLines, "work", kRoot + "two*") + line(kEverything, "put,work,admin,metrics", "*");
}

class Access : public test::EachServer<test::ServiceSuite> {
 protected:
  void SetUp() override {
    test::EachServer<test::ServiceSuite>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (tokens_ == nullptr) {
      const std::string path = ::testing::TempDir() + "leaseq-tokens-" + test::RandomToken(8);
      std::ofstream(path) << TokenFile();
      std::unique_ptr<auth::Tokens> loaded;
      const Status read = auth::Tokens::Load(path, &loaded);
      tokens_ = loaded.release();
      std::remove(path.c_str());
      ASSERT_NE(tokens_, nullptr) << read.ToString();
    }
    service_->tokens = tokens_;
  }
  void TearDown() override {
    if (service_ != nullptr) service_->tokens = nullptr;
    test::EachServer<test::ServiceSuite>::TearDown();
  }

  // `token` null: no Authorization; else "Bearer <token>" unless it holds a space already.
  rawhttp::Response Call(std::string_view path, const char* token, std::optional<std::string> queue,
                         std::string_view body = "") {
    rawhttp::Headers headers;
    if (queue) headers.emplace_back("queue", *queue);
    if (token != nullptr) {
      const std::string t = token;
      headers.emplace_back("Authorization", t.find(' ') == std::string::npos ? "Bearer " + t : t);
    }
    rawhttp::Client c;
    EXPECT_TRUE(c.Connect("127.0.0.1", server_->Port(), 120));
    EXPECT_TRUE(c.Send(rawhttp::Request("POST", path, headers, body, rawhttp::Length::kAlways)));
    std::optional<rawhttp::Response> resp = c.ReadResponse();
    EXPECT_TRUE(resp.has_value()) << path;
    return resp.value_or(rawhttp::Response{});
  }

  struct Lease {
    std::string id;
    int64_t attempt = -1;
  };
  Lease PutAndTake(const std::string& queue, const std::string& put = "{}") {
    EXPECT_EQ(Call("/api/v1/put", kEverything, queue, put).status, 202);
    rawhttp::Response r = Call("/api/v1/take", kEverything, queue);
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.at("task").is_object()) {
      ADD_FAILURE() << r.status << " " << r.body;
      return {};
    }
    return {std::string(v.at("task").at("id").as_string()), v.at("task").at("attempt").as_int64()};
  }
  std::vector<std::string> Docs(const char* collection, const std::string& queue) {
    std::string error;
    std::vector<std::string> out;
    for (const BsonPtr& d :
         client_->FindIn(collection, *test::Bson(R"({"queue": ")" + queue + R"("})"), &error)) {
      out.push_back(test::CanonicalJson(*d));
    }
    EXPECT_EQ(error, "");
    return out;
  }

  static inline auth::Tokens* tokens_ = nullptr;
};
INSTANTIATE_TEST_SUITE_P(CurrentServer, Access, ::testing::Values(test::Server::kCurrent),
                         test::ServerName);
INSTANTIATE_TEST_SUITE_P(OlderServer, Access, ::testing::Values(test::Server::kOlder),
                         test::ServerName);

constexpr int kAllowed = 0;  // the endpoint's own answer: neither 401 nor 403, and a success
constexpr int kServed = -1;  // the endpoint's own answer: neither 401 nor 403

TEST_P(Access, RouteRightAndQueueDecideTheAnswer) {
  const std::string mail = kRoot + "mail", jobs = kRoot + "jobs-";
  const std::string fresh = R"({"id":"0123456789abcdef01234567"})";
  const std::string fresh_lease = R"({"id":"0123456789abcdef01234567","attempt":0})";
  const std::string producer_hash = Sha256Hex(kProducer);
  // A task that the refused takes below would claim, had their handler run.
  ASSERT_EQ(Call("/api/v1/put", kEverything, kRoot + "jobs", "{}").status, 202);
  const std::vector<std::string> untaken = Docs("tasks", kRoot + "jobs");
  struct Case {
    const char* path;
    const char* token;
    std::optional<std::string> queue;
    std::string body;
    int status;  // kAllowed: neither 401 nor 403
  } cases[] = {
      // Who the caller is.
      {"/api/v1/put", nullptr, mail, "{}", 401},
      {"/api/v1/put", "tok-unknown", mail, "{}", 401},
      {"/api/v1/put", "Basic dG9rLXByb2R1Y2Vy", mail, "{}", 401},
      {"/api/v1/put", "Bearer  tok-producer x", mail, "{}", 401},
      {"/api/v1/put", producer_hash.c_str(), mail, "{}", 401},  // the hash is no token
      {"/api/v1/put", "bearer tok-producer", mail, "{}", kAllowed},
      {"/api/v1/take", nullptr, mail, "", 401},
      {"/api/v1/finish", nullptr, std::nullopt, fresh, 401},
      {"/api/v1/stats", nullptr, mail, "", 401},
      {"/metrics", nullptr, std::nullopt, "", 401},
      // Open, with or without a token; and no route at all.
      {"/healthz", nullptr, std::nullopt, "", 200},
      {"/readyz", nullptr, std::nullopt, "", 200},
      {"/healthz", "tok-unknown", std::nullopt, "", 200},
      {"/no/such/path", nullptr, std::nullopt, "", 404},
      // put: an exact name.
      {"/api/v1/put", kProducer, mail, "{}", kAllowed},
      {"/api/v1/put", kProducer, mail + "2", "{}", 403},
      {"/api/v1/put", kProducer, kRoot + "mai", "{}", 403},
      {"/api/v1/put", kProducer, "", "{}", 403},
      {"/api/v1/put", kProducer, std::nullopt, "{}", 403},
      {"/api/v1/batch/put", kProducer, mail, R"({"tasks":[{}]})", kAllowed},
      {"/api/v1/batch/put", kProducer, jobs, R"({"tasks":[{}]})", 403},
      {"/api/v1/take", kProducer, mail, "", 403},
      {"/api/v1/finish", kProducer, std::nullopt, fresh, 403},
      {"/api/v1/stats", kProducer, mail, "", 403},
      {"/metrics", kProducer, std::nullopt, "", 403},
      // work: an exact name and a prefix.
      {"/api/v1/take", kWorker, mail, "", kAllowed},
      {"/api/v1/take", kWorker, jobs, "", kAllowed},
      {"/api/v1/take", kWorker, jobs + "1", "", kAllowed},
      {"/api/v1/take", kWorker, kRoot + "jobs", "", 403},
      {"/api/v1/batch/take", kWorker, kRoot + "jobs", R"({"max":2})", 403},
      {"/api/v1/take", nullptr, kRoot + "jobs", "", 401},
      {"/api/v1/take", kWorker, "", "", 403},
      {"/api/v1/batch/take", kWorker, jobs + "x", R"({"max":2})", kAllowed},
      {"/api/v1/batch/take", kWorker, kRoot + "other", R"({"max":2})", 403},
      {"/api/v1/finish", kWorker, std::nullopt, fresh, 202},
      {"/api/v1/finish", kWorker, std::nullopt, fresh_lease, 202},
      {"/api/v1/extend", kWorker, std::nullopt,
       R"({"id":"0123456789abcdef01234567","attempt":0,"seconds":5})", 409},
      {"/api/v1/release", kWorker, std::nullopt, fresh_lease, 409},
      {"/api/v1/fail", kWorker, std::nullopt, fresh_lease, 409},
      {"/api/v1/batch/finish", kWorker, std::nullopt, R"({"leases":[)" + fresh + "]}", 200},
      {"/api/v1/batch/extend", kWorker, std::nullopt, R"({"leases":[]})", 200},
      {"/api/v1/batch/release", kWorker, std::nullopt, R"({"leases":[]})", 200},
      {"/api/v1/put", kWorker, mail, "{}", 403},
      {"/api/v1/dead", kWorker, mail, "", 403},
      // admin: `*`, the empty name included.
      {"/api/v1/stats", kAdmin, mail, "", 200},
      {"/api/v1/stats", kAdmin, "", "", 200},
      {"/api/v1/dead", kAdmin, kRoot + "anything", "", 200},
      {"/api/v1/redrive", kAdmin, mail, R"({"all":true})", 200},
      {"/api/v1/put", kAdmin, mail, "{}", 403},
      {"/api/v1/take", kAdmin, mail, "", 403},
      {"/api/v1/finish", kAdmin, std::nullopt, fresh, 403},
      {"/api/v1/fail", kAdmin, std::nullopt, fresh_lease, 403},
      {"/api/v1/fail", kProducer, std::nullopt, fresh_lease, 403},
      {"/api/v1/batch/release", kAdmin, std::nullopt, R"({"leases":[]})", 403},
      {"/metrics", kAdmin, std::nullopt, "", 403},
      // The administration of one queue, and the list, of the queues the token may administer.
      {"/api/v1/queues", kAdmin, std::nullopt, "", 200},
      {"/api/v1/queues", kMailAdmin, std::nullopt, "", 200},
      {"/api/v1/queues", kWorker, std::nullopt, "", 403},
      {"/api/v1/queues", kScraper, std::nullopt, "", 403},
      {"/api/v1/queues", nullptr, std::nullopt, "", 401},
      {"/api/v1/stats", kMailAdmin, mail, "", 200},
      {"/api/v1/stats", kMailAdmin, jobs, "", 403},
      {"/api/v1/peek", kMailAdmin, mail, "", kServed},
      {"/api/v1/peek", kWorker, mail, "", 403},
      {"/api/v1/task", kMailAdmin, mail, fresh, kServed},
      {"/api/v1/task", kMailAdmin, jobs, fresh, 403},
      {"/api/v1/pause", kMailAdmin, kRoot + "paused", "", 403},
      {"/api/v1/pause", kWorker, mail, "", 403},
      {"/api/v1/resume", kMailAdmin, mail, "", kServed},
      {"/api/v1/purge", kMailAdmin, jobs, "", 403},
      {"/api/v1/purge", kWorker, mail, "", 403},
      {"/api/v1/purge", nullptr, mail, "", 401},
      // metrics.
      {"/metrics", kScraper, std::nullopt, "", 200},
      {"/api/v1/stats", kScraper, mail, "", 403},
      // The empty name alone.
      {"/api/v1/put", kEmpty, "", "{}", kAllowed},
      {"/api/v1/put", kEmpty, std::nullopt, "{}", kAllowed},
      {"/api/v1/take", kEmpty, "", "", kAllowed},
      {"/api/v1/put", kEmpty, mail, "{}", 403},
      {"/api/v1/take", kEmpty, "\"\"", "", 403},
      // A token on two lines has the rights of both, each on its own queues.
      {"/api/v1/put", kTwoLines, kRoot + "one", "{}", kAllowed},
      {"/api/v1/take", kTwoLines, kRoot + "one", "", 403},
      {"/api/v1/take", kTwoLines, kRoot + "two", "", kAllowed},
      {"/api/v1/take", kTwoLines, kRoot + "twofold", "", kAllowed},
      {"/api/v1/put", kTwoLines, kRoot + "two", "{}", 403},
      // A name no endpoint takes: 400 for whoever may act on some queue, after the token.
      {"/api/v1/put", nullptr, std::string(901, 'q'), "{}", 401},
      {"/api/v1/put", kEverything, std::string(901, 'q'), "{}", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " as " + (c.token ? c.token : "nobody") + " on " +
                 (c.queue ? "\"" + c.queue->substr(0, 40) + "\"" : "no header"));
    const rawhttp::Response r = Call(c.path, c.token, c.queue, c.body);
    if (c.status == kAllowed || c.status == kServed) {
      EXPECT_NE(r.status, 401);
      EXPECT_NE(r.status, 403);
      if (c.status == kAllowed) {
        EXPECT_LT(r.status, 300);
      }
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(r.body, "");
    } else if (c.status == 403) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.Header("WWW-Authenticate"));
    }
  }
  // What was refused stored nothing and claimed nothing.
  EXPECT_TRUE(Docs("tasks", kRoot + "mail2").empty());
  EXPECT_EQ(Docs("tasks", kRoot + "jobs"), untaken);
}

// The list of queues shows a token only the queues it may administer, page by page, from
// any name on.
TEST_P(Access, QueuesListOnlyWhatTheTokenAdministers) {
  const std::string& q = kList;
  for (const std::string& name :
       {q + "a", q + "mai", q + "mail", q + "mail/1", q + "mailbox", q + "maim", q + "mb", q + "z",
        q + "\xc3\xa9", q + "\xc3\xa9t\xc3\xa9", q + "\xc3\xaa", std::string()}) {
    ASSERT_EQ(Call("/api/v1/put", kEverything, name, "{}").status, 202) << name;
  }
  std::string error;
  ASSERT_TRUE(client_->InsertIn(
      "dead_tasks", *test::Bson(R"({"queue": ")" + q + R"(mail/2", "payload": {}, "attempts": 1,
                     "died_at": {"$date": 0}, "reason": "max_attempts"})"),
      &error))
      << error;
  ASSERT_EQ(Call("/api/v1/pause", kEverything, q + "mail/3").status, 200);

  // Every page of `limit` from `after` on, as `token` sees them; the number of pages in `pages`.
  auto list_all = [&](const char* token, const std::optional<std::string>& after, int limit,
                      size_t* pages) {
    std::vector<std::string> names;
    std::optional<std::string> at = after;
    for (*pages = 1; *pages < 100; ++*pages) {
      boost::json::object body{{"limit", limit}};
      if (at) body["after"] = *at;
      const rawhttp::Response r =
          Call("/api/v1/queues", token, std::nullopt, boost::json::serialize(body));
      EXPECT_EQ(r.status, 200) << r.body;
      boost::json::error_code ec;
      const boost::json::value v = boost::json::parse(r.body, ec);
      if (ec) break;
      for (const boost::json::value& e : v.at("queues").as_array()) {
        names.emplace_back(e.at("queue").as_string());
      }
      if (v.at("next").is_null()) break;
      at = std::string(v.at("next").as_string());
    }
    return names;
  };
  for (const ListCase& c : ListCases()) {
    SCOPED_TRACE(c.token);
    for (int limit : {1, 2, 3, 1000}) {
      SCOPED_TRACE(limit);
      size_t pages = 0;
      EXPECT_EQ(list_all(c.token, std::nullopt, limit, &pages), c.listed);
      // `next` is null exactly when no name follows.
      EXPECT_EQ(pages, std::max<size_t>(1, (c.listed.size() + limit - 1) / limit));
    }
    // After each name listed, and after a name just past it that no queue has.
    for (size_t i = 0; i < c.listed.size(); ++i) {
      SCOPED_TRACE("after " + c.listed[i]);
      const std::vector<std::string> rest(c.listed.begin() + i + 1, c.listed.end());
      size_t pages = 0;
      EXPECT_EQ(list_all(c.token, c.listed[i], 2, &pages), rest);
      EXPECT_EQ(list_all(c.token, c.listed[i] + "!", 2, &pages), rest);
    }
  }
  // Every queue: the suite's among the rest, in the same order.
  size_t pages = 0;
  std::vector<std::string> all = list_all(kAdmin, std::nullopt, 3, &pages);
  std::erase_if(all, [&](const std::string& n) { return !n.empty() && !n.starts_with(q); });
  EXPECT_EQ(
      all, (std::vector<std::string>{"", q + "a", q + "mai", q + "mail", q + "mail/1", q + "mail/2",
                                     q + "mail/3", q + "mailbox", q + "maim", q + "mb", q + "z",
                                     q + "\xc3\xa9", q + "\xc3\xa9t\xc3\xa9", q + "\xc3\xaa"}));
}

// A task of a queue the token may not work on: every write by id answers as for a task
// that does not exist, and the task stays exactly as it was, in "tasks" and in
// "dead_tasks" alike. The same token acts on a task of its own queues.
TEST_P(Access, WritesByIdLeaveTasksOfOtherQueuesAlone) {
  const std::string other = kRoot + "other-" + test::RandomToken(6);
  const std::string own = kRoot + "jobs-" + test::RandomToken(6);
  const Lease foreign = PutAndTake(other, R"({"payload":{"x":1},"seconds_to_execute":3600})");
  // A dead task of the other queue, as one that was handed out its one time.
  const Lease dying = PutAndTake(other, R"({"payload":{"d":1},"max_attempts":1})");
  ASSERT_EQ(Call("/api/v1/release", kEverything, std::nullopt,
                 R"({"id":")" + dying.id + R"(","attempt":0})")
                .status,
            202);
  rawhttp::Response none = Call("/api/v1/take", kEverything, other);
  ASSERT_EQ(none.body, R"({"task":null})");
  ASSERT_EQ(Docs("dead_tasks", other).size(), 1u);
  const std::vector<std::string> tasks_before = Docs("tasks", other);
  const std::vector<std::string> dead_before = Docs("dead_tasks", other);
  ASSERT_EQ(tasks_before.size(), 1u);

  auto lease = [](const Lease& l, const std::string& extra = "") {
    return R"({"id":")" + l.id + R"(","attempt":)" + std::to_string(l.attempt) + extra + "}";
  };
  const Lease absent{"0123456789abcdef01234567", 0};
  struct Case {
    const char* path;
    std::function<std::string(const Lease&)> body;
  } cases[] = {
      {"/api/v1/finish", [](const Lease& l) { return R"({"id":")" + l.id + R"("})"; }},
      {"/api/v1/finish", [&](const Lease& l) { return lease(l); }},
      {"/api/v1/extend", [&](const Lease& l) { return lease(l, R"(,"seconds":0)"); }},
      {"/api/v1/release", [&](const Lease& l) { return lease(l); }},
      {"/api/v1/fail", [&](const Lease& l) { return lease(l, R"(,"error":"x")"); }},
      {"/api/v1/batch/finish",
       [&](const Lease& l) { return R"({"leases":[{"id":")" + l.id + R"("},)" + lease(l) + "]}"; }},
      {"/api/v1/batch/extend",
       [&](const Lease& l) { return R"({"leases":[)" + lease(l, R"(,"seconds":0)") + "]}"; }},
      {"/api/v1/batch/release", [&](const Lease& l) { return R"({"leases":[)" + lease(l) + "]}"; }},
  };
  for (const Case& c : cases) {
    for (const Lease* target : {&foreign, &dying}) {
      SCOPED_TRACE(std::string(c.path) + (target == &dying ? " on the dead task" : ""));
      const rawhttp::Response as_none = Call(c.path, kWorker, std::nullopt, c.body(absent));
      const rawhttp::Response got = Call(c.path, kWorker, std::nullopt, c.body(*target));
      EXPECT_EQ(got.status, as_none.status);
      EXPECT_EQ(got.body, as_none.body);
      EXPECT_EQ(Docs("tasks", other), tasks_before);
      EXPECT_EQ(Docs("dead_tasks", other), dead_before);
    }
  }
  // Seen by a token that may work on the queue, the dead task is there: 409.
  EXPECT_EQ(Call("/api/v1/finish", kEverything, std::nullopt, lease(dying)).status, 409);

  // Within its scope the same token acts: through the prefix, by one id and in a batch.
  const Lease mine = PutAndTake(own, R"({"seconds_to_execute":3600})");
  EXPECT_EQ(Call("/api/v1/extend", kWorker, std::nullopt, lease(mine, R"(,"seconds":60)")).status,
            202);
  EXPECT_EQ(Call("/api/v1/batch/finish", kWorker, std::nullopt,
                 R"({"leases":[)" + lease(mine) + "," + lease(foreign) + "]}")
                .body,
            R"({"results":[{"status":202},{"status":202}]})");
  EXPECT_TRUE(Docs("tasks", own).empty());
  EXPECT_EQ(Docs("tasks", other), tasks_before);
}

// Finishes that overlap are deleted together only when their scopes are the same: a
// worker's finish riding along another token's batch must not reach past its own queues.
TEST_P(Access, OverlappingFinishesKeepTheirOwnScopes) {
  const std::string other = kRoot + "other-" + test::RandomToken(6);
  std::vector<std::string> ids;
  test::QuietStderr quiet;  // a claim line each
  for (int i = 0; i < 40; ++i) ids.push_back(PutAndTake(other).id);
  const std::vector<std::string> before = Docs("tasks", other);
  // More finishes at once than the store sends at once, so that they queue up and batch.
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 5; ++round) {
        // Beside finishes of absent ids by a token that may finish anything.
        Call("/api/v1/finish", kEverything, std::nullopt,
             R"({"id":"0123456789abcdef0123456)" + std::to_string(t % 8) + R"("})");
        const std::string& id = ids[(t * 5 + round) % ids.size()];
        EXPECT_EQ(Call("/api/v1/finish", kWorker, std::nullopt, R"({"id":")" + id + R"("})").status,
                  202);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Docs("tasks", other), before);
}

}  // namespace
}  // namespace leaseq
