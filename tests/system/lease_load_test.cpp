// 64 workers on one queue with 1-second leases against leaseq and memdb: a quarter finish,
// a quarter extend first, a quarter release some of their tasks (some with a delay), a
// quarter let some leases run out (and try to extend or finish some of those afterwards);
// a third of the tasks may be handed out at most twice.
// At the end no task is lost, none was handed to two holders at once (every take came
// after the previous lease's end as its holder last set it, and no lease operation of an
// earlier holder succeeded after a later take, except a finish of a task that a later holder
// had finished already), and every task that was handed out as often as it may be is in
// dead_tasks exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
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

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 1200;
constexpr int kProducers = 4;
constexpr int kWorkers = 64;
constexpr int kLease = 1;         // seconds
constexpr int kExtendBy = 2;      // seconds
constexpr int kLimitedEvery = 3;  // every third task: max_attempts 2
constexpr int kMaxAttempts = 2;

enum class Role { kFinish, kExtend, kRelease, kAbandon };
enum class OpKind { kFinish, kExtend, kRelease };

struct Op {
  OpKind kind;
  int status = 0;
  int64_t seconds = 0;  // extended by, or the release's delay
  Clock::time_point sent, received;
};

struct Held {  // one take that handed out a task, and what its holder did with the lease
  std::string id, marker;
  int64_t attempt = 0;
  bool limited = false;
  Clock::time_point sent, received;
  std::vector<Op> ops;
};

struct Shared {
  std::string queue;
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  std::mutex mu;
  std::vector<std::string> error_samples;
  std::vector<Held> held;
  std::set<std::string> acked;

  void Error(std::string what) {
    errors++;
    std::lock_guard<std::mutex> lock(mu);
    if (error_samples.size() < 10) error_samples.push_back(std::move(what));
  }
};

