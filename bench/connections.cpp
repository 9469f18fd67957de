#include "connections.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "histogram.h"
#include "http_client.h"
#include "proc_stats.h"

namespace leaseq::bench {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Held {
  HttpClient http;
  bool waiting = false;
  std::string take;  // what a waiting connection sends again once answered
  Clock::time_point sent;
};

// What happened to the held connections since they were opened.
struct HoldCounts {
  long long idle_dropped = 0, waiting_dropped = 0;
  long long expired = 0;  // waiting takes answered {"task":null} after their wait
  long long early = 0;    // answered {"task":null} well before it
  long long tasks = 0, errors = 0;
  long long refused = 0;  // waiting takes answered 503: over the server's limit
};

// Reads the answer of a waiting take that poll found readable and sends the take again;
// false when the connection is over (counted as refused for a 503).
bool Rewait(Held* h, int wait, HoldCounts* n) {
  HttpResponse r;
  std::string err;
  if (!h->http.ReadResponse(false, &r, &err)) {
    ++n->waiting_dropped;
    return false;
  }
  const double waited = Seconds(Clock::now() - h->sent);
  if (r.status == 503) {
    ++n->refused;
    return false;
  }
  if (r.status != 200) {
    ++n->errors;
  } else if (r.body.find("\"task\":null") == std::string::npos) {
    ++n->tasks;
  } else if (waited >= wait - 1) {
    ++n->expired;
  } else {
    ++n->early;
  }
  h->sent = Clock::now();
  if (!r.close && h->http.conn().WriteAll(h->take, &err)) return true;
  ++n->waiting_dropped;
  return false;
}

// Serves the held connections until `until` or a signal on `sigfd`; true on a signal.
bool Serve(std::vector<Held>* held, int sigfd, int wait, Clock::time_point until, HoldCounts* n) {
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  for (;;) {
    fds.assign(1, pollfd{sigfd, POLLIN, 0});
    which.clear();
    for (size_t i = 0; i < held->size(); ++i) {
      if ((*held)[i].http.conn().IsOpen()) {
        fds.push_back({(*held)[i].http.conn().fd(), POLLIN, 0});
        which.push_back(i);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    int rc =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 200)));
    if (rc <= 0) continue;
    if (fds[0].revents != 0) return true;
    for (size_t k = 1; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Held& h = (*held)[which[k - 1]];
      // An idle connection has nothing to read: anything at all means the server ended it.
      if (!h.waiting) ++n->idle_dropped;
      if (!h.waiting || !Rewait(&h, wait, n)) h.http.conn().Close();
    }
  }
}

long long OpenCount(const std::vector<Held>& held, bool waiting) {
  return std::count_if(held.begin(), held.end(), [&](const Held& h) {
    return h.waiting == waiting && h.http.conn().IsOpen();
  });
}

}  // namespace

std::string WaitingTake(const std::string& queue, int wait) {
  return "GET /api/v1/take HTTP/1.1\r\nHost: bench\r\nqueue: " + queue +
         "\r\nwait: " + std::to_string(wait) + "\r\n\r\n";
}

