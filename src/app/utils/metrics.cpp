/*
 * Keeps the process's counters, gauges and histograms in one registry and writes them out as
 * Prometheus text. Callers get references from functions such as Route or Claims and add to them
 * without a lock; labelled values are first found or made under their family's mutex. Render runs
 * the section writers one after another into a single Writer, and they sum the striped cells as
 * they go, so the result is not a picture of one instant. Per-queue figures arrive differently:
 * PublishQueueSamples swaps in a whole immutable snapshot, which writeQueues picks up.
 */
#include "app/utils/metrics.h"

#include "app/utils/diag.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace leaseq::metrics {
namespace {

// Labelled values made at first use and never freed, so references stay valid.
template <class T>
class Family {
 public:
  // Out of memory for a new label, the value counted is one nobody reads.
  T& Get(std::string_view label) noexcept {
    try {
      std::lock_guard lock(mu_);
      // The map's transparent std::less<> compares the string_view directly, so a std::string is
      // built only for a label not seen before.
      auto it = values_.find(label);
      if (it == values_.end()) {
        it = values_.emplace(std::string(label), std::make_unique<T>()).first;
      }
      return *it->second;
    } catch (...) {
      // One spare per T, shared by all labels that could not be stored. It is not in `values_`, so
      // ForEach never reports what is added to it.
      static T* unread = new T();
      return *unread;
    }
  }
  // Calls f(label, value) in the order of the labels.
  template <class F>
  void ForEach(F f) const {
    // Held while `f` runs, so `f` must not call Get on the same family: the mutex is not
    // recursive. Adding through references already handed out goes on meanwhile.
    std::lock_guard lock(mu_);
    for (const auto& [label, value] : values_) f(label, *value);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<T>, std::less<>> values_;
};

struct Registry {
  Family<RouteStats> routes;
  Family<Counter> refused;  // by status
  Family<Counter> db_errors;
  // Indexed by ClaimOutcome; the enumerators, this size and `outcomes` in writeTasks must keep the
  // same order and length.
  std::array<Counter, 3> claims;
  Counter put, finished, extended, released, failed, dead;
  Gauge connections, waiting;
  std::mutex queues_mu;
  std::shared_ptr<const QueueSamples> queues;  // under queues_mu
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: counted into until the end
  return *r;
}

// Without a precision, to_chars gives the shortest text that reads back as the same double, and it
// ignores the locale, so the decimal separator stays a point.
std::string number(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// Whole nanoseconds as decimal seconds without an exponent: 250000 -> "0.00025".
std::string seconds(int64_t ns) {
  // Adding 1e9 keeps the leading zeros of the fraction, and substr drops the extra 1: 250000 gives
  // "1000250000", then "000250000", then "00025" once trailing zeros go. A whole number of seconds
  // leaves nothing, so 10 s is "10" without a point.
  std::string frac = std::to_string(1'000'000'000 + ns % 1'000'000'000).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ns / 1'000'000'000) + (frac.empty() ? "" : "." + frac);
}

// Escapes what would end or break a quoted label value: backslash and double quote get a backslash
// in front, and a newline becomes the two characters \n, since a sample must stay on one line.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

class Writer {
 public:
  // Must come before the samples of `name`. `help` goes out unescaped, so it may hold no newline
  // or backslash.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_ << name;
    // `labels` is the finished list, such as status="503", with its values already escaped by the
    // caller; when it is empty the braces are left out.
    if (!labels.empty()) out_ << '{' << labels << '}';
    out_ << ' ' << value << '\n';
  }
  void Sample(std::string_view name, std::string_view labels, uint64_t value) {
    Sample(name, labels, std::to_string(value));
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// The process, from /proc.
struct ProcessStats {
  // -1 means not known; writeProcess leaves such a figure out instead of reporting a false zero.
  double cpu_seconds = -1, start_time_seconds = -1;
  int64_t virtual_bytes = -1, resident_bytes = -1, threads = -1, open_fds = -1, max_fds = -1;
};

ProcessStats readProcess() {
  ProcessStats p;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // The name in parentheses may hold spaces; the fields after it start with the state.
    const size_t close = line.rfind(')');
    // The search runs from the end because the name may itself hold a ')'. Skipping two characters
    // passes the parenthesis and the space after it.
    std::istringstream fields(close == std::string::npos ? "" : line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    // f[0] is field 3 (state): field n is f[n - 3].
    if (f.size() > 21 && ticks > 0) {
      // Fields 14 and 15, user and system time, are in clock ticks: 250 and 50 ticks at 100 per
      // second make 3 seconds.
      p.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(ticks);
      p.threads = std::stoll(f[17]);
      // Field 22 counts ticks from boot to the start of the process; it becomes Unix time only
      // once the boot time from /proc/stat is added below.
      const double since_boot = std::stod(f[19]) / static_cast<double>(ticks);
      p.virtual_bytes = std::stoll(f[20]);
      // Field 24 counts pages, whereas field 23 is already in bytes.
      p.resident_bytes = std::stoll(f[21]) * page;
      std::ifstream boot("/proc/stat");
      for (std::string key; boot >> key;) {
        if (key == "btime") {
          double btime = 0;
          if (boot >> btime) p.start_time_seconds = btime + since_boot;
          break;
        }
        // Discards the rest of the line so that the next `key` is the first word of a line and not
        // one of this line's numbers.
        std::getline(boot, key);
      }
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (const dirent* e = readdir(dir)) {
      // Leaves out "." and ".."; the other entries are one per descriptor.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    p.open_fds = n - 1;  // the directory's own descriptor
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // No limit has no number to show, so it becomes -1 and the gauge is left out.
    p.max_fds = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(limit.rlim_cur);
  }
  return p;
}

void writeProcess(Writer& w) {
  ProcessStats p;
  try {
    // If this throws, for instance from std::stod on unexpected text, the assignment never happens
    // and `p` keeps its -1 values, so no process metric is written at all.
    p = readProcess();
  } catch (...) {
    // An unreadable /proc leaves these out rather than failing the scrape.
  }
  auto gauge = [&](const char* name, const char* help, double v) {
    // Returns before Family, so an unknown figure leaves no header without a sample either.
    if (v < 0) return;
    w.Family(name, "gauge", help);
    w.Sample(name, "", number(v));
  };
  if (p.cpu_seconds >= 0) {
    w.Family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
    w.Sample("process_cpu_seconds_total", "", number(p.cpu_seconds));
  }
  gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
        static_cast<double>(p.resident_bytes));
  gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
        static_cast<double>(p.virtual_bytes));
  gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(p.open_fds));
  gauge("process_max_fds", "Maximum number of open file descriptors.",
        static_cast<double>(p.max_fds));
  gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        p.start_time_seconds);
  gauge("leaseq_threads", "Threads of the process.", static_cast<double>(p.threads));
}

// Goes over the routes twice because the text format wants all samples of one metric together
// under its header. Requests counted between the passes may show in the durations and not yet in
// the request counts.
void writeRoutes(Writer& w) {
  Registry& r = registry();
  w.Family("leaseq_http_requests_total", "counter", "HTTP requests answered, by route and status.");
  r.routes.ForEach([&](const std::string& route, const RouteStats& s) {
    const std::string label = "route=\"" + labelValue(route) + "\"";
    for (int status = RouteStats::kFirstStatus; status <= RouteStats::kLastStatus; ++status) {
      // There are 900 possible statuses per route; only those that occurred get a series.
      if (uint64_t n = s.Requests(status); n > 0) {
        w.Sample("leaseq_http_requests_total", label + ",status=\"" + std::to_string(status) + "\"",
                 n);
      }
    }
  });
  w.Family("leaseq_http_request_duration_seconds", "histogram",
           "Time from the start of a request's handler to its end, by route.");
  r.routes.ForEach([&](const std::string& route, const RouteStats& s) {
    const std::string label = "route=\"" + labelValue(route) + "\"";
    const Histogram::Snapshot h = s.Durations().Read();
    for (size_t i = 0; i < h.cumulative.size(); ++i) {
      // `cumulative` has one entry more than there are bounds: indexes 0 to 16 print their bound,
      // "0.0001" to "30", and index 17 prints "+Inf".
      const std::string le =
          i < Histogram::kBoundsNs.size() ? seconds(Histogram::kBoundsNs[i]) : "+Inf";
      w.Sample("leaseq_http_request_duration_seconds_bucket", label + ",le=\"" + le + "\"",
               h.cumulative[i]);
    }
    w.Sample("leaseq_http_request_duration_seconds_sum", label, number(h.sum_seconds));
    // Taken from the same snapshot as the buckets, so the count equals the +Inf bucket even while
    // requests are being recorded.
    w.Sample("leaseq_http_request_duration_seconds_count", label, h.cumulative.back());
  });
  w.Family("leaseq_http_refused_total", "counter",
           "Requests the HTTP server answered itself without a handler, by status.");
  r.refused.ForEach([&](const std::string& status, const Counter& c) {
    // The label needs no escaping: Refused makes it from an int, so it holds digits and at most a
    // minus sign.
    w.Sample("leaseq_http_refused_total", "status=\"" + status + "\"", c.Value());
  });
}

void writeTasks(Writer& w) {
  Registry& r = registry();
  w.Family("leaseq_claims_total", "counter",
           "Claims made by takes, by outcome: won (handed out), lost (claimed by another "
           "take first), failed (database error).");
  const char* outcomes[] = {"won", "lost", "failed"};
  for (size_t i = 0; i < r.claims.size(); ++i) {
    w.Sample("leaseq_claims_total", std::string("outcome=\"") + outcomes[i] + "\"",
             r.claims[i].Value());
  }
  // The first string becomes part of both the metric name and its help: "dead_lettered" gives
  // leaseq_tasks_dead_lettered_total. Renaming one here renames the published series.
  const std::pair<const char*, const Counter*> tasks[] = {
      {"put", &r.put},           {"finished", &r.finished}, {"extended", &r.extended},
      {"released", &r.released}, {"failed", &r.failed},     {"dead_lettered", &r.dead}};
  for (const auto& [what, c] : tasks) {
    const std::string name = std::string("leaseq_tasks_") + what + "_total";
    w.Family(name, "counter", std::string("Tasks ") + what + ".");
    w.Sample(name, "", c->Value());
  }
  w.Family("leaseq_database_errors_total", "counter", "Failed database operations, by operation.");
  r.db_errors.ForEach([&](const std::string& op, const Counter& c) {
    w.Sample("leaseq_database_errors_total", "operation=\"" + labelValue(op) + "\"", c.Value());
  });
  w.Family("leaseq_http_open_connections", "gauge", "HTTP connections open.");
  // Gauges are signed, so the value goes in as text; the uint64_t overload would turn -1 into
  // 18446744073709551615.
  w.Sample("leaseq_http_open_connections", "", std::to_string(r.connections.Value()));
  w.Family("leaseq_waiting_takes", "gauge", "Takes waiting for a task (header \"wait\").");
  w.Sample("leaseq_waiting_takes", "", std::to_string(r.waiting.Value()));
  w.Family("leaseq_diagnostic_lines_dropped_total", "counter",
           "Diagnostic lines dropped because standard error did not take them in time.");
  w.Sample("leaseq_diagnostic_lines_dropped_total", "", Diagnostics().Dropped());
}

void writeQueues(Writer& w) {
  Registry& r = registry();
  std::shared_ptr<const QueueSamples> q;
  {
    // Only the pointer is copied under the lock. The snapshot is const and kept alive by `q`, so
    // formatting many queues does not hold up PublishQueueSamples.
    std::lock_guard lock(r.queues_mu);
    q = r.queues;
  }
  if (!q) return;
  w.Family("leaseq_queue_gauges_queues", "gauge",
           "Queues found by the last refresh of the per-queue gauges (one more than "
           "leaseq_queue_gauges_max_queues when there were too many to show).");
  w.Sample("leaseq_queue_gauges_queues", "", std::to_string(q->found));
  w.Family("leaseq_queue_gauges_max_queues", "gauge",
           "Above this many queues the per-queue gauges are left out (LEASEQ_QUEUE_METRICS_MAX).");
  w.Sample("leaseq_queue_gauges_max_queues", "", std::to_string(q->most));
  w.Family("leaseq_queue_gauges_refreshed_seconds", "gauge",
           "When the per-queue gauges were last refreshed, in seconds since the Unix epoch.");
  w.Sample("leaseq_queue_gauges_refreshed_seconds", "", number(q->refreshed_at));
  // Each row ties a metric to the QueueSample member it shows, so the loop below can write one
  // whole metric at a time across all queues. With no queues in the snapshot, just the headers go
  // out.
  const struct {
    const char* name;
    const char* help;
    int64_t QueueSample::*count;
  } counts[] = {
      {"leaseq_queue_ready_tasks", "Tasks free to take, by queue.", &QueueSample::ready},
      {"leaseq_queue_delayed_tasks", "Tasks not available yet, by queue.", &QueueSample::delayed},
      {"leaseq_queue_leased_tasks", "Tasks under a lease, by queue.", &QueueSample::leased},
      {"leaseq_queue_dead_tasks", "Dead tasks, by queue.", &QueueSample::dead},
  };
  for (const auto& c : counts) {
    w.Family(c.name, "gauge", c.help);
    for (const QueueSample& s : q->queues) {
      w.Sample(c.name, "queue=\"" + labelValue(s.queue) + "\"", std::to_string(s.*c.count));
    }
  }
  w.Family("leaseq_queue_oldest_ready_seconds", "gauge",
           "How long the task free the longest has waited, by queue.");
  for (const QueueSample& s : q->queues) {
    w.Sample("leaseq_queue_oldest_ready_seconds", "queue=\"" + labelValue(s.queue) + "\"",
             number(s.oldest_ready_seconds));
  }
}

}  // namespace

void PublishQueueSamples(QueueSamples samples) {
  // Built before the lock is taken, so the allocation does not lengthen the time it is held. A
  // reader still using the previous snapshot keeps that one until it is done.
  auto q = std::make_shared<const QueueSamples>(std::move(samples));
  Registry& r = registry();
  std::lock_guard lock(r.queues_mu);
  r.queues = std::move(q);
}

// Cells are read one after another while other threads may be adding, so an add made during the
// loop may or may not be included.
uint64_t Counter::Value() const noexcept {
  uint64_t total = 0;
  for (const Cell& c : cells_) total += c.v.load(std::memory_order_relaxed);
  return total;
}

// Finds the first bound not below `d`; bounds are inclusive, so 250000 ns lands in bucket 1 and
// 250001 ns in bucket 2. Anything over 30 s passes all 17 bounds and lands in the last bucket.
void Histogram::Observe(std::chrono::nanoseconds d) noexcept {
  const int64_t ns = d.count();
  size_t i = 0;
  while (i < kBoundsNs.size() && ns > kBoundsNs[i]) ++i;
  Stripe& s = stripes_[ThisThreadsStripe()];
  s.buckets[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration is counted in bucket 0 but adds nothing to the sum, where the unsigned
  // cast would make it enormous.
  s.sum_ns.fetch_add(static_cast<uint64_t>(std::max<int64_t>(ns, 0)), std::memory_order_relaxed);
}

// Adds the stripes bucket by bucket, then turns the counts into running totals: 3, 0, 2 become 3,
// 3, 5. Bucket and sum are separate atomics, so a concurrent Observe may show in one and not yet
// in the other.
Histogram::Snapshot Histogram::Read() const noexcept {
  Snapshot out;
  uint64_t sum_ns = 0;
  std::array<uint64_t, kBoundsNs.size() + 1> counts{};
  for (const Stripe& s : stripes_) {
    for (size_t i = 0; i < counts.size(); ++i)
      counts[i] += s.buckets[i].load(std::memory_order_relaxed);
    sum_ns += s.sum_ns.load(std::memory_order_relaxed);
  }
  uint64_t total = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    total += counts[i];
    out.cumulative[i] = total;
  }
  out.sum_seconds = static_cast<double>(sum_ns) / 1e9;
  return out;
}

void RouteStats::Record(int status, std::chrono::nanoseconds took) noexcept {
  // The check keeps the array index in range: status 404 uses slot 304. A status outside 100 to
  // 999 has no slot, but its duration is still recorded, so the histogram's count can exceed the
  // sum over statuses.
  if (status >= kFirstStatus && status <= kLastStatus) {
    stripes_[ThisThreadsStripe()].by_status[status - kFirstStatus].fetch_add(
        1, std::memory_order_relaxed);
  }
  durations_.Observe(took);
}

uint64_t RouteStats::Requests(int status) const noexcept {
  if (status < kFirstStatus || status > kLastStatus) return 0;
  uint64_t total = 0;
  for (const Stripe& s : stripes_) {
    total += s.by_status[status - kFirstStatus].load(std::memory_order_relaxed);
  }
  return total;
}

RouteStats& Route(std::string_view route) noexcept { return registry().routes.Get(route); }

Counter& Refused(int status) noexcept {
  // Sixteen characters hold any 32-bit int with its sign, so `ec` is not checked. The view points
  // into this stack buffer; Get copies it when it stores a new label.
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  return registry().refused.Get(std::string_view(digits, static_cast<size_t>(end - digits)));
}

Counter& Claims(ClaimOutcome outcome) { return registry().claims[static_cast<size_t>(outcome)]; }

Counter& TasksPut() { return registry().put; }
Counter& TasksFinished() { return registry().finished; }
Counter& TasksExtended() { return registry().extended; }
Counter& TasksReleased() { return registry().released; }
Counter& TasksFailed() { return registry().failed; }
Counter& TasksDeadLettered() { return registry().dead; }

// The name becomes a label kept for the life of the process, so it should come from a small fixed
// set and not carry ids or messages.
Counter& DatabaseErrors(std::string_view operation) noexcept {
  return registry().db_errors.Get(operation);
}

Gauge& OpenConnections() { return registry().connections; }
Gauge& WaitingTakes() { return registry().waiting; }

// Takes the registry's locks briefly, section by section, and never two at once. The sections do
// not depend on each other; their order only sets the order of the text.
std::string Render() {
  Writer w;
  writeRoutes(w);
  writeTasks(w);
  writeQueues(w);
  writeProcess(w);
  return w.str();
}

}  // namespace leaseq::metrics