void Produce(Shared& s, int index) {
  auto c = Connect();
  for (int n = index; n < kTasks; n += kProducers) {
    const std::string marker = "t" + std::to_string(n);
    std::string body =
        R"({"payload":{"m":")" + marker + R"("},"seconds_to_execute":)" + std::to_string(kLease);
    if (n % kLimitedEvery == 0) body += R"(,"max_attempts":)" + std::to_string(kMaxAttempts);
    body += "}";
    auto r = c ? Call(*c, "/api/v1/put", s.queue, body) : std::nullopt;
    if (!r || r->status != 202) {
      s.Error("put answered " + std::to_string(r ? r->status : 0));
      c = Connect();
      continue;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    s.acked.insert(marker);
  }
}

// One lease operation; 202 and 409 are the answers a holder may get.
bool Do(Shared& s, rawhttp::Client& c, Held& h, OpKind kind, int64_t seconds) {
  Op op{kind};
  op.seconds = seconds;
  const std::string token = R"({"id":")" + h.id + R"(","attempt":)" + std::to_string(h.attempt);
  std::string path, body;
  switch (kind) {
    case OpKind::kFinish:
      path = "/api/v1/finish", body = token + "}";
      break;
    case OpKind::kExtend:
      path = "/api/v1/extend", body = token + R"(,"seconds":)" + std::to_string(seconds) + "}";
      break;
    case OpKind::kRelease:
      path = "/api/v1/release",
      body = token + R"(,"delay_seconds":)" + std::to_string(seconds) + "}";
      break;
  }
  op.sent = Clock::now();
  auto r = Call(c, path, std::nullopt, body);
  op.received = Clock::now();
  op.status = r ? r->status : 0;
  h.ops.push_back(op);
  if (op.status != 202 && op.status != 409) {
    s.Error(path + " answered " + std::to_string(op.status));
    return false;
  }
  return true;
}

void Work(Shared& s, int index) {
  const Role role = static_cast<Role>(index % 4);
  std::mt19937 rng(static_cast<unsigned>(index) * 7919u + 1);
  auto c = Connect();
  while (!s.stop.load()) {
    if (!c) c = Connect();
    Held h;
    h.sent = Clock::now();
    auto r = c ? Call(*c, "/api/v1/take", s.queue, "") : std::nullopt;
    h.received = Clock::now();
    if (!r || r->status != 200) {
      s.Error("take answered " + std::to_string(r ? r->status : 0));
      c.reset();
      continue;
    }
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(r->body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("task")) {
      s.Error("take body " + r->body.substr(0, 200));
      continue;
    }
    if (v.at("task").is_null()) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    const boost::json::object& task = v.at("task").as_object();
    h.id = std::string(task.at("id").as_string());
    h.attempt = task.at("attempt").as_int64();
    h.marker = std::string(task.at("payload").at("m").as_string());
    h.limited = std::stoi(h.marker.substr(1)) % kLimitedEvery == 0;

    bool ok = true;
    switch (role) {
      case Role::kFinish:
        ok = Do(s, *c, h, OpKind::kFinish, 0);
        break;
      case Role::kExtend:
        // Long work, so that late operations of earlier holders meet leases that are held.
        ok = Do(s, *c, h, OpKind::kExtend, kExtendBy);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
        ok = ok && Do(s, *c, h, OpKind::kFinish, 0);
        break;
      case Role::kRelease:
        if (rng() % 2 == 0) {
          ok = Do(s, *c, h, OpKind::kRelease, rng() % 4 == 0 ? 1 : 0);
        } else {
          ok = Do(s, *c, h, OpKind::kFinish, 0);
        }
        break;
      case Role::kAbandon:
        switch (rng() % 6) {
          case 0:
            break;  // the lease runs out; the task comes back
          case 1:
            // Too late, unless no other take has claimed it since.
            std::this_thread::sleep_for(std::chrono::milliseconds(kLease * 1000 + 300));
            ok = Do(s, *c, h, rng() % 2 ? OpKind::kFinish : OpKind::kExtend, 1);
            if (ok && h.ops.back().kind == OpKind::kExtend && h.ops.back().status == 202) {
              ok = Do(s, *c, h, OpKind::kFinish, 0);
            }
            break;
          default:
            ok = Do(s, *c, h, OpKind::kFinish, 0);
        }
        break;
    }
    if (!ok) c.reset();
    std::lock_guard<std::mutex> lock(s.mu);
    s.held.push_back(std::move(h));
  }
}

// The earliest instant the task of `h` could be free again, as its holder left the lease:
// released (202) at once or after the delay, else the end of the lease or its last
// extension. The stored instants drop their sub-millisecond part, hence the slack.
Clock::time_point FreeNoEarlierThan(const Held& h) {
  Clock::time_point bound = h.sent + std::chrono::seconds(kLease);
  for (const Op& op : h.ops) {
    if (op.status != 202) continue;
    if (op.kind == OpKind::kExtend) {
      bound = std::max(bound, op.sent + std::chrono::seconds(op.seconds));
    } else if (op.kind == OpKind::kRelease) {
      bound = op.sent + std::chrono::seconds(op.seconds);
    }
  }
  return bound - 1ms;
}

TEST(LeaseLoad, SixtyFourWorkersExtendingAndReleasingLoseNothingAndNeverShareALease) {
  std::string error;
  auto service = Service::Start(&error);
  ASSERT_TRUE(service) << error;
  Shared s;
  s.queue = "lease-" + test::RandomToken(8);
  test::TestClient db(service->db());
  BsonPtr filter = test::Bson(R"({"queue": ")" + s.queue + R"("})");

  const auto start = Clock::now();
  std::vector<std::thread> producers, workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(Work, std::ref(s), i);
  for (int i = 0; i < kProducers; ++i) producers.emplace_back(Produce, std::ref(s), i);
  for (auto& t : producers) t.join();
  // Drained once the queue is empty: finished or dead. The guard only ends a hung run.
  const auto guard = Clock::now() + 300s;
  while (Clock::now() < guard) {
    std::string find_error;
    if (db.Find(*filter, &find_error).empty() && find_error.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  s.stop = true;
  for (auto& t : workers) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();

  std::map<std::string, std::vector<const Held*>> by_id;
  std::map<std::string, std::string> marker_of;
  long extends = 0, extends_late = 0, releases = 0, releases_late = 0, abandoned = 0;
  long finishes_refused = 0;
  for (const Held& h : s.held) {
    by_id[h.id].push_back(&h);
    if (h.ops.empty()) abandoned++;
    for (const Op& op : h.ops) {
      if (op.kind == OpKind::kExtend) (op.status == 202 ? extends : extends_late)++;
      if (op.kind == OpKind::kRelease) (op.status == 202 ? releases : releases_late)++;
      if (op.kind == OpKind::kFinish && op.status == 409) finishes_refused++;
    }
  }
  std::string dead_error;
  auto dead = db.FindIn("dead_tasks", *filter, &dead_error);
  std::map<std::string, int64_t> dead_attempts;  // id -> stored attempts
  for (const auto& d : dead) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "_id") && BSON_ITER_HOLDS_OID(&it));
    std::string id = HexId(*bson_iter_oid(&it));
    ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "attempts") && BSON_ITER_HOLDS_INT(&it));
    EXPECT_TRUE(dead_attempts.emplace(id, bson_iter_as_int64(&it)).second) << "twice: " << id;
  }

  long lost = 0, shared = 0, fenced = 0, out_of_order = 0, finished = 0, misfiled = 0;
  std::vector<std::string> samples;
  auto note = [&samples](std::string what) {
    if (samples.size() < 10) samples.push_back(std::move(what));
  };
  std::set<std::string> seen_markers;
  for (auto& [id, list] : by_id) {
    std::sort(list.begin(), list.end(),
              [](const Held* a, const Held* b) { return a->attempt < b->attempt; });
    seen_markers.insert(list[0]->marker);
    // Only the last holder's finish can delete the task. An earlier holder's may still be
    // answered 202 once the task is gone: a later holder finished it first.
    const Held& last = *list.back();
    long finishes = 0;
    for (const Op& op : last.ops) {
      if (op.kind == OpKind::kFinish && op.status == 202) finishes++;
    }
    auto finished_before = [&list = list](size_t after, Clock::time_point t) {
      for (size_t k = after + 1; k < list.size(); ++k) {
        for (const Op& op : list[k]->ops) {
          if (op.kind == OpKind::kFinish && op.status == 202 && op.sent < t) return true;
        }
      }
      return false;
    };
    for (size_t i = 0; i < list.size(); ++i) {
      const Held& h = *list[i];
      if (h.marker != list[0]->marker) note(id + ": two markers");
      if (h.attempt != static_cast<int64_t>(i)) {
        out_of_order++;
        note(id + ": attempt " + std::to_string(h.attempt) + " at place " + std::to_string(i));
      }
      for (const Op& op : h.ops) {
        if (op.status != 202 || i + 1 == list.size()) continue;
        if (op.kind == OpKind::kFinish && finished_before(i, op.received)) continue;
        // A later take had claimed the task before this operation was sent, or its finish
        // claims a deletion while a later lease held the task: it must have been fenced out.
        if (op.kind == OpKind::kFinish || list[i + 1]->received < op.sent) {
          fenced++;
          note(id + ": attempt " + std::to_string(h.attempt) + " changed the lease after " +
               "attempt " + std::to_string(list[i + 1]->attempt) + " was handed out");
        }
      }
      if (i > 0 && h.received < FreeNoEarlierThan(*list[i - 1])) {
        shared++;
        note(id + ": attempt " + std::to_string(h.attempt) + " during the previous lease");
      }
    }
    const bool is_dead = dead_attempts.count(id) > 0;
    if (finishes > 0) finished++;
    if (finishes + (is_dead ? 1 : 0) != 1) {
      lost++;
      note(id + ": " + std::to_string(finishes) + " finishes, dead " + (is_dead ? "yes" : "no"));
    }
    // Dead exactly when handed out as often as it may be and not finished by its last holder.
    const bool exhausted = list[0]->limited && list.size() == kMaxAttempts && finishes == 0;
    if (is_dead != exhausted || (is_dead && dead_attempts[id] != kMaxAttempts)) {
      misfiled++;
      note(id + ": dead " + (is_dead ? "yes" : "no") + " after " + std::to_string(list.size()) +
           " takes");
    }
  }
  for (const std::string& m : s.acked) {
    if (!seen_markers.count(m)) {
      lost++;
      note("never handed out: " + m);
    }
  }
  std::string left_error;
  size_t left = db.Find(*filter, &left_error).size();

  char line[512];
  std::snprintf(
      line, sizeof line,
      "lease load: %d workers, %zu tasks in %.1f s, %zu takes; extends %ld (+%ld "
      "refused), releases %ld (+%ld refused), abandoned %ld, finishes refused %ld, dead %zu, "
      "finished %ld",
      kWorkers, s.acked.size(), secs, s.held.size(), extends, extends_late, releases, releases_late,
      abandoned, finishes_refused, dead_attempts.size(), finished);
  Figure(line);
  std::snprintf(line, sizeof line,
                "lease load: lost %ld, shared leases %ld, stale operations accepted %ld, attempts "
                "out of order %ld, misfiled %ld, errors %ld, left in the queue %zu",
                lost, shared, fenced, out_of_order, misfiled, s.errors.load(), left);
  Figure(line);

  for (auto& e : s.error_samples) ADD_FAILURE() << e;
  for (auto& e : samples) ADD_FAILURE() << e;
  EXPECT_EQ(s.acked.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(s.errors.load(), 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(shared, 0);
  EXPECT_EQ(fenced, 0);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(misfiled, 0);
  EXPECT_EQ(dead_error, "");
  EXPECT_EQ(left_error, "");
  EXPECT_EQ(left, 0u);
  EXPECT_GT(dead_attempts.size(), 0u);
  EXPECT_GT(extends, 0);
  EXPECT_GT(releases, 0);
}

}  // namespace
}  // namespace leaseq::systest