int RunHold(const Options& o) {
  const auto port = static_cast<uint16_t>(o.Int("port", 1239));
  const long long idle = o.Int("idle", 1000), waiting = o.Int("waiting", 0);
  const long long queues = std::max(1LL, o.Int("queues", 1));
  const long long hosts = std::max(1LL, o.Int("hosts", 1));
  const std::string prefix = o.Str("queue", "hold");
  const int wait = static_cast<int>(o.Int("wait", 60));
  const auto pid = static_cast<pid_t>(o.Int("pid", 0));
  const long long max_threads = o.Int("max-threads", 0);
  const double max_seconds = o.Num("max-seconds", 120);
  // Blocked before anything else so that only the signalfd sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int sigfd = signalfd(-1, &set, SFD_CLOEXEC);

  // A request that never reaches the database makes each idle connection a served one
  // waiting for its next request rather than one still waiting to be accepted.
  const std::string served = FormatRequest("POST", "/api/v1/finish", "", "{\"id\":\"x\"}");
  std::vector<Held> held;
  held.reserve(static_cast<size_t>(idle + waiting));
  long long refused = 0, tried = 0;
  std::string stopped = "no", err;
  const auto t0 = Clock::now();
  for (; tried < idle + waiting; ++tried) {
    if (tried % 64 == 0) {
      if (Seconds(Clock::now() - t0) > max_seconds) {
        stopped = "time";
        break;
      }
      // A thread per connection takes a process id of the machine's shared supply.
      if (max_threads > 0 && pid > 0 && StatusField(pid, "Threads") > max_threads) {
        stopped = "threads";
        break;
      }
    }
    const bool w = tried >= idle;
    held.push_back({HttpClient("127.0.0." + std::to_string(1 + tried % hosts), port, 10), w,
                    w ? WaitingTake(prefix + "-" + std::to_string(tried % queues), wait) : "",
                    Clock::now()});
    Held& h = held.back();
    HttpResponse r;
    bool ok;
    if (w) {
      ok = h.http.EnsureConnected(&err) && h.http.conn().WriteAll(h.take, &err);
    } else {
      ok = h.http.RoundTrip(served, &r, &err);
      if (ok && r.status == 503) {  // over the server's limit: refused, and closed
        ++refused;
        held.pop_back();
        continue;
      }
      ok = ok && !r.close;
    }
    if (!ok) {
      // The server has reached a limit; more attempts would each wait for the timeout.
      std::fprintf(stderr, "loadgen: hold: connection %lld: %s\n", tried + 1,
                   err.empty() ? "server closed the connection" : err.c_str());
      held.pop_back();
      stopped = "failed";
      break;
    }
  }
  const double open_seconds = Seconds(Clock::now() - t0);
  HoldCounts n;
  // A moment for the server to end what it cannot keep, before counting what is held.
  bool signalled = Serve(&held, sigfd, wait, Clock::now() + std::chrono::seconds(1), &n);
  std::printf(
      "idle=%lld waiting=%lld refused=%lld failed=%lld stopped=%s open_seconds=%.2f "
      "threads_at_open=%lld\n",
      OpenCount(held, false), OpenCount(held, true), refused + n.refused,
      idle + waiting - OpenCount(held, false) - OpenCount(held, true) - refused - n.refused,
      stopped.c_str(), open_seconds,
      pid > 0 ? static_cast<long long>(StatusField(pid, "Threads")) : -1LL);
  std::fflush(stdout);
  if (!signalled) signalled = Serve(&held, sigfd, wait, Clock::time_point::max(), &n);
  std::printf(
      "held_idle=%lld held_waiting=%lld idle_dropped=%lld waiting_dropped=%lld expired=%lld "
      "early=%lld tasks=%lld errors=%lld refused=%lld\n",
      OpenCount(held, false), OpenCount(held, true), n.idle_dropped, n.waiting_dropped, n.expired,
      n.early, n.tasks, n.errors, n.refused);
  ::close(sigfd);
  return 0;
}

int RunFresh(const Options& o) {
  const std::string host = o.Str("host", "127.0.0.1");
  const auto port = static_cast<uint16_t>(o.Int("port", 1239));
  const long long clients = o.Int("clients", 200);
  const std::string what = o.Str("request", "healthz");
  if (what != "healthz" && what != "put") {
    std::fprintf(stderr, "loadgen: --request must be healthz or put\n");
    return 2;
  }
  const std::string req = what == "put"
                              ? FormatRequest("POST", "/api/v1/put", o.Str("queue", "fresh"),
                                              R"({"payload":{"n":1},"seconds_to_execute":60})")
                              : FormatRequest("GET", "/healthz", "", "");
  const int want = what == "put" ? 202 : 200;
  Histogram h;
  long long errors = 0;
  std::string first_error;
  for (long long i = 0; i < clients; ++i) {
    HttpClient http(host, port, 10);
    HttpResponse r;
    std::string err;
    const auto t0 = Clock::now();
    const bool ok = http.RoundTrip(req, &r, &err) && r.status == want;
    const auto t1 = Clock::now();
    if (!ok) {
      if (errors++ == 0) first_error = err.empty() ? "status " + std::to_string(r.status) : err;
      continue;
    }
    h.Record(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  std::printf("request=%s samples=%llu p50_us=%.1f p99_us=%.1f max_us=%.1f errors=%lld\n",
              what.c_str(), static_cast<unsigned long long>(h.Count()), h.Quantile(0.5) / 1000.0,
              h.Quantile(0.99) / 1000.0, static_cast<double>(h.Max()) / 1000.0, errors);
  if (errors > 0) std::fprintf(stderr, "loadgen: fresh: %s\n", first_error.c_str());
  return errors == 0 ? 0 : 1;
}

}  // namespace leaseq::bench
