// leaseq on a memdb that keeps its data in a directory (and compacts it all the time),
// killed (SIGKILL) and restarted twice while 8 producers and 64 workers cycle on one queue.
// Whatever was acknowledged must survive: every put answered 202 is handed out and finished in the
// end, no task comes back once its finish was answered 202, and no claim answered 200 is handed out
// again with the same attempt.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/temp_dir.h"
#include "system/service.h"

namespace leaseq::systest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kProducers = 8;
constexpr int kWorkers = 64;
constexpr int kLease = 3;  // a claim whose answer was lost in a kill frees its task soon
// memdb is killed once this many puts have been acknowledged, and again after as many more;
// the producers stop after a third such stretch. Counts, not times: slow machines too.
constexpr long kStretch = 150;

struct Take {
  std::string marker;
  int64_t attempt = 0;
  Clock::time_point sent;
};

struct Shared {
  std::string queue;
  std::atomic<bool> producing{true};
  std::atomic<bool> producers_done{false};  // every put has had its answer
  std::atomic<long> acked_count{0};
  std::mutex mu;
  std::set<std::string> acked, unanswered_puts;
  std::map<std::string, Clock::time_point> finished;  // marker: when its first 202 came
  std::set<std::string> unanswered_finishes;
  std::set<std::string> done;  // finished, or a finish went unanswered
  long outstanding = 0;        // acknowledged and not done
  std::vector<Take> takes;

  void Acked(const std::string& m) {
    if (acked.insert(m).second && !done.count(m)) ++outstanding;
    acked_count = static_cast<long>(acked.size());
  }
  void Done(const std::string& m) {
    if (done.insert(m).second && acked.count(m)) --outstanding;
  }
};

void Produce(Shared& s, int index) {
  std::unique_ptr<rawhttp::Client> c;
  for (long n = 0; s.producing.load(); ++n) {
    if (!c) c = Connect();
    const std::string marker = "p" + std::to_string(index) + "-" + std::to_string(n);
    const std::string body = R"({"payload":{"m":")" + marker + R"("},"seconds_to_execute":)" +
                             std::to_string(kLease) + "}";
    auto r = c ? Call(*c, "/api/v1/put", s.queue, body) : std::nullopt;
    std::lock_guard lock(s.mu);
    if (r && r->status == 202) {
      s.Acked(marker);
    } else {
      s.unanswered_puts.insert(marker);
      c.reset();
    }
  }
}

// Takes and finishes until the producers are done and every acknowledged task is finished
// (or had a finish whose answer was lost in a kill), or `guard` passes.
void Work(Shared& s, Clock::time_point guard) {
  std::unique_ptr<rawhttp::Client> c;
  while (Clock::now() < guard) {
    if (s.producers_done.load()) {
      std::lock_guard lock(s.mu);
      if (s.outstanding == 0) return;
    }
    if (!c) c = Connect();
    Take t;
    t.sent = Clock::now();
    auto r = c ? Call(*c, "/api/v1/take", s.queue, "") : std::nullopt;
    if (!r || r->status != 200) {
      c.reset();
      continue;
    }
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(r->body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("task") || v.at("task").is_null()) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    const boost::json::object& task = v.at("task").as_object();
    t.marker = std::string(task.at("payload").at("m").as_string());
    t.attempt = task.at("attempt").as_int64();
    const std::string id(task.at("id").as_string());
    {
      std::lock_guard lock(s.mu);
      s.takes.push_back(t);
    }
    auto f = Call(*c, "/api/v1/finish", std::nullopt, R"({"id":")" + id + R"("})");
    const auto answered = Clock::now();
    std::lock_guard lock(s.mu);
    if (f && f->status == 202) {
      s.finished.try_emplace(t.marker, answered);
    } else {
      s.unanswered_finishes.insert(t.marker);
      c.reset();
    }
    s.Done(t.marker);
  }
}

