// leaseq: named task queues in MongoDB, handed out to workers over HTTP (port 1239 unless
// LEASEQ_LISTEN says otherwise).
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

#include "app/routers/metered.h"
#include "app/routers/routers.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/mongo/connect.h"
#include "app/storage/mongo/ping.h"
#include "app/utils/diag.h"
#include "app/utils/env.h"
#include "app/utils/listen.h"
#include "http/router.h"
#include "http/server.h"

namespace {

// Every idle keep-alive client holds a descriptor; take what the hard limit allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The whole-number setting `name`, 0 when unset. A malformed one is a setting to mend: one
// line says so and the start ends with status 2.
int64_t limitSetting(const char* name, int64_t max) {
  if (const std::optional<int64_t> v = leaseq::GetEnvPositive(name, max)) return *v;
  leaseq::WriteDiagnosticBlocking(
      std::string("invalid ") + name + " \"" + leaseq::GetEnv(name, "") +
      "\": expected a whole number from 1 to " + std::to_string(max) + "\n");
  std::exit(2);
}

}  // namespace

int main() {
  // A core dump, or a debugger of the same user, would read the password out of memory.
  if (leaseq::GetEnv("LEASEQ_ALLOW_CORE_DUMPS", "") != "1") prctl(PR_SET_DUMPABLE, 0);
  // A malformed address is a setting to mend, not a port that happens to be taken.
  const std::optional<std::string> listen = leaseq::ListenAddress();
  if (!listen) {
    leaseq::WriteDiagnosticBlocking("invalid LEASEQ_LISTEN \"" +
                                    leaseq::GetEnv("LEASEQ_LISTEN", "") +
                                    "\": expected \":PORT\", \"HOST:PORT\" or \"[IPv6]:PORT\" with "
                                    "PORT from 0 to 65535\n");
    return 2;
  }
  // Limits for hostile or careless clients; none unless set.
  const int64_t maxConnections = limitSetting("LEASEQ_MAX_CONNECTIONS", 10'000'000);
  const int64_t idleSeconds = limitSetting("LEASEQ_IDLE_TIMEOUT_S", 365 * 24 * 3600);
  const int64_t putMemoryMib = limitSetting("LEASEQ_PUT_MEMORY_MIB", 1 << 20);
  leaseq::SetPutMemory(putMemoryMib > 0 ? static_cast<size_t>(putMemoryMib) << 20
                                        : leaseq::kDefaultPutMemory);
  // Large blocks come from the system and go back to it when freed. glibc would otherwise
  // raise this threshold after the first large block is freed, and keep the memory of every
  // later one in its arenas for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  leaseq::Connect();
  leaseq::CreateIndexes();
  // After the indexes, not beside them, so that what the two clients leave in memory does
  // not depend on how their threads met. Together they hold the listener back only while
  // the database is silent: about four seconds at most.
  leaseq::ReportAtStart(leaseq::Ping(std::chrono::steady_clock::now() + leaseq::kPingBound));
  raiseOpenFileLimit();

  static leaseq::http::Router router;
  leaseq::RegisterRoutes(router);

  leaseq::http::Server server(leaseq::MeteredRoot(
      [](leaseq::http::ResponseWriter& w, leaseq::http::Request& r) { router.ServeHTTP(w, r); }));
  static leaseq::ServerMetrics observer;
  server.SetObserver(&observer);
  server.SetMaxConnections(static_cast<size_t>(maxConnections));
  server.SetIdleTimeout(std::chrono::seconds(idleSeconds));
  // An accept failure logged into a standard error nobody drains must not stop accepting.
  server.SetErrorLog([](std::string_view line) { leaseq::WriteDiagnostic(line); });
  // Whether listening fails at once or serving ends later, the process just ends, with
  // status 0. Only an address chosen through LEASEQ_LISTEN is worth a word on why.
  if (const std::error_code ec = server.Listen(*listen); ec) {
    if (!leaseq::GetEnv("LEASEQ_LISTEN", "").empty()) {
      leaseq::WriteDiagnosticBlocking("cannot listen on " + *listen + ": " + ec.message() + "\n");
    }
    return 0;
  }
  server.Serve();
  return 0;
}
