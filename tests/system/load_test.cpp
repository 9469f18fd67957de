// Producers and workers on keep-alive connections against leaseq and memdb for a bounded
// run, then a drain. Every put answered 202 carries a unique marker; at the end each marker
// must have been taken and finished, no task handed out twice within a lease (nor to a
// second holder while the first still held it), no request failed, and the attempt counts
// must match the leases that ran out. The slow run has 64 workers on one queue, short
// leases, and memdb stopped twice for longer than a lease.
//   LEASEQ_LOAD_SECONDS    length of the put phase (default 20)
//   LEASEQ_LOAD_MAX_TASKS  cap on acknowledged puts (default 200000)
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/mongo.h"
#include "system/service.h"

namespace leaseq::systest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProducers = 8;

// The shape of a run.
struct Plan {
  int workers = 8;
  int long_lease = 60;  // seconds; never runs out during a plain run
  int short_lease = 1;  // workers let the first lease of these run out on purpose
  int short_every = 20;
  // memdb is stopped `stall` long at each of these offsets into the put phase.
  std::vector<std::chrono::seconds> stalls_at;
  std::chrono::seconds stall{0};
};
// Producers wait while this many acknowledged tasks are unfinished, so that a fast
// producer side cannot pile up an unbounded queue.
constexpr long kMaxBacklog = 1000;

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  long n = std::strtol(v, nullptr, 10);
  return n > 0 ? n : fallback;
}

struct TakeRecord {
  std::string marker;
  std::string id;
  int64_t attempt = 0;
  int lease = 0;
  Clock::time_point sent, received;
  bool abandoned = false;
  bool finished = false;
  Clock::time_point finish_received;
};

struct Shared {
  Plan plan;
  std::string queue;
  std::atomic<long> acked{0};
  std::atomic<long> finished_tasks{0};  // distinct markers finished
  std::atomic<bool> producers_done{false};
  std::atomic<long> errors{0};
  std::mutex mu;
  std::vector<std::string> error_samples;
  std::set<std::string> finished_markers;

  void Error(std::string what) {
    errors++;
    std::lock_guard<std::mutex> lock(mu);
    if (error_samples.size() < 10) error_samples.push_back(std::move(what));
  }
};

std::string Describe(const std::optional<rawhttp::Response>& r) {
  if (!r) return "no response";
  return std::to_string(r->status) + " " + r->body.substr(0, 200);
}

void Produce(Shared& s, int index, Clock::time_point deadline, long max_tasks,
             std::vector<std::string>* acked) {
  auto c = Connect();
  for (long n = 0; Clock::now() < deadline && s.acked.load() < max_tasks; ++n) {
    while (s.acked.load() - s.finished_tasks.load() > kMaxBacklog && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!c) c = Connect();
    std::string marker = "p" + std::to_string(index) + "-" + std::to_string(n);
    bool short_lease = n % s.plan.short_every == s.plan.short_every - 1;
    std::string body = R"({"payload":{"m":")" + marker + R"(","short":)" +
                       (short_lease ? "true" : "false") + R"(},"seconds_to_execute":)" +
                       std::to_string(short_lease ? s.plan.short_lease : s.plan.long_lease) + "}";
    auto r = c ? Call(*c, "/api/v1/put", s.queue, body) : std::nullopt;
    if (r && r->status == 202) {
      acked->push_back(marker);
      s.acked++;
    } else {
      s.Error("put: " + Describe(r));
      c.reset();
    }
  }
}

void Work(Shared& s, int index, Clock::time_point guard, std::vector<TakeRecord>* takes) {
  std::mt19937 rng(static_cast<unsigned>(index) * 7919u + 1);
  auto c = Connect();
  while (Clock::now() < guard) {
    if (s.producers_done.load() && s.finished_tasks.load() >= s.acked.load()) return;
    if (!c) c = Connect();
    TakeRecord t;
    t.sent = Clock::now();
    auto r = c ? Call(*c, "/api/v1/take", s.queue, "") : std::nullopt;
    t.received = Clock::now();
    if (!r || r->status != 200) {
      s.Error("take: " + Describe(r));
      c.reset();
      continue;
    }
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(r->body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("task")) {
      s.Error("take body: " + r->body.substr(0, 200));
      continue;
    }
    const boost::json::value& task = v.as_object().at("task");
    if (task.is_null()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const boost::json::object& o = task.as_object();
    const boost::json::object& payload = o.at("payload").as_object();
    t.id = std::string(o.at("id").as_string());
    t.attempt = o.at("attempt").as_int64();
    t.marker = std::string(payload.at("m").as_string());
    bool short_lease = payload.at("short").as_bool();
    t.lease = short_lease ? s.plan.short_lease : s.plan.long_lease;

    if (short_lease && t.attempt == 0) {
      // Never finished: once the lease has run out a later take must hand it out again.
      // The worker goes on at once rather than sleeping the lease away, so that the
      // expirations do not throttle the run.
      t.abandoned = true;
      takes->push_back(std::move(t));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));  // the "work"
    auto f = Call(*c, "/api/v1/finish", std::nullopt, R"({"id":")" + t.id + R"("})");
    t.finish_received = Clock::now();
    if (!f || f->status != 202) {
      s.Error("finish: " + Describe(f));
      c.reset();
    } else {
      t.finished = true;
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.finished_markers.insert(t.marker).second) s.finished_tasks++;
    }
    takes->push_back(std::move(t));
  }
}

