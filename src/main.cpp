// leaseq: named task queues in MongoDB, handed out to workers over HTTP (port 1239 unless
// LEASEQ_LISTEN says otherwise).
#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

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
