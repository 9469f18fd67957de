// The service's settings, read from the environment once, at start. The database's own
// (MONGO_URI, MONGO_HOST, MONGO_PASSWORD, MONGO_PASSWORD_FILE) are not among them: they
// hold secrets, which OpenStore takes from the environment itself and wipes once the
// client holds its copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/auth/tokens.h"
#include "http/tls.h"

namespace leaseq {

struct Settings {
  std::string listen;                    // LEASEQ_LISTEN: ":PORT", "HOST:PORT" or "[IPv6]:PORT"
  bool listen_given = false;             // set, rather than the default ":1239"
  size_t max_connections = 0;            // LEASEQ_MAX_CONNECTIONS; 0: no limit
  std::chrono::seconds idle_timeout{0};  // LEASEQ_IDLE_TIMEOUT_S; 0: no limit
  size_t put_memory_bytes = 0;           // LEASEQ_PUT_MEMORY_MIB, in bytes
  bool allow_core_dumps = false;         // LEASEQ_ALLOW_CORE_DUMPS=1
  int32_t database_timeout_ms = 0;       // LEASEQ_DB_TIMEOUT_MS; 0: the driver's own waits
  bool console = false;                  // LEASEQ_CONSOLE=1: /console served, / redirected
  bool strict_bodies = false;            // LEASEQ_STRICT_BODIES=1 (app/api/body.h)
  bool error_reasons = false;            // LEASEQ_ERROR_REASONS=1 (app/api/reasons.h)
  int64_t queue_gauges_max = 0;          // LEASEQ_QUEUE_METRICS_MAX; 0 ("0"): no gauges
  std::chrono::seconds queue_gauges_period{0};  // LEASEQ_QUEUE_METRICS_PERIOD_S
  uint64_t max_body_bytes = 0;                  // LEASEQ_MAX_BODY_BYTES; 0: no limit
  std::unique_ptr<auth::Tokens> tokens;         // read from LEASEQ_TOKENS_FILE; null: none asked
  // LEASEQ_TLS_CERT_FILE, LEASEQ_TLS_KEY_FILE, LEASEQ_TLS_CLIENT_CA_FILE; `cert` empty:
  // plain HTTP. Both or neither of the first two, and the third only with them.
  http::TlsFiles tls;
};

// Reads them in this order, so that of several malformed settings the first is named: a
// malformed one (or a token file that cannot be read or parsed) ends the start with one
// line on standard error and exit status 2.
Settings ReadSettings();

// The TLS context that `s.Tls` names, null when it names none; a file that cannot be read
// or used, or a key that is not the certificate's, ends the start as a malformed setting
// does.
std::shared_ptr<http::TlsContext> LoadTls(const Settings& s);

// The lines that say a reload of `s.Tls` was done, or why it failed, newline included.
std::string TlsReloaded(const Settings& s);
std::string TlsReloadFailure(const Settings& s, const http::TlsError& error);

}  // namespace leaseq
