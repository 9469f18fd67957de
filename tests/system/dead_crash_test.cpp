// leaseq killed (SIGKILL) in the middle of moving exhausted tasks to dead_tasks, once with
// the claims made and the inserts into dead_tasks held back by the database, once with the
// inserts made and the deletes from tasks held back. A restarted leaseq finishes every move:
// no task is lost, none is handed out again, none is dead twice.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/mongo.h"
#include "system/service.h"

namespace leaseq::systest {
namespace {

using namespace std::chrono_literals;

constexpr int kExhausted = 60;
constexpr int kOthers = 20;
constexpr int kTakers = 8;

struct Taken {
  std::string id;  // empty: none
  int status = 0;
};

Taken TakeOne(rawhttp::Client& c, const std::string& queue) {
  Taken t;
  auto r = Call(c, "/api/v1/take", queue, "");
  if (!r) return t;
  t.status = r->status;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(r->body, ec);
  if (r->status == 200 && !ec && v.is_object() && v.as_object().contains("task") &&
      !v.at("task").is_null()) {
    t.id = std::string(v.at("task").at("id").as_string());
  }
  return t;
}

size_t Count(test::TestClient& db, const char* collection, const std::string& filter) {
  std::string error;
  size_t n = db.FindIn(collection, *test::Bson(filter), &error).size();
  EXPECT_EQ(error, "");
  return n;
}

// Holds every `command` of leaseq for a while and then drops its connection unanswered.
bool HoldBack(test::TestClient& db, const char* command, std::string* error) {
  return db.AdminCommand(*test::Bson(std::string(R"({"configureFailPoint": "failCommand",
      "mode": "alwaysOn", "data": {"failCommands": [")") +
                                     command + R"("],
      "blockConnection": true, "blockTimeMS": 3000, "closeConnection": true}})"),
                         error);
}

TEST(DeadCrash, KillingLeaseqWhileItMovesTasksToDeadLosesNone) {
  std::string error;
  auto service = Service::Start(&error);
  ASSERT_TRUE(service) << error;
  test::TestClient db(service->db());
  const std::string queue = "dead-" + test::RandomToken(8);
  const std::string in_queue = R"({"queue": ")" + queue + R"("})";

  // Tasks that may be handed out once, each handed out once: the next claim finds each
  // exhausted. Then tasks without a limit, free later than all of those.
  std::set<std::string> exhausted;
  {
    auto c = Connect();
    ASSERT_TRUE(c);
    for (int i = 0; i < kExhausted; ++i) {
      auto r = Call(*c, "/api/v1/put", queue, R"({"max_attempts":1,"payload":{"i":1}})");
      ASSERT_TRUE(r && r->status == 202);
    }
    for (int i = 0; i < kExhausted; ++i) {
      Taken t = TakeOne(*c, queue);
      ASSERT_FALSE(t.id.empty());
      exhausted.insert(t.id);
    }
    ASSERT_EQ(exhausted.size(), static_cast<size_t>(kExhausted));
    for (int i = 0; i < kOthers; ++i) {
      auto r = Call(*c, "/api/v1/put", queue, R"({"seconds_to_execute":3600})");
      ASSERT_TRUE(r && r->status == 202);
    }
  }

  // Takes that hang in their moves until leaseq is killed under them.
  auto kill_during_moves = [&](const char* held, const std::string& until, size_t at_least) {
    std::string e;
    ASSERT_TRUE(HoldBack(db, held, &e)) << e;
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; ++i) {
      takers.emplace_back([&queue] {
        if (auto c = Connect()) TakeOne(*c, queue);
      });
    }
    const auto guard = std::chrono::steady_clock::now() + 120s;
    while (Count(db, until == "dead" ? "dead_tasks" : "tasks",
                 until == "dead" ? in_queue : R"({"queue": ")" + queue + R"(", "attempts": 2})") <
               at_least &&
           std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(service->RestartLeaseq(SIGKILL, &e)) << e;
    for (auto& t : takers) t.join();
    ASSERT_TRUE(db.FailPointOff(&e)) << e;
  };
  // Claimed, not yet in dead_tasks.
  kill_during_moves("insert", "claimed", kTakers / 2);
  const size_t claimed_at_kill =
      Count(db, "tasks", R"({"queue": ")" + queue + R"(", "attempts": 2})");
  const size_t dead_after_first = Count(db, "dead_tasks", in_queue);
  // In dead_tasks, not yet deleted from tasks.
  kill_during_moves("delete", "dead", dead_after_first + kTakers / 2);
  const size_t both_at_kill =
      Count(db, "dead_tasks", in_queue) + Count(db, "tasks", in_queue) - (kExhausted + kOthers);

  // Drain through the restarted leaseq.
  std::set<std::string> handed;
  long again = 0, errors = 0;
  {
    auto c = Connect();
    ASSERT_TRUE(c);
    const auto guard = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < guard) {
      Taken t = TakeOne(*c, queue);
      if (t.status != 200) {
        errors++;
        c = Connect();
        continue;
      }
      if (t.id.empty()) break;
      if (exhausted.count(t.id)) again++;
      handed.insert(t.id);
      auto f = Call(*c, "/api/v1/finish", std::nullopt, R"({"id":")" + t.id + R"("})");
      if (!f || f->status != 202) errors++;
    }
  }
  std::set<std::string> dead;
  for (const auto& d : db.FindIn("dead_tasks", *test::Bson(in_queue))) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "_id") && BSON_ITER_HOLDS_OID(&it));
    EXPECT_TRUE(dead.insert(HexId(*bson_iter_oid(&it))).second);
  }
  const size_t left = Count(db, "tasks", in_queue);

  char line[512];
  std::snprintf(line, sizeof line,
                "dead crash: %d exhausted tasks, leaseq killed with %zu claims before their "
                "insert and %zu tasks in both collections; after restart dead %zu, handed out "
                "again %ld, others handed out %zu of %d, left %zu",
                kExhausted, claimed_at_kill, both_at_kill, dead.size(), again, handed.size(),
                kOthers, left);
  Figure(line);
  EXPECT_GT(claimed_at_kill, 0u);
  EXPECT_GT(both_at_kill, 0u);
  EXPECT_EQ(dead, exhausted);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(handed.size(), static_cast<size_t>(kOthers));
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace leaseq::systest