// Stops memdb at each of the plan's offsets from `start`, for the plan's stall each time.
void Stall(test::Child& memdb, const Plan& plan, Clock::time_point start, long* stalls) {
  for (auto at : plan.stalls_at) {
    std::this_thread::sleep_until(start + at);
    memdb.Signal(SIGSTOP);
    std::this_thread::sleep_for(plan.stall);
    memdb.Signal(SIGCONT);
    ++*stalls;
  }
}

void RunLoad(const Plan& plan) {
  std::string error;
  auto service = Service::Start(&error);
  ASSERT_TRUE(service) << error;
  if (!plan.stalls_at.empty() && service->db().external()) {
    GTEST_SKIP() << "needs control of the database process";
  }

  const long seconds = EnvLong("LEASEQ_LOAD_SECONDS", 20);
  const long max_tasks = EnvLong("LEASEQ_LOAD_MAX_TASKS", 200000);
  Shared s;
  s.plan = plan;
  s.queue = "load-" + test::RandomToken(8);
  const int kWorkers = plan.workers;

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  // Hang guard for the drain: generous, the check below fails if it is reached.
  const auto guard = deadline + std::chrono::seconds(120 + seconds);

  std::vector<std::vector<std::string>> acked(kProducers);
  std::vector<std::vector<TakeRecord>> takes(kWorkers);
  std::vector<std::thread> producers, workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back(Work, std::ref(s), i, guard, &takes[i]);
  }
  for (int i = 0; i < kProducers; ++i) {
    producers.emplace_back(Produce, std::ref(s), i, deadline, max_tasks, &acked[i]);
  }
  long stalls = 0;
  std::thread staller;
  if (!plan.stalls_at.empty()) {
    staller =
        std::thread(Stall, std::ref(*service->db().process()), std::cref(plan), start, &stalls);
  }
  for (auto& t : producers) t.join();
  if (staller.joinable()) staller.join();
  const auto put_end = Clock::now();
  s.producers_done = true;
  for (auto& t : workers) t.join();
  const auto drain_end = Clock::now();

  // Group every take by its marker.
  std::set<std::string> acked_set;
  for (auto& v : acked) acked_set.insert(v.begin(), v.end());
  std::map<std::string, std::vector<const TakeRecord*>> by_marker;
  long n_takes = 0, planned = 0;
  for (auto& v : takes) {
    for (auto& t : v) {
      by_marker[t.marker].push_back(&t);
      n_takes++;
      if (t.abandoned) planned++;
    }
  }

  long lost = 0, unknown = 0, duplicates = 0, unfinished = 0, mismatched = 0;
  long expirations = 0;
  std::vector<std::string> samples;
  auto note = [&samples](std::string what) {
    if (samples.size() < 10) samples.push_back(std::move(what));
  };
  for (const std::string& m : acked_set) {
    if (!by_marker.count(m)) {
      lost++;
      note("never taken: " + m);
    }
  }
  for (auto& [marker, list] : by_marker) {
    if (!acked_set.count(marker)) {
      unknown++;
      note("taken but never acknowledged: " + marker);
      continue;
    }
    std::sort(list.begin(), list.end(),
              [](const TakeRecord* a, const TakeRecord* b) { return a->attempt < b->attempt; });
    expirations += static_cast<long>(list.size()) - 1;
    bool finished = false;
    long abandoned = 0, late = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      const TakeRecord& t = *list[i];
      finished = finished || t.finished;
      if (t.id != list[0]->id) note("one marker, two ids: " + marker);
      if (t.abandoned) abandoned++;
      if (t.finished && t.finish_received - t.sent >
                            std::chrono::seconds(t.lease) - std::chrono::milliseconds(1)) {
        late++;
      }
      if (t.attempt != static_cast<int64_t>(i)) {
        duplicates++;  // an attempt seen twice (or skipped)
        note(marker + ": attempts out of sequence at " + std::to_string(t.attempt));
        continue;
      }
      if (i == 0) continue;
      // Both claims happened inside their requests, and the second at least one lease
      // (less the millisecond the stored instant drops) after the first.
      const TakeRecord& prev = *list[i - 1];
      if (t.received - prev.sent <
          std::chrono::seconds(prev.lease) - std::chrono::milliseconds(1)) {
        duplicates++;
        note(marker + ": attempt " + std::to_string(t.attempt) + " within the previous lease");
      }
      // Nor may it reach a second holder while the first has just received it: a lease
      // that ended before its answer reached the first (a slow claim) would be handed out
      // again at once. A tenth of a lease leaves room for a slow answer.
      if (t.received - prev.received < std::chrono::milliseconds(prev.lease * 1000 / 10)) {
        duplicates++;
        note(marker + ": attempt " + std::to_string(t.attempt) +
             " handed out while the previous holder had just received it");
      }
    }
    if (!finished) {
      unfinished++;
      note("never finished: " + marker);
    }
    // A task is handed out again only after its lease ran out: the taker let it go on
    // purpose, or finished it after the lease (a slow run). Each abandoned lease must have
    // led to a new attempt.
    const long again = static_cast<long>(list.size()) - 1;
    if (again < abandoned || again > abandoned + late) {
      mismatched++;
      note(marker + ": " + std::to_string(again) + " new attempts, " + std::to_string(abandoned) +
           " abandoned, " + std::to_string(late) + " late");
    }
  }

  test::TestClient client(service->db());
  std::string find_error;
  auto left = client.Find(*test::Bson(R"({"queue": ")" + s.queue + R"("})"), &find_error);

  const double put_secs = std::chrono::duration<double>(put_end - start).count();
  const double total_secs = std::chrono::duration<double>(drain_end - start).count();
  char line[512];
  std::snprintf(line, sizeof line,
                "load: %ld s put phase (%.1f s with drain), %d producers, %d workers, "
                "%ld database stalls of %lld s, leaseq peak memory %ld kB",
                seconds, total_secs, kProducers, kWorkers, stalls,
                static_cast<long long>(plan.stall.count()), ProcStatus(service->pid(), "VmHWM"));
  Figure(line);
  std::snprintf(line, sizeof line, "load: tasks %zu (%.0f puts/s), takes %ld (%.0f takes/s)",
                acked_set.size(), acked_set.size() / put_secs, n_takes, n_takes / total_secs);
  Figure(line);
  std::snprintf(line, sizeof line,
                "load: expirations %ld (planned %ld), duplicates %ld, errors %ld, lost %ld, "
                "unfinished %ld, left in the queue %zu",
                expirations, planned, duplicates, s.errors.load(), lost, unfinished, left.size());
  Figure(line);

  for (auto& e : s.error_samples) ADD_FAILURE() << e;
  for (auto& e : samples) ADD_FAILURE() << e;
  EXPECT_GT(acked_set.size(), 0u);
  EXPECT_EQ(s.errors.load(), 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(unfinished, 0);
  EXPECT_EQ(mismatched, 0);
  EXPECT_GE(expirations, planned);
  EXPECT_TRUE(find_error.empty()) << find_error;
  EXPECT_EQ(left.size(), 0u);
  EXPECT_LT(Clock::now(), guard) << "the drain did not end within its guard";
  EXPECT_EQ(stalls, static_cast<long>(plan.stalls_at.size()));
}

TEST(Load, ProducersAndWorkersLoseNothingAndNeverShareALease) { RunLoad(Plan{}); }

// Every lease is short and memdb stops twice for longer than one: claims answered after a
// stall must not hand out leases that ended meanwhile.
TEST(LoadSlow, SixtyFourWorkersOnOneQueueThroughDatabaseStalls) {
  using std::chrono::seconds;
  Plan plan;
  plan.workers = 64;
  plan.long_lease = 2;
  plan.short_lease = 1;
  plan.short_every = 4;
  plan.stalls_at = {seconds(6), seconds(13)};
  plan.stall = seconds(3);
  RunLoad(plan);
}

}  // namespace
}  // namespace leaseq::systest