TEST(Durability, KillingMemdbUnderLoadLosesNoAcknowledgedPutAndBringsBackNoFinishedTask) {
  const test::TempDir temp("leaseq-durable-");
  const std::string& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  Service::Options options;
  // No floor for compaction: memdb compacts again and again, so the kills also land
  // during compactions and the switches of journals.
  options.memdb_args = {"--dbpath", dir, "--compact-mb", "0"};
  std::string error;
  auto service = Service::Start(options, &error);
  ASSERT_TRUE(service) << error;
  if (service->db().external()) GTEST_SKIP() << "needs control of the database process";

  Shared s;
  s.queue = "durable-" + test::RandomToken(8);
  const auto guard = Clock::now() + 300s;
  std::vector<std::thread> producers, workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(Work, std::ref(s), guard);
  for (int i = 0; i < kProducers; ++i) producers.emplace_back(Produce, std::ref(s), i);

  int restarted = 0;
  for (long stretch = 1; stretch <= 3 && Clock::now() < guard; ++stretch) {
    while (s.acked_count.load() < stretch * kStretch && Clock::now() < guard) {
      std::this_thread::sleep_for(10ms);
    }
    if (stretch == 3) break;
    if (service->db().Restart(SIGKILL, &error)) {
      ++restarted;
    } else {
      ADD_FAILURE() << "memdb did not come back: " << error;
    }
  }
  s.producing = false;
  for (auto& t : producers) t.join();
  s.producers_done = true;
  for (auto& t : workers) t.join();

  // Checked on what the database holds now, after the last restart.
  test::TestClient client(service->db());
  std::string find_error;
  auto left = client.Find(*test::Bson(R"({"queue": ")" + s.queue + R"("})"), &find_error);
  EXPECT_TRUE(find_error.empty()) << find_error;

  long compactions = 0;
  const std::string last_run = service->db().process()->Stderr();
  for (size_t at = last_run.find("compacted the journal"); at != std::string::npos;
       at = last_run.find("compacted the journal", at + 1)) {
    ++compactions;
  }

  std::lock_guard lock(s.mu);
  long lost = 0, resurrected = 0, claimed_twice = 0;
  std::vector<std::string> samples;
  auto note = [&](std::string what) {
    if (samples.size() < 10) samples.push_back(std::move(what));
  };
  for (const std::string& m : s.acked) {
    if (!s.finished.count(m) && !s.unanswered_finishes.count(m)) {
      ++lost;
      note("acknowledged, never finished: " + m);
    }
  }
  std::set<std::pair<std::string, int64_t>> claims;
  for (const Take& t : s.takes) {
    if (!claims.insert({t.marker, t.attempt}).second) {
      ++claimed_twice;
      note(t.marker + ": attempt " + std::to_string(t.attempt) + " handed out twice");
    }
    auto f = s.finished.find(t.marker);
    if (f != s.finished.end() && t.sent > f->second) {
      ++resurrected;
      note(t.marker + ": handed out after its finish was acknowledged");
    }
    if (!s.acked.count(t.marker) && !s.unanswered_puts.count(t.marker)) {
      note("handed out, never put: " + t.marker);
    }
  }
  // What is left: tasks whose put or finish went unanswered in a kill, never a finished one.
  for (const leaseq::BsonPtr& doc : left) {
    bson_iter_t it;
    bson_iter_t m_it;
    if (!bson_iter_init(&it, doc.get()) || !bson_iter_find_descendant(&it, "payload.m", &m_it) ||
        !BSON_ITER_HOLDS_UTF8(&m_it)) {
      continue;
    }
    const std::string m = bson_iter_utf8(&m_it, nullptr);
    if (s.finished.count(m)) {
      ++resurrected;
      note(m + ": back in the queue after its finish was acknowledged");
    }
  }

  Figure("durability: memdb killed " + std::to_string(restarted) + " times under " +
         std::to_string(kProducers) + " producers and " + std::to_string(kWorkers) +
         " workers on one queue: " + std::to_string(s.acked.size()) + " puts acknowledged, " +
         std::to_string(s.finished.size()) + " finished, " + std::to_string(s.takes.size()) +
         " takes; lost " + std::to_string(lost) + ", brought back " + std::to_string(resurrected) +
         ", claims handed out twice " + std::to_string(claimed_twice) + ", left in the queue " +
         std::to_string(left.size()) +
         "; unanswered at the kills: " + std::to_string(s.unanswered_puts.size()) + " puts, " +
         std::to_string(s.unanswered_finishes.size()) + " finishes; " +
         std::to_string(compactions) + " compactions after the last restart");
  for (const std::string& n : samples) ADD_FAILURE() << n;
  EXPECT_EQ(restarted, 2);
  EXPECT_GT(s.acked.size(), 0u);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(resurrected, 0);
  EXPECT_EQ(claimed_twice, 0);
  EXPECT_LT(Clock::now(), guard) << "the drain did not end within its guard";
}

}  // namespace
}  // namespace leaseq::systest
