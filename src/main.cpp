// leaseq: named task queues in MongoDB, handed out to workers over HTTP (port 1239 unless
// LEASEQ_LISTEN says otherwise).
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/routers/routers.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/mongo/connect.h"
#include "app/utils/diag.h"
#include "app/utils/env.h"
#include "app/utils/listen.h"
#include "http/router.h"
#include "http/server.h"

namespace {

using HandlerFn = void (*)(leaseq::http::ResponseWriter&, leaseq::http::Request&);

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
    leaseq::WriteDiagnosticBlocking("invalid LEASEQ_LISTEN \"" + leaseq::GetEnv("LEASEQ_LISTEN", "") +
                            "\": expected \":PORT\", \"HOST:PORT\" or \"[IPv6]:PORT\" with "
                            "PORT from 0 to 65535\n");
    return 2;
  }
  leaseq::Connect();
  leaseq::CreateIndexes();
  raiseOpenFileLimit();

  static leaseq::http::Router router;
  router.Handle("/api/v1/take", static_cast<HandlerFn>(leaseq::Take));
  router.Handle("/api/v1/finish", static_cast<HandlerFn>(leaseq::Finish));
  router.Handle("/api/v1/put", static_cast<HandlerFn>(leaseq::Put));
  router.Handle("/api/v1/extend", static_cast<HandlerFn>(leaseq::Extend));
  router.Handle("/api/v1/release", static_cast<HandlerFn>(leaseq::Release));
  router.Handle("/api/v1/dead", static_cast<HandlerFn>(leaseq::Dead));
  router.Handle("/api/v1/redrive", static_cast<HandlerFn>(leaseq::Redrive));

  leaseq::http::Server server(
      [](leaseq::http::ResponseWriter& w, leaseq::http::Request& r) { router.ServeHTTP(w, r); });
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
