// leaseq-loadgen: the load generator behind scripts/bench.
//
// One thread per connection, blocking sockets, per-thread histograms merged at the
// end. Every subcommand prints one line of key=value pairs on stdout for the
// script to pick up; failures go to stderr with a non-zero exit.
//
//   cycle   N workers doing put -> take -> finish (leaseq) or put -> reserve ->
//           delete (beanstalkd), each on its own queue / tube or all on one; with
//           --batch B > 1 on leaseq, batch put of B -> batch take of B -> batch finish;
//           --keys yes on leaseq: every put carries a key of its own
//           of what was taken, counted in tasks; with --keys yes on leaseq, every put
//           carries a key of its own (and must be answered created)
//   fill    puts COUNT tasks into one queue over several connections
//   seed    inserts COUNT tasks, leased or free, directly into the database (with
//           --priorities L over L priority levels from --priority P on)
//   backlog times SAMPLES takes of one queue and reads from the database's counters
//           what they cost it: commands, keys and documents examined, documents sent
//   idle    opens CONNECTIONS keep-alive connections and holds them until SIGTERM
//           (spread over HOSTS loopback addresses, 127.0.0.1 onwards, past the ports one
//           address pair has); connections answered 503 count as refused
//   bigput  streams one put whose body is MIB mebibytes, mostly whitespace
//   bigputs PUTS concurrent puts, each of a MIB-mebibyte payload string, and the peak and
//           the idle resident memory of the process PID afterwards
//   wakeup  PAIRS producer/worker pairs: the worker waits in a take with "wait", the
//           producer puts after an idle while; the time from the put to the worker
//           holding the task
//   waiters N idle workers, waiting (take with "wait") or polling (take, then a pause):
//           the CPU they cost the service and the database, and the database's operations
//   hold    idle keep-alive connections and waiting takes held until SIGTERM
//   fresh   clients on new connections, one after another, timed (connections.h)
//
// With --tls-ca FILE, every connection to leaseq speaks HTTPS, trusting the PEM CAs in FILE.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "beanstalk_client.h"
#include "connections.h"
#include "histogram.h"
#include "http_client.h"
#include "mongo_admin.h"
#include "options.h"
#include "proc_stats.h"

