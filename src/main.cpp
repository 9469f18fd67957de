// leaseq: named task queues in MongoDB, handed out to workers over HTTP (port 1239 unless
// LEASEQ_LISTEN says otherwise).
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/api/api.h"
#include "app/api/body.h"
#include "app/api/metered.h"
#include "app/api/queue_gauges.h"
#include "app/api/reasons.h"
#include "app/console/console.h"
#include "app/settings.h"
#include "app/storage/pauses.h"
#include "app/storage/store.h"
#include "app/utils/diag.h"
#include "app/utils/hangup.h"
#include "http/router.h"
#include "http/server.h"
#include "memory/budget.h"
#include "version.h"

namespace {

// Every idle keep-alive client holds a descriptor; take what the hard limit allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

constexpr char kHelp[] =
    "usage: leaseq [--help | --version]\n"
    "\n"
    "Serves named task queues kept in MongoDB over HTTP, until it is killed. It takes no\n"
    "other arguments; the environment sets it up:\n"
    "  LEASEQ_LISTEN          where to listen (:1239)\n"
    "  MONGO_HOST             the MongoDB server, port 27017 (localhost)\n"
    "  MONGO_PASSWORD         the password of the database user mongo, or\n"
    "  MONGO_PASSWORD_FILE    a file holding it (/etc/leaseq/mongo-password)\n"
    "  MONGO_URI              a whole connection string instead of the three above\n"
    "  LEASEQ_DB_TIMEOUT_MS   bound on each request's wait for the database (none; 5000 is\n"
    "                         sensible: without it a request can wait 30 s for a server)\n"
    "  LEASEQ_STRICT_BODIES   1: a body member an endpoint does not know answers 400\n"
    "  LEASEQ_ERROR_REASONS   1: a 400 or 500 says why in a short JSON body\n"
    "  LEASEQ_CONSOLE         1: a web console at /console\n"
    "  LEASEQ_TOKENS_FILE     API tokens: who may use which endpoints on which queues\n"
    "  LEASEQ_TLS_CERT_FILE   with LEASEQ_TLS_KEY_FILE: HTTPS only, this certificate chain\n"
    "  LEASEQ_TLS_KEY_FILE    and its key (PEM); SIGHUP reads them again\n"
    "and more (LEASEQ_MAX_CONNECTIONS, LEASEQ_IDLE_TIMEOUT_S, ...): the README's Settings\n"
    "describes each. Standard error holds the connection string (password as ***), what\n"
    "went wrong at start, and a line for each claimed task.\n";

// Other threads (the pause cache, index retries, handlers) may be inside libmongoc or OpenSSL
// when serving ends: exit's cleanup (OpenSSL's own at-exit handler, the statics of main)
// would free what they use, and the process died of SIGSEGV instead of ending with 0.
[[noreturn]] void endServing() {
  std::fflush(nullptr);
  std::_Exit(0);
}

// --help and --version answer without starting anything; any other argument is ignored,
// as it always was.
bool AnswersArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return true;
    }
    if (a == "--version") {
      std::fputs("leaseq " LEASEQ_VERSION "\n", stdout);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace leaseq;
  if (AnswersArgument(argc, argv)) return 0;
  static const Settings kSettings = ReadSettings();
  const std::shared_ptr<http::TlsContext> tls = LoadTls(kSettings);
  // A core dump, or a debugger of the same user, would read the password out of memory.
  if (!kSettings.allow_core_dumps) prctl(PR_SET_DUMPABLE, 0);
  // Large blocks come from the system and go back to it when freed. glibc would otherwise
  // raise this threshold after the first large block is freed, and keep the memory of every
  // later one in its arenas for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // What SIGHUP reads again. Watched before any thread exists, so that every thread blocks
  // the signal; with nothing to read again, SIGHUP keeps its default action.
  std::vector<std::function<void()>> reloads;
  if (auth::Tokens* tokens = kSettings.tokens.get())
    reloads.push_back([tokens] { tokens->Reload(); });
  if (tls) {
    reloads.push_back([tls] {
      http::TlsError error;
      try {
        WriteDiagnosticBlocking(tls->Reload(error) ? TlsReloaded(kSettings)
                                                   : TlsReloadFailure(kSettings, error));
      } catch (...) {
        // Losing the line must not end the process; the reload itself is done or not.
      }
    });
  }
  if (!reloads.empty()) {
    WatchHangups([reloads = std::move(reloads)] {
      for (const std::function<void()>& reload : reloads) reload();
    });
  }
  // Lives as long as the process, which ends by being killed: the client is never closed.
  Store& store = *OpenStore(kSettings.database_timeout_ms).release();
  store.CreateIndexes();
  // After the indexes, not beside them, so that what the two clients leave in memory does
  // not depend on how their threads met. Together they hold the listener back only while
  // the database is silent: about four seconds at most.
  const Readiness ready = store.Ping(std::chrono::steady_clock::now() + kPingBound);
  ReportAtStart(ready);
  raiseOpenFileLimit();

  static MemoryBudget put_memory(kSettings.put_memory_bytes);
  // Like the store, never destroyed: their threads may be waiting for the database when the
  // process ends, and nothing needs them stopped.
  PauseCache& pauses = *new PauseCache(store);
  // Takes then know the pauses from the first; a database that did not answer the ping
  // holds nothing back (takes fail until it answers anyway).
  if (ready == Readiness::kReady)
    pauses.AwaitFirstRead(std::chrono::steady_clock::now() + kPingBound);
  static const api::Service kService{store, put_memory, &pauses, kSettings.tokens.get()};
  api::SetStrictBodies(kSettings.strict_bodies);
  api::SetErrorReasons(kSettings.error_reasons);
  if (kSettings.queue_gauges_max > 0) {
    // Kept where the leak checker sees it; volatile, so the store is not left out.
    [[maybe_unused]] static api::QueueGauges* volatile gauges =
        new api::QueueGauges(store, kSettings.queue_gauges_max, kSettings.queue_gauges_period);
  }
  static http::Router router;
  api::RegisterRoutes(router, kService);
  if (kSettings.console) console::RegisterConsole(router);

  http::Server server(
      api::MeteredRoot([](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); }));
  static api::ServerMetrics observer;
  server.SetObserver(&observer);
  // The health checks answer while a stalled database holds every handler thread.
  server.SetUrgent([](std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    return path == "/healthz" || path == "/readyz";
  });
  server.SetMaxConnections(kSettings.max_connections);
  server.SetIdleTimeout(kSettings.idle_timeout);
  server.SetMaxBodyBytes(kSettings.max_body_bytes);
  server.SetTls(tls);
  // An accept failure logged into a standard error nobody drains must not stop accepting.
  server.SetErrorLog([](std::string_view line) { WriteDiagnostic(line); });
  // Whether listening fails at once or serving ends later, the process just ends, with
  // status 0. Only an address chosen through LEASEQ_LISTEN is worth a word on why.
  if (const Status listening = server.Listen(kSettings.listen); !listening.ok()) {
    if (kSettings.listen_given) {
      WriteDiagnosticBlocking("cannot listen on " + kSettings.listen + ": " +
                              std::string(listening.message()) + "\n");
    }
    endServing();
  }
  server.Serve();
  endServing();
}
