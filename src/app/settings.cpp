/*
 * Turns the LEASEQ_ environment variables into one Settings value, and ends the process at the
 * first one it cannot use. ReadSettings checks the variables in turn and hands a bad one to
 * refuse, which never returns, so the code after each check can use the value as it stands.
 * LoadTls then takes the filled Settings and builds the TLS context, relying on the certificate
 * and key having been checked as a pair. It shares describe with TlsReloadFailure, so a bad file
 * is worded alike at start and on reload, but a failed reload only yields text and does not exit.
 */
#include "app/settings.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "app/api/api.h"
#include "app/api/queue_gauges.h"
#include "app/storage/mongo/connect.h"
#include "app/utils/diag.h"
#include "app/utils/env.h"
#include "app/utils/listen.h"

namespace leaseq {
namespace {

[[noreturn]] void refuse(const std::string& line) {
  DropDriverCounterName();
  WriteDiagnosticBlocking(line + "\n");
  // Exit runs static destructors but does not unwind the stack, so the locals of the callers are
  // not destroyed.
  std::exit(2);
}

// The whole-number setting `name`, 0 when unset.
int64_t wholeNumber(const char* name, int64_t max) {
  // An empty optional means malformed. Unset arrives as 0 and is returned like any value, so each
  // caller decides whether 0 means no limit or a default.
  if (const std::optional<int64_t> v = GetEnvPositive(name, max)) return *v;
  refuse(std::string("invalid ") + name + " \"" + GetEnv(name, "") +
         "\": expected a whole number from 1 to " + std::to_string(max));
}

}  // namespace

Settings ReadSettings() {
  Settings s;
  s.allow_core_dumps = GetEnv("LEASEQ_ALLOW_CORE_DUMPS", "") == "1";
  // A malformed address is a setting to mend, not a port that happens to be taken.
  const std::optional<std::string> listen = ListenAddress();
  if (!listen) {
    refuse("invalid LEASEQ_LISTEN \"" + GetEnv("LEASEQ_LISTEN", "") +
           "\": expected \":PORT\", \"HOST:PORT\" or \"[IPv6]:PORT\" with PORT from 0 to 65535");
  }
  s.listen = *listen;
  // ListenAddress has already filled in a default, so only the variable itself can tell; one set
  // to an empty string counts as not given.
  s.listen_given = !GetEnv("LEASEQ_LISTEN", "").empty();
  // Limits for hostile or careless clients; none unless set.
  s.max_connections = static_cast<size_t>(wholeNumber("LEASEQ_MAX_CONNECTIONS", 10'000'000));
  s.idle_timeout = std::chrono::seconds(wholeNumber("LEASEQ_IDLE_TIMEOUT_S", 365 * 24 * 3600));
  const int64_t put_memory_mib = wholeNumber("LEASEQ_PUT_MEMORY_MIB", 1 << 20);
  // The cap of 1 << 20 MiB keeps the shift within 2^40 bytes. A setting of 64 gives 67108864.
  s.put_memory_bytes =
      put_memory_mib > 0 ? static_cast<size_t>(put_memory_mib) << 20 : api::kDefaultPutMemory;
  const std::optional<int64_t> timeout = GetEnvPositive("LEASEQ_DB_TIMEOUT_MS", INT32_MAX);
  if (!timeout) {
    refuse("invalid LEASEQ_DB_TIMEOUT_MS \"" + GetEnv("LEASEQ_DB_TIMEOUT_MS", "") +
           "\": expected a whole number of milliseconds from 1 to 2147483647");
  }
  // Lossless, as the value was capped at INT32_MAX when read.
  s.database_timeout_ms = static_cast<int32_t>(*timeout);
  // A "yes" or "true" that silently left the console off would look like a broken one.
  const std::string console = GetEnv("LEASEQ_CONSOLE", "");
  if (console != "" && console != "0" && console != "1") {
    refuse("invalid LEASEQ_CONSOLE \"" + console + "\": expected 1 (served) or 0 (not served)");
  }
  s.console = console == "1";
  s.strict_bodies = GetEnv("LEASEQ_STRICT_BODIES", "") == "1";
  s.error_reasons = GetEnv("LEASEQ_ERROR_REASONS", "") == "1";
  // An explicit "0" skips the block and leaves the field at its initial 0, no gauges. Unset goes
  // in, reads as 0 and becomes the default; "500" gives 500.
  if (GetEnv("LEASEQ_QUEUE_METRICS_MAX", "") != "0") {
    const std::optional<int64_t> most = GetEnvPositive("LEASEQ_QUEUE_METRICS_MAX", 100'000);
    if (!most) {
      refuse("invalid LEASEQ_QUEUE_METRICS_MAX \"" + GetEnv("LEASEQ_QUEUE_METRICS_MAX", "") +
             "\": expected 0 (no per-queue gauges) or a whole number from 1 to 100000");
    }
    s.queue_gauges_max = *most > 0 ? *most : api::kDefaultQueueGaugesMax;
  }
  const int64_t period = wholeNumber("LEASEQ_QUEUE_METRICS_PERIOD_S", 24 * 3600);
  s.queue_gauges_period =
      period > 0 ? std::chrono::seconds(period) : api::kDefaultQueueGaugesPeriod;
  // The 1 is widened first because shifting a 32-bit int by 36 is undefined; the cap is
  // 68719476736 bytes.
  s.max_body_bytes = static_cast<uint64_t>(wholeNumber("LEASEQ_MAX_BODY_BYTES", int64_t{1} << 36));
  if (std::string path = GetEnv("LEASEQ_TOKENS_FILE", ""); !path.empty()) {
    if (const Status loaded = auth::Tokens::Load(std::move(path), &s.tokens); !loaded.ok()) {
      refuse(std::string(loaded.message()));
    }
  }
  s.tls.cert = GetEnv("LEASEQ_TLS_CERT_FILE", "");
  s.tls.key = GetEnv("LEASEQ_TLS_KEY_FILE", "");
  s.tls.client_ca = GetEnv("LEASEQ_TLS_CLIENT_CA_FILE", "");
  // True when exactly one of the two is set. With only the certificate given, the line names
  // LEASEQ_TLS_KEY_FILE as invalid and LEASEQ_TLS_CERT_FILE as the reason.
  if (s.tls.cert.empty() != s.tls.key.empty()) {
    const char* unset = s.tls.cert.empty() ? "LEASEQ_TLS_CERT_FILE" : "LEASEQ_TLS_KEY_FILE";
    const char* set = s.tls.cert.empty() ? "LEASEQ_TLS_KEY_FILE" : "LEASEQ_TLS_CERT_FILE";
    refuse(std::string("invalid ") + unset + " \"\": expected a file name, as " + set + " is set");
  }
  // Testing the certificate is enough: past the check above, the key is empty whenever it is.
  if (!s.tls.client_ca.empty() && s.tls.cert.empty()) {
    refuse("invalid LEASEQ_TLS_CLIENT_CA_FILE \"" + s.tls.client_ca +
           "\": expected LEASEQ_TLS_CERT_FILE and LEASEQ_TLS_KEY_FILE beside it");
  }
  return s;
}

namespace {

// What the line about `error` says: the setting that names the file, the file and why.
std::string describe(const http::TlsFiles& files, const http::TlsError& error) {
  using File = http::TlsError::File;
  // This chain and the one for the path must stay in step; any other File value falls through to
  // the client CA in both.
  const char* name = error.file == File::kCert  ? "LEASEQ_TLS_CERT_FILE"
                     : error.file == File::kKey ? "LEASEQ_TLS_KEY_FILE"
                                                : "LEASEQ_TLS_CLIENT_CA_FILE";
  const std::string& path = error.file == File::kCert  ? files.cert
                            : error.file == File::kKey ? files.key
                                                       : files.client_ca;
  return std::string("invalid ") + name + " \"" + path + "\": " + error.reason;
}

}  // namespace

std::shared_ptr<http::TlsContext> LoadTls(const Settings& s) {
  if (s.tls.cert.empty()) return nullptr;
  http::TlsError error;
  std::shared_ptr<http::TlsContext> tls = http::TlsContext::Load(s.tls, error);
  if (!tls) refuse(describe(s.tls, error));
  return tls;
}

std::string TlsReloaded(const Settings& s) {
  return "TLS certificate and key reloaded from LEASEQ_TLS_CERT_FILE (" + s.tls.cert +
         ") and LEASEQ_TLS_KEY_FILE (" + s.tls.key + ")\n";
}

// Ends in a newline of its own, which describe leaves off because refuse adds one.
std::string TlsReloadFailure(const Settings& s, const http::TlsError& error) {
  return "TLS certificate and key not reloaded, those read before stay in use: " +
         describe(s.tls, error) + "\n";
}

}  // namespace leaseq