namespace leaseq::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The result is unsigned, so a negative duration would wrap to a huge value; callers subtract an
// earlier steady-clock reading from a later one.
uint64_t Nanos(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Us(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

int Cores() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

// The id member of a take response, or "" for {"task":null} or anything else.
std::string TaskId(const std::string& body) {
  static constexpr std::string_view kKey = "\"id\":\"";
  size_t at = body.find(kKey);
  if (at == std::string::npos || at + kKey.size() + 24 > body.size()) return "";
  return body.substr(at + kKey.size(), 24);
}

// Histograms and counters of one worker.
struct CycleStats {
  Histogram put, take, finish, cycle;
  uint64_t cycles = 0;  // tasks completed: one per plain cycle, up to B per batch cycle
  uint64_t rounds = 0;  // put -> take -> finish sequences
  uint64_t errors = 0;
  uint64_t empty_takes = 0;
  // Takes answered with nothing although the worker's own put was acknowledged before
  // the take began, so a task was free throughout: each one is a fault of the service.
  uint64_t false_empty_takes = 0;
  uint64_t short_takes = 0;  // batch takes that got fewer tasks than the worker had put
  std::string first_error;

  void Error(const std::string& what) {
    if (errors++ == 0) first_error = what;
  }
  // One put → take → finish cycle whose steps ended at t1, t2 and t3.
  void Record(Clock::time_point t0, Clock::time_point t1, Clock::time_point t2,
              Clock::time_point t3, uint64_t tasks = 1) {
    put.Record(Nanos(t1 - t0));
    take.Record(Nanos(t2 - t1));
    finish.Record(Nanos(t3 - t2));
    cycle.Record(Nanos(t3 - t0));
    cycles += tasks;
    ++rounds;
  }
  void Merge(const CycleStats& o) {
    put.Merge(o.put);
    take.Merge(o.take);
    finish.Merge(o.finish);
    cycle.Merge(o.cycle);
    cycles += o.cycles;
    rounds += o.rounds;
    errors += o.errors;
    empty_takes += o.empty_takes;
    false_empty_takes += o.false_empty_takes;
    short_takes += o.short_takes;
    if (first_error.empty()) first_error = o.first_error;
  }
};

// Set by the main thread in this order and only read by the workers.
enum Phase : int { kWarmup, kMeasure, kStop };

struct CycleConfig {
  std::string target, host, queue_prefix;
  uint16_t port = 0;
  bool shared_queue = false;
  int ttr = 30;
  int batch = 1;      // > 1: leaseq's batch endpoints, this many tasks a request
  bool keys = false;  // leaseq: every put carries a key of its own (and is answered its id)
  std::atomic<bool>* not_found = nullptr;  // set when the batch endpoints answer 404
};

std::string WorkerQueue(const CycleConfig& c, int worker) {
  return c.shared_queue ? c.queue_prefix : c.queue_prefix + "-w" + std::to_string(worker);
}

std::string Payload(int worker) { return "{\"worker\":" + std::to_string(worker) + ",\"n\":1}"; }

// A failed step is counted and the worker pauses briefly so a dead server does not
// turn into a busy loop; the cycle is not recorded.
void Backoff() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

void LeaseqWorker(const CycleConfig& c, int worker, const std::atomic<int>& phase, CycleStats* s) {
  HttpClient http(c.host, c.port);
  std::string queue = WorkerQueue(c, worker);
  std::string put = FormatRequest(
      "POST", "/api/v1/put", queue,
      "{\"payload\":" + Payload(worker) + ",\"seconds_to_execute\":" + std::to_string(c.ttr) + "}");
  std::string take = FormatRequest("GET", "/api/v1/take", queue, "");
  HttpResponse r;
  std::string err;
  uint64_t n = 0;
  while (phase.load(std::memory_order_relaxed) != kStop) {
    bool measured = phase.load(std::memory_order_relaxed) == kMeasure;
    if (c.keys) {
      // Unique within the run: the queue names the run, the worker and count the put.
      put = FormatRequest("POST", "/api/v1/put", queue,
                          "{\"payload\":" + Payload(worker) +
                              ",\"seconds_to_execute\":" + std::to_string(c.ttr) + ",\"key\":\"w" +
                              std::to_string(worker) + "-" + std::to_string(n++) + "\"}");
    }
    auto t0 = Clock::now();
    const bool put_acked = http.RoundTrip(put, &r, &err) && r.status == 202;
    if (!put_acked) {
      s->Error(err.empty() ? "put status " + std::to_string(r.status) : err);
      Backoff();
      continue;
    }
    if (c.keys && r.body.find("\"created\":true") == std::string::npos) {
      s->Error("keyed put: " + r.body.substr(0, 80));
      continue;
    }
    auto t1 = Clock::now();
    if (!http.RoundTrip(take, &r, &err) || r.status != 200) {
      s->Error(err.empty() ? "take status " + std::to_string(r.status) : err);
      Backoff();
      continue;
    }
    std::string id = TaskId(r.body);
    auto t2 = Clock::now();
    if (id.empty()) {
      // Every worker in its take has put one task more than it has taken, so the queue
      // held a free task for each of them from before the take to its answer.
      ++s->empty_takes;
      if (put_acked) ++s->false_empty_takes;
      if (!c.shared_queue) s->Error("take returned no task: " + r.body.substr(0, 80));
      continue;
    }
    if (!http.RoundTrip(FormatRequest("POST", "/api/v1/finish", "", "{\"id\":\"" + id + "\"}"), &r,
                        &err) ||
        r.status != 202) {
      s->Error(err.empty() ? "finish status " + std::to_string(r.status) : err);
      Backoff();
      continue;
    }
    auto t3 = Clock::now();
    if (measured && phase.load(std::memory_order_relaxed) == kMeasure) {
      s->Record(t0, t1, t2, t3);
    }
    err.clear();
  }
}

// One batch round trip that must answer 200; false (counted) otherwise.
bool BatchStep(HttpClient& http, const std::string& req, const char* what, HttpResponse* r,
               CycleStats* s) {
  std::string err;
  if (http.RoundTrip(req, r, &err) && r->status == 200) return true;
  s->Error(err.empty() ? std::string(what) + " status " + std::to_string(r->status) : err);
  return false;
}

void LeaseqBatchWorker(const CycleConfig& c, int worker, const std::atomic<int>& phase,
                       CycleStats* s) {
  HttpClient http(c.host, c.port);
  const std::string queue = WorkerQueue(c, worker);
  const std::string put = FormatRequest("POST", "/api/v1/batch/put", queue,
                                        BatchPutBody(Payload(worker), c.ttr, c.batch));
  const std::string take = FormatRequest("POST", "/api/v1/batch/take", queue,
                                         "{\"max\":" + std::to_string(c.batch) + "}");
  // What this worker has put and not yet taken: a take finding fewer free tasks than
  // that, when every other worker also takes no more than it put, came up short.
  long long owed = 0;
  HttpResponse r;
  while (phase.load(std::memory_order_relaxed) != kStop) {
    bool measured = phase.load(std::memory_order_relaxed) == kMeasure;
    auto t0 = Clock::now();
    if (!BatchStep(http, put, "batch put", &r, s)) {
      if (r.status == 404) {
        *c.not_found = true;
        return;
      }
      Backoff();
      continue;
    }
    auto results = ParseBatchResults(r.body);
    const long long accepted = results ? std::count(results->begin(), results->end(), 202) : 0;
    if (accepted != c.batch) s->Error("batch put: " + r.body.substr(0, 120));
    owed += accepted;
    auto t1 = Clock::now();
    if (!BatchStep(http, take, "batch take", &r, s)) {
      Backoff();
      continue;
    }
    auto t2 = Clock::now();
    auto leases = ParseBatchTake(r.body);
    if (!leases) {
      s->Error("batch take: " + r.body.substr(0, 120));
      Backoff();
      continue;
    }
    const auto got = static_cast<long long>(leases->size());
    if (got == 0) {
      ++s->empty_takes;
      if (accepted > 0) ++s->false_empty_takes;
      if (!c.shared_queue) s->Error("batch take returned no task");
      continue;
    }
    if (got < std::min<long long>(owed, c.batch)) ++s->short_takes;
    owed = std::max(0LL, owed - got);
    if (!BatchStep(http,
                   FormatRequest("POST", "/api/v1/batch/finish", "", BatchFinishBody(*leases)),
                   "batch finish", &r, s)) {
      Backoff();
      continue;
    }
    results = ParseBatchResults(r.body);
    const long long finished = results ? std::count(results->begin(), results->end(), 202) : 0;
    if (finished != got) s->Error("batch finish: " + r.body.substr(0, 120));
    auto t3 = Clock::now();
    if (measured && phase.load(std::memory_order_relaxed) == kMeasure) {
      s->Record(t0, t1, t2, t3, static_cast<uint64_t>(finished));
    }
  }
}

void BeanstalkWorker(const CycleConfig& c, int worker, const std::atomic<int>& phase,
                     CycleStats* s) {
  BeanstalkClient bs(c.host, c.port, WorkerQueue(c, worker));
  std::string data = Payload(worker);
  std::string got, err;
  while (phase.load(std::memory_order_relaxed) != kStop) {
    bool measured = phase.load(std::memory_order_relaxed) == kMeasure;
    uint64_t id = 0;
    auto t0 = Clock::now();
    if (!bs.Put(data, c.ttr, &id, &err)) {
      s->Error(err);
      Backoff();
      continue;
    }
    auto t1 = Clock::now();
    if (!bs.Reserve(5, &id, &got, &err)) {
      s->Error(err);
      Backoff();
      continue;
    }
    auto t2 = Clock::now();
    if (id == 0) {
      ++s->empty_takes;
      ++s->false_empty_takes;  // after an acknowledged put, as for leaseq
      if (!c.shared_queue) s->Error("reserve timed out");
      continue;
    }
    if (!bs.Delete(id, &err)) {
      s->Error(err);
      Backoff();
      continue;
    }
    auto t3 = Clock::now();
    if (measured && phase.load(std::memory_order_relaxed) == kMeasure) {
      s->Record(t0, t1, t2, t3);
    }
  }
}

// "name:pid" arguments of --watch.
struct Watched {
  std::string name;
  pid_t pid;
  double cpu0 = 0;
};

std::vector<Watched> ParseWatch(const Options& o) {
  std::vector<Watched> out;
  for (const std::string& w : o.All("watch")) {
    // "db:812" gives the name db and the pid 812. An entry without a colon is skipped without a
    // message.
    size_t colon = w.find(':');
    if (colon == std::string::npos) continue;
    out.push_back({w.substr(0, colon), static_cast<pid_t>(std::atoi(w.c_str() + colon + 1))});
  }
  return out;
}

void PrintQuantiles(const char* name, const Histogram& h) {
  std::printf(" %s_p50_us=%.1f %s_p99_us=%.1f", name, Us(h.Quantile(0.50)), name,
              Us(h.Quantile(0.99)));
}

int RunCycle(const Options& o) {
  CycleConfig c;
  c.target = o.Str("target", "leaseq");
  c.host = o.Str("host", "127.0.0.1");
  c.port = static_cast<uint16_t>(o.Int("port", c.target == "leaseq" ? 1239 : 11300));
  c.queue_prefix = o.Str("queue", "bench");
  c.shared_queue = o.Str("shared-queue", "no") == "yes";
  c.batch = static_cast<int>(std::max(1LL, o.Int("batch", 1)));
  c.keys = o.Str("keys", "no") == "yes";
  std::atomic<bool> not_found{false};
  c.not_found = &not_found;
  int workers = static_cast<int>(o.Int("workers", 1));
  double warmup = o.Num("warmup", 1.0), seconds = o.Num("seconds", 5.0);
  if (c.target != "leaseq" && c.target != "beanstalkd") {
    std::fprintf(stderr, "loadgen: --target must be leaseq or beanstalkd\n");
    return 2;
  }
  if (c.keys && (c.target != "leaseq" || c.batch > 1)) {
    std::fprintf(stderr, "loadgen: --keys is for --target leaseq without --batch\n");
    return 2;
  }
  if (c.batch > 1 && c.target != "leaseq") {
    std::fprintf(stderr, "loadgen: --batch is for --target leaseq\n");
    return 2;
  }
  std::vector<Watched> watched = ParseWatch(o);

  std::atomic<int> phase{kWarmup};
  std::vector<CycleStats> stats(static_cast<size_t>(workers));
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      if (c.batch > 1) {
        LeaseqBatchWorker(c, i, phase, &stats[static_cast<size_t>(i)]);
      } else if (c.target == "leaseq") {
        LeaseqWorker(c, i, phase, &stats[static_cast<size_t>(i)]);
      } else {
        BeanstalkWorker(c, i, phase, &stats[static_cast<size_t>(i)]);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  if (not_found) {
    phase = kStop;
    for (std::thread& t : threads) t.join();
    std::printf("target=%s-batch workers=%d skipped=not-found status=404\n", c.target.c_str(),
                workers);
    return 3;
  }
  for (Watched& w : watched) w.cpu0 = CpuSeconds(w.pid);
  double cpu0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  phase = kMeasure;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = kStop;
  auto t1 = Clock::now();
  double client_cpu = ProcessCpuSeconds() - cpu0;
  std::vector<double> server_cpu;
  for (Watched& w : watched) server_cpu.push_back(CpuSeconds(w.pid) - w.cpu0);
  for (std::thread& t : threads) t.join();

  if (not_found) {
    std::printf("target=%s-batch workers=%d skipped=not-found status=404\n", c.target.c_str(),
                workers);
    return 3;
  }
  CycleStats total;
  for (const CycleStats& s : stats) total.Merge(s);
  double wall = Seconds(t1 - t0);
  int cores = Cores();
  // A batch run counts tasks: its "cycles" are the tasks completed, B to a batch cycle.
  std::printf("target=%s%s workers=%d queues=%s seconds=%.3f cycles=%llu cycles_per_s=%.1f",
              c.target.c_str(), c.batch > 1 ? "-batch" : "", workers,
              c.shared_queue ? "shared" : "per-worker", wall,
              static_cast<unsigned long long>(total.cycles), total.cycles / wall);
  if (c.batch > 1) {
    std::printf(" batch=%d batch_cycles=%llu short_takes=%llu", c.batch,
                static_cast<unsigned long long>(total.rounds),
                static_cast<unsigned long long>(total.short_takes));
  }
  PrintQuantiles("put", total.put);
  PrintQuantiles("take", total.take);
  PrintQuantiles("finish", total.finish);
  PrintQuantiles("cycle", total.cycle);
  std::printf(
      " errors=%llu empty_takes=%llu false_empty_takes=%llu cores=%d client_cpu_s=%.3f "
      "client_cpu_share=%.4f",
      static_cast<unsigned long long>(total.errors),
      static_cast<unsigned long long>(total.empty_takes),
      static_cast<unsigned long long>(total.false_empty_takes), cores, client_cpu,
      client_cpu / (wall * cores));
  // CPU per cycle: the servers' CPU over the window by the cycles counted in it.
  auto per_cycle = [&](double cpu) {
    return total.cycles == 0 ? 0.0 : cpu * 1e6 / static_cast<double>(total.cycles);
  };
  double servers_cpu = 0;
  for (size_t i = 0; i < watched.size(); ++i) {
    std::printf(" cpu_%s_s=%.3f cpu_%s_share=%.4f cpu_%s_us_per_cycle=%.1f",
                watched[i].name.c_str(), server_cpu[i], watched[i].name.c_str(),
                server_cpu[i] / (wall * cores), watched[i].name.c_str(), per_cycle(server_cpu[i]));
    servers_cpu += server_cpu[i];
  }
  if (!watched.empty()) std::printf(" cpu_servers_us_per_cycle=%.1f", per_cycle(servers_cpu));
  std::printf("\n");
  if (total.errors > 0) {
    std::fprintf(stderr, "loadgen: %llu errors, first: %s\n",
                 static_cast<unsigned long long>(total.errors), total.first_error.c_str());
  }
  return total.cycles > 0 ? 0 : 1;
}

// Sends one fixed put request count times over the connections. Failed puts are counted and not
// retried, and put= in the output is count less the failures.
int RunFill(const Options& o) {
  std::string host = o.Str("host", "127.0.0.1");
  auto port = static_cast<uint16_t>(o.Int("port", 1239));
  std::string queue = o.Str("queue", "backlog");
  long long count = o.Int("count", 1000);
  int conns = static_cast<int>(o.Int("connections", 16));
  std::string put = FormatRequest("POST", "/api/v1/put", queue,
                                  "{\"payload\":{\"kind\":\"backlog\"},\"seconds_to_execute\":" +
                                      std::to_string(o.Int("seconds-to-execute", 3600)) + "}");
  std::atomic<long long> next{0}, failed{0};
  std::mutex err_mu;
  std::string first_error;
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      HttpClient http(host, port);
      HttpResponse r;
      std::string err;
      // next hands out turns to whichever thread is free, so the total is exact however the work
      // spreads: with count 1000, the turns 0 to 999 each send one request, and a thread that
      // draws 1000 or more ends.
      while (next.fetch_add(1) < count) {
        if (!http.RoundTrip(put, &r, &err) || r.status != 202) {
          if (failed.fetch_add(1) == 0) {
            std::lock_guard lock(err_mu);
            first_error = err.empty() ? "status " + std::to_string(r.status) : err;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double wall = Seconds(Clock::now() - t0);
  std::printf("queue=%s put=%lld failed=%lld seconds=%.3f puts_per_s=%.1f\n", queue.c_str(),
              count - failed.load(), failed.load(), wall, (count - failed.load()) / wall);
  if (failed > 0) std::fprintf(stderr, "loadgen: fill: %s\n", first_error.c_str());
  return failed > 0 ? 1 : 0;
}

int RunSeed(const Options& o) {
  std::string err;
  auto admin = MongoAdmin::Open(&err);
  std::string queue = o.Str("queue", "backlog");
  long long count = o.Int("count", 1000);
  bool leased = o.Str("leased", "no") == "yes";
  // The service makes its index at start, and on a loaded machine it may still be at it:
  // a take measured without the index would measure something else.
  double wait = o.Num("wait-index", 0);
  bool indexed = false;
  for (auto w0 = Clock::now(); admin && wait > 0;) {
    // The claim's index, made last.
    if (!admin->HasIndex("queue_1_priority_1_free_at_1", &indexed, &err)) {
      std::fprintf(stderr, "loadgen: seed: listIndexes: %s\n", err.c_str());
      return 1;
    }
    if (indexed || Seconds(Clock::now() - w0) > wait) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto t0 = Clock::now();
  if (!admin || !admin->SeedTasks(queue, count, leased, o.Int("seconds-to-execute", 3600), &err,
                                  o.Int("priorities", 1), o.Int("priority", 0))) {
    std::fprintf(stderr, "loadgen: seed: %s\n", err.c_str());
    return 1;
  }
  double wall = Seconds(Clock::now() - t0);
  std::printf("queue=%s inserted=%lld leased=%s seconds=%.3f inserts_per_s=%.1f", queue.c_str(),
              count, leased ? "yes" : "no", wall, count / wall);
  if (wait > 0) std::printf(" index=%s", indexed ? "yes" : "no");
  std::printf("\n");
  return 0;
}

// Times takes of one queue and reads the database counters before and after them, so that the
// difference divided by the number of takes is the cost of one. The tasks taken are not finished
// here.
int RunBacklog(const Options& o) {
  HttpClient http(o.Str("host", "127.0.0.1"), static_cast<uint16_t>(o.Int("port", 1239)));
  std::string take = FormatRequest("GET", "/api/v1/take", o.Str("queue", "backlog"), "");
  long long samples = o.Int("samples", 100);
  // A take that scans its queue must not hold the suite for hours: stop early, the
  // figures stay per take.
  double max_seconds = o.Num("max-seconds", 60);
  std::string err;
  auto admin = MongoAdmin::Open(&err);
  if (!admin) {
    std::fprintf(stderr, "loadgen: backlog: %s\n", err.c_str());
    return 1;
  }
  HttpResponse r;
  // The first take opens the connection and warms the service's pool; not counted.
  if (!http.RoundTrip(take, &r, &err) || r.status != 200) {
    std::fprintf(stderr, "loadgen: backlog: first take failed: %s (status %d)\n", err.c_str(),
                 r.status);
    return 1;
  }
  MongoAdmin::Counters before, after;
  if (!admin->ReadCounters(&before, &err)) {
    std::fprintf(stderr, "loadgen: backlog: serverStatus: %s\n", err.c_str());
    return 1;
  }
  Histogram h;
  // Fewer distinct ids than non-empty takes means that some task was handed out more than once.
  std::set<std::string> ids;
  long long empty = 0, errors = 0, takes = 0;
  auto t0 = Clock::now();
  // At least 10 takes are made even when they run past max-seconds, unless samples is smaller, so
  // a slow take still gives some figures.
  for (; takes < samples && (takes < 10 || Seconds(Clock::now() - t0) < max_seconds); ++takes) {
    auto t1 = Clock::now();
    bool ok = http.RoundTrip(take, &r, &err) && r.status == 200;
    auto t2 = Clock::now();
    if (!ok) {
      ++errors;
      continue;
    }
    // Only takes that succeeded are timed, while the per-take costs divide by all of them, failed
    // and empty ones included.
    h.Record(Nanos(t2 - t1));
    std::string id = TaskId(r.body);
    if (id.empty()) {
      ++empty;
    } else {
      ids.insert(id);
    }
  }
  if (!admin->ReadCounters(&after, &err)) {
    std::fprintf(stderr, "loadgen: backlog: serverStatus: %s\n", err.c_str());
    return 1;
  }
  // The growth of a counter spread over the takes: from 1000 to 1300 over 100 takes is 3.00 each.
  // With samples at 0 there are no takes, and the result is 0 instead of a division by zero.
  auto per_take = [&](int64_t a, int64_t b) {
    return takes == 0 ? 0.0 : static_cast<double>(b - a) / static_cast<double>(takes);
  };
  std::printf(
      "samples=%llu p50_us=%.1f p99_us=%.1f mean_us=%.1f max_us=%.1f commands_per_take=%.2f "
      "keys_per_take=%.1f docs_examined_per_take=%.1f docs_per_take=%.1f distinct_tasks=%zu "
      "empty_takes=%lld errors=%lld\n",
      static_cast<unsigned long long>(h.Count()), Us(h.Quantile(0.5)), Us(h.Quantile(0.99)),
      h.Mean() / 1000.0, Us(h.Max()), per_take(before.commands, after.commands),
      per_take(before.keys_examined, after.keys_examined),
      per_take(before.docs_examined, after.docs_examined),
      per_take(before.returned, after.returned), ids.size(), empty, errors);
  return errors == 0 ? 0 : 1;
}

// Opens the connections one after another, reports how many were served, and then holds them until
// a signal. The clients vector owns the sockets, so they stay open until it goes out of scope on
// return.
int RunIdle(const Options& o) {
  auto port = static_cast<uint16_t>(o.Int("port", 1239));
  long long n = o.Int("connections", 1000);
  const long long hosts = std::max(1LL, o.Int("hosts", 1));
  // Blocked before any thread exists so that only sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A signal sent while connections are still being opened stays pending, and sigwait then returns
  // at once.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // A request that never reaches the database makes each connection a served,
  // now idle keep-alive connection rather than one still waiting to be accepted.
  std::string req = FormatRequest("POST", "/api/v1/finish", "", "{\"id\":\"x\"}");
  std::vector<HttpClient> clients;
  clients.reserve(static_cast<size_t>(n));
  std::string err;
  long long opened = 0, refused = 0, tried = 0;
  for (; tried < n; ++tried) {
    // With 3 hosts the last part of the address runs 1, 2, 3, 1 and so on. The timeout of 10
    // seconds limits how long an unanswered attempt blocks the loop.
    clients.emplace_back("127.0.0." + std::to_string(1 + tried % hosts), port, 10);
    HttpResponse r;
    const bool answered = clients.back().RoundTrip(req, &r, &err);
    if (answered && r.status == 503) {  // over the server's limit: refused, and closed
      ++refused;
      clients.pop_back();
      continue;
    }
    if (!answered || r.close) {
      // The server has reached a limit; more attempts would each wait for the timeout.
      std::fprintf(stderr, "loadgen: idle: connection %lld: %s\n", tried + 1,
                   err.empty() ? "server closed the connection" : err.c_str());
      clients.pop_back();
      break;
    }
    ++opened;
  }
  // failed also covers attempts that were never made: of 1000 asked, with 800 opened and 50
  // refused when the loop broke off, it is 150.
  std::printf("opened=%lld refused=%lld failed=%lld\n", opened, refused, n - opened - refused);
  // Flushed because the process now blocks, and output to a pipe would otherwise stay in the
  // buffer until exit.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

// Sends the body in pieces of 1 MiB so the client never holds it whole, which is why it uses the
// connection directly instead of RoundTrip. The exit code tells only whether everything was sent
// and an answer came; the status is printed but not judged.
int RunBigPut(const Options& o) {
  HttpClient http(o.Str("host", "127.0.0.1"), static_cast<uint16_t>(o.Int("port", 1239)));
  long long mib = o.Int("mib", 256);
  // Whitespace between array brackets is insignificant, so the task stored is tiny
  // while the service still has to read every byte of the body.
  std::string prefix = "{\"payload\":{\"pad\":[";
  std::string suffix = "]},\"seconds_to_execute\":60}";
  size_t pad = static_cast<size_t>(mib) << 20;
  // Must match what is written below to the byte, or the server would wait for more or cut the
  // body short. For 1 MiB: 19 + 1048576 + 27 = 1048622.
  size_t length = prefix.size() + pad + suffix.size();
  std::string head = "POST /api/v1/put HTTP/1.1\r\nHost: bench\r\nqueue: " + o.Str("queue", "big") +
                     "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + prefix;
  std::string chunk(1 << 20, ' ');
  std::string err;
  auto t0 = Clock::now();
  bool ok = http.EnsureConnected(&err) && http.conn().WriteAll(head, &err);
  for (size_t sent = 0; ok && sent < pad; sent += chunk.size()) {
    ok = http.conn().WriteAll(std::string_view(chunk).substr(0, pad - sent), &err);
  }
  ok = ok && http.conn().WriteAll(suffix, &err);
  // Read the answer even after a failed write: the server may have refused early.
  HttpResponse r;
  bool got = http.ReadResponse(false, &r, &err);
  double wall = Seconds(Clock::now() - t0);
  std::printf("status=%d body_bytes=%zu seconds=%.3f mib_per_s=%.1f sent_all=%s\n",
              got ? r.status : 0, length, wall, static_cast<double>(mib) / wall, ok ? "yes" : "no");
  if (!ok || !got) std::fprintf(stderr, "loadgen: bigput: %s\n", err.c_str());
  return ok && got ? 0 : 1;
}

// Measures how long a waiting take needs to receive a task put after it. A pair has two threads
// and two connections: the worker sends its take and releases the semaphore, the producer sleeps
// for a random while and puts, and the worker reads the answer. The time runs from just before the
// put is sent until the response has been read.
int RunWakeup(const Options& o) {
  const std::string host = o.Str("host", "127.0.0.1");
  const auto put_port = static_cast<uint16_t>(o.Int("put-port", 1239));
  const auto take_port = static_cast<uint16_t>(o.Int("take-port", put_port));
  const int pairs = static_cast<int>(o.Int("pairs", 10));
  const long long samples = o.Int("samples", 100);
  const int idle_min = static_cast<int>(o.Int("idle-min-ms", 20));
  const int idle_max = static_cast<int>(o.Int("idle-max-ms", 1000));
  const std::string prefix = o.Str("queue", "wakeup");
  // next is shared by the pairs: 100 samples over 10 pairs are 100 rounds in all, not 1000,
  // besides one uncounted warm-up round per pair. Empty answers use up a round.
  std::atomic<long long> next{0}, errors{0}, empty{0};
  std::vector<Histogram> hist(static_cast<size_t>(pairs));
  std::vector<std::thread> threads;
  std::mutex err_mu;
  std::string first_error;
  auto fail = [&](const std::string& what) {
    if (errors.fetch_add(1) == 0) {
      std::lock_guard lock(err_mu);
      first_error = what;
    }
  };
  for (int p = 0; p < pairs; ++p) {
    threads.emplace_back([&, p] {
      const std::string queue = prefix + "-" + std::to_string(p);
      const std::string put = FormatRequest("POST", "/api/v1/put", queue,
                                            R"({"payload":{"n":1},"seconds_to_execute":60})");
      const std::string take = WaitingTake(queue, 30);
      HttpClient producer(host, put_port), worker(host, take_port);
      std::mt19937 rng(static_cast<unsigned>(p) * 7919u + 1u);
      std::uniform_int_distribution<int> idle(idle_min, idle_max);
      std::binary_semaphore sent{0};
      std::atomic<int64_t> put_at{0};
      std::atomic<bool> done{false};
      // The producer waits until the worker's take is out, idles, then puts.
      std::thread producing([&] {
        HttpResponse r;
        std::string err;
        for (;;) {
          sent.acquire();
          // done is set before the last release, so the producer wakes up, sees it and leaves
          // without another put.
          if (done) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(idle(rng)));
          // Stored before the request goes out, so that the value is in place when the worker's
          // answer arrives.
          put_at = Clock::now().time_since_epoch().count();
          if (!producer.RoundTrip(put, &r, &err) || r.status != 202) {
            fail(err.empty() ? "put status " + std::to_string(r.status) : err);
          }
        }
      });
      HttpResponse r;
      std::string err;
      // The first round opens the connections (and the services' pooled ones): not counted.
      for (bool warming = true; warming || next.fetch_add(1) < samples; warming = false) {
        // The write and the read are separate steps, as RoundTrip would block until the answer and
        // leave no moment at which to release the producer.
        if (!worker.EnsureConnected(&err) || !worker.conn().WriteAll(take, &err)) {
          fail(err);
          break;
        }
        sent.release();
        if (!worker.ReadResponse(false, &r, &err) || r.status != 200) {
          fail(err.empty() ? "take status " + std::to_string(r.status) : err);
          break;
        }
        const int64_t got = Clock::now().time_since_epoch().count();
        if (TaskId(r.body).empty()) {
          ++empty;
          continue;
        }
        if (warming) continue;
        // The clock's tick counts are used as nanoseconds, which is the steady clock's unit in
        // libstdc++. If the take was answered by an earlier task, put_at may be later than got,
        // and the clamp to 0 keeps the negative value from wrapping to a huge one.
        hist[static_cast<size_t>(p)].Record(
            static_cast<uint64_t>(std::max<int64_t>(0, got - put_at)));
      }
      done = true;
      sent.release();
      // Joined here because the producer uses this thread's local variables by reference.
      producing.join();
    });
  }
  for (std::thread& t : threads) t.join();
  Histogram total;
  for (const Histogram& h : hist) total.Merge(h);
  std::printf(
      "samples=%llu p50_us=%.1f p99_us=%.1f max_us=%.1f mean_us=%.1f empty=%lld errors=%lld\n",
      static_cast<unsigned long long>(total.Count()), Us(total.Quantile(0.5)),
      Us(total.Quantile(0.99)), Us(total.Max()), total.Mean() / 1000.0, empty.load(),
      errors.load());
  if (errors > 0) std::fprintf(stderr, "loadgen: wakeup: %s\n", first_error.c_str());
  return errors == 0 && total.Count() > 0 ? 0 : 1;
}

// Keeps workers asking for tasks on queues this command puts nothing into and measures what that
// costs. In wait mode a take asks the server to hold it for up to wait seconds; in poll mode the
// worker sleeps interval-ms between takes.
int RunWaiters(const Options& o) {
  const std::string host = o.Str("host", "127.0.0.1");
  const auto port = static_cast<uint16_t>(o.Int("port", 1239));
  const int workers = static_cast<int>(o.Int("workers", 200));
  const std::string mode = o.Str("mode", "wait");
  const bool shared = o.Str("shared-queue", "no") == "yes";
  const int wait = static_cast<int>(o.Int("wait", 5));
  const auto interval = std::chrono::milliseconds(o.Int("interval-ms", 100));
  const double warmup = o.Num("warmup", 1.0), seconds = o.Num("seconds", 10.0);
  if (mode != "wait" && mode != "poll") {
    std::fprintf(stderr, "loadgen: --mode must be wait or poll\n");
    return 2;
  }
  std::vector<Watched> watched = ParseWatch(o);
  std::string err;
  auto admin = MongoAdmin::Open(&err);
  if (!admin) {
    std::fprintf(stderr, "loadgen: waiters: %s\n", err.c_str());
    return 1;
  }
  std::atomic<int> phase{kWarmup};
  std::atomic<long long> takes{0}, tasks{0}, errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      const std::string queue = shared ? "idle" : "idle-w" + std::to_string(i);
      const std::string take = mode == "wait" ? WaitingTake(queue, wait)
                                              : FormatRequest("GET", "/api/v1/take", queue, "");
      // The socket timeout must outlast the wait the server was asked for, or a quiet take would
      // be cut off as an error: 5 seconds of wait give 35.
      HttpClient http(host, port, wait + 30);
      HttpResponse r;
      std::string e;
      while (phase.load() != kStop) {
        if (!http.RoundTrip(take, &r, &e) || r.status != 200) {
          ++errors;
          Backoff();
          continue;
        }
        // Counted when the answer arrives, and only inside the window, since takes_per_s divides
        // by wall. tasks and errors cover the whole run; a non-zero tasks means that the queues
        // were not empty.
        if (phase.load() == kMeasure) ++takes;
        if (!TaskId(r.body).empty()) ++tasks;
        if (mode == "poll") std::this_thread::sleep_for(interval);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  MongoAdmin::Counters c0, c1;
  // The counters are read outside the two CPU readings, here before and below after, so this
  // program's CPU figure leaves out the cost of reading them.
  bool ok = admin->ReadCounters(&c0, &err);
  for (Watched& w : watched) w.cpu0 = CpuSeconds(w.pid);
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  phase = kMeasure;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = Seconds(Clock::now() - t0);
  const double client_cpu = ProcessCpuSeconds() - cpu0;
  std::vector<double> server_cpu;
  for (Watched& w : watched) server_cpu.push_back(CpuSeconds(w.pid) - w.cpu0);
  ok = ok && admin->ReadCounters(&c1, &err);
  // A worker notices this only after its current take, so the join can last about as long as the
  // wait.
  phase = kStop;
  for (std::thread& t : threads) t.join();
  // Checked only after the join, because destroying threads that are still joinable would end the
  // process.
  if (!ok) {
    std::fprintf(stderr, "loadgen: waiters: serverStatus: %s\n", err.c_str());
    return 1;
  }
  const int cores = Cores();
  std::printf(
      "mode=%s workers=%d queues=%s seconds=%.3f takes_per_s=%.1f db_ops_per_s=%.1f "
      "tasks=%lld errors=%lld client_cpu_share=%.4f",
      mode.c_str(), workers, shared ? "shared" : "per-worker", wall, takes.load() / wall,
      static_cast<double>(c1.commands - c0.commands) / wall, tasks.load(), errors.load(),
      client_cpu / (wall * cores));
  for (size_t i = 0; i < watched.size(); ++i) {
    std::printf(" cpu_%s_s=%.3f cpu_%s_share=%.4f", watched[i].name.c_str(), server_cpu[i],
                watched[i].name.c_str(), server_cpu[i] / (wall * cores));
  }
  std::printf("\n");
  return errors == 0 ? 0 : 1;
}

// Reads one number from the process's status file in /proc, for example 1234 from "VmRSS: 1234
// kB". The colon check keeps a key from matching a longer name that starts with it. -1 means that
// the file could not be opened or has no such line.
long StatusKib(pid_t pid, const char* key) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  const size_t klen = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, klen) == 0 && line[klen] == ':') v = std::atol(line + klen + 1);
  }
  std::fclose(f);
  return v;
}

// Runs one thread per put, so that the bodies are in flight together, while a sampler thread
// follows the resident memory of process pid. Without a pid the peak is printed as 0 and the other
// two memory figures as -1.
int RunBigPuts(const Options& o) {
  const std::string host = o.Str("host", "127.0.0.1");
  const auto port = static_cast<uint16_t>(o.Int("port", 1239));
  const long long puts = o.Int("puts", 40);
  const size_t size = static_cast<size_t>(o.Int("mib", 15)) << 20;
  const auto pid = static_cast<pid_t>(o.Int("pid", 0));
  // A payload string of `size` bytes: the stored document is about as large as the body.
  const std::string prefix = "{\"payload\":{\"s\":\"";
  const std::string suffix = "\"},\"seconds_to_execute\":60}";
  const std::string fill(1 << 20, 'x');
  std::atomic<long long> accepted{0}, other{0};
  std::atomic<long> peak{0};
  std::atomic<bool> done{false};
  auto t0 = Clock::now();
  // Samples about every 20 ms and can miss a shorter peak; hwm_kib in the output is the kernel's
  // own maximum, but it covers the process's life before this run as well.
  std::thread sampler([&] {
    while (!done) {
      long rss = pid > 0 ? StatusKib(pid, "VmRSS") : -1;
      long seen = peak.load();
      while (rss > seen && !peak.compare_exchange_weak(seen, rss)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> threads;
  for (long long i = 0; i < puts; ++i) {
    threads.emplace_back([&] {
      HttpClient http(host, port, 600);
      const size_t length = prefix.size() + size + suffix.size();
      const std::string head =
          "POST /api/v1/put HTTP/1.1\r\nHost: bench\r\nqueue: " + o.Str("queue", "bigputs") +
          "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + prefix;
      std::string err;
      bool ok = http.EnsureConnected(&err) && http.conn().WriteAll(head, &err);
      for (size_t sent = 0; ok && sent < size; sent += fill.size()) {
        ok = http.conn().WriteAll(std::string_view(fill).substr(0, size - sent), &err);
      }
      ok = ok && http.conn().WriteAll(suffix, &err);
      HttpResponse r;
      // The answer is read only when the whole body went out; after a failed write the message
      // below shows status 0.
      if (ok && http.ReadResponse(false, &r, &err) && r.status == 202) {
        accepted++;
      } else {
        other++;
        std::fprintf(stderr, "loadgen: bigputs: status %d %s\n", r.status, err.c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall = Seconds(Clock::now() - t0);
  done = true;
  sampler.join();
  // Idle: what the process keeps once the puts are over and it has had a moment.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf(
      "puts=%lld mib=%lld accepted=%lld failed=%lld seconds=%.2f peak_rss_kib=%ld hwm_kib=%ld "
      "idle_rss_kib=%ld\n",
      puts, static_cast<long long>(size >> 20), accepted.load(), other.load(), wall, peak.load(),
      pid > 0 ? StatusKib(pid, "VmHWM") : -1, pid > 0 ? StatusKib(pid, "VmRSS") : -1);
  return other == 0 ? 0 : 1;
}

// Lifts the soft limit on open files to the hard limit, which needs no privilege. idle and the
// commands with many workers hold a descriptor per connection. A failure is ignored; the run then
// goes on with the old limit.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: leaseq-loadgen "
               "cycle|fill|seed|backlog|idle|bigput|bigputs|wakeup|waiters|hold|fresh "
               "[--name value]...\n"
               "see the head of bench/loadgen.cpp and bench/README.md\n");
  return 2;
}

}  // namespace
}  // namespace leaseq::bench

int main(int argc, char** argv) {
  using namespace leaseq::bench;
  if (argc < 2) return Usage();
  Options o;
  if (!o.Parse(argc, argv, 2)) return 2;
  RaiseFileLimit();
  SetBearerToken(o.Str("token", ""));
  if (const std::string ca = o.Str("tls-ca", ""); !ca.empty()) {
    std::string err;
    if (!Conn::UseTls(ca, &err)) {
      std::fprintf(stderr, "loadgen: %s\n", err.c_str());
      return 2;
    }
  }
  std::string cmd = argv[1];
  int rc;
  if (cmd == "cycle") {
    rc = RunCycle(o);
  } else if (cmd == "fill") {
    rc = RunFill(o);
  } else if (cmd == "seed") {
    rc = RunSeed(o);
  } else if (cmd == "backlog") {
    rc = RunBacklog(o);
  } else if (cmd == "idle") {
    rc = RunIdle(o);
  } else if (cmd == "bigput") {
    rc = RunBigPut(o);
  } else if (cmd == "wakeup") {
    rc = RunWakeup(o);
  } else if (cmd == "waiters") {
    rc = RunWaiters(o);
  } else if (cmd == "bigputs") {
    rc = RunBigPuts(o);
  } else if (cmd == "hold") {
    rc = RunHold(o);
  } else if (cmd == "fresh") {
    rc = RunFresh(o);
  } else {
    rc = Usage();
  }
  MongoAdmin::Cleanup();
  return rc;
}
