// leaseq: named task queues in MongoDB, handed out to workers over HTTP (port 1239 unless
// LEASEQ_LISTEN says otherwise).
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/api/api.h"
#include "app/api/metered.h"
#include "app/settings.h"
#include "app/storage/store.h"
#include "app/utils/diag.h"
#include "app/utils/hangup.h"
#include "http/router.h"
#include "http/server.h"
#include "json/budget.h"

namespace {

// Every idle keep-alive client holds a descriptor; take what the hard limit allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  using namespace leaseq;
  const Settings settings = ReadSettings();
  // A core dump, or a debugger of the same user, would read the password out of memory.
  if (!settings.AllowCoreDumps) prctl(PR_SET_DUMPABLE, 0);
  // Large blocks come from the system and go back to it when freed. glibc would otherwise
  // raise this threshold after the first large block is freed, and keep the memory of every
  // later one in its arenas for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // What SIGHUP reads again. Watched before any thread exists, so that every thread blocks
  // the signal; with nothing to read again, SIGHUP keeps its default action.
  std::vector<std::function<void()>> reloads;
  if (auth::Tokens* tokens = settings.Tokens.get())
    reloads.push_back([tokens] { tokens->Reload(); });
  if (!reloads.empty()) {
    WatchHangups([reloads = std::move(reloads)] {
      for (const std::function<void()>& reload : reloads) reload();
    });
  }
  // Lives as long as the process, which ends by being killed: the client is never closed.
  Store& store = *OpenStore(settings.DatabaseTimeoutMs).release();
  store.CreateIndexes();
  // After the indexes, not beside them, so that what the two clients leave in memory does
  // not depend on how their threads met. Together they hold the listener back only while
  // the database is silent: about four seconds at most.
  ReportAtStart(store.Ping(std::chrono::steady_clock::now() + kPingBound));
  raiseOpenFileLimit();

  static json::MemoryBudget putMemory(settings.PutMemoryBytes);
  static const api::Service service{store, putMemory, settings.Tokens.get()};
  static http::Router router;
  api::RegisterRoutes(router, service);

  http::Server server(
      api::MeteredRoot([](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); }));
  static api::ServerMetrics observer;
  server.SetObserver(&observer);
  // The health checks answer while a stalled database holds every handler thread.
  server.SetUrgent([](std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    return path == "/healthz" || path == "/readyz";
  });
  server.SetMaxConnections(settings.MaxConnections);
  server.SetIdleTimeout(settings.IdleTimeout);
  server.SetMaxBodyBytes(settings.MaxBodyBytes);
  // An accept failure logged into a standard error nobody drains must not stop accepting.
  server.SetErrorLog([](std::string_view line) { WriteDiagnostic(line); });
  // Whether listening fails at once or serving ends later, the process just ends, with
  // status 0. Only an address chosen through LEASEQ_LISTEN is worth a word on why.
  if (const std::error_code ec = server.Listen(settings.Listen); ec) {
    if (settings.ListenGiven) {
      WriteDiagnosticBlocking("cannot listen on " + settings.Listen + ": " + ec.message() + "\n");
    }
    return 0;
  }
  server.Serve();
  return 0;
}
