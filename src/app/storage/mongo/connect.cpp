#include "app/storage/mongo/connect.h"

#include <malloc.h>
#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unicode/uclean.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/mongo/client.h"
#include "app/utils/diag.h"
#include "app/utils/env.h"
#include "app/utils/secret.h"

namespace leaseq {
namespace {

constexpr const char* kDefaultPasswordFile = "/etc/leaseq/mongo-password";
constexpr const char* kDefaultHost = "localhost";
constexpr const char* kDatabaseName = "queues";

[[noreturn]] void fatal(std::string line) {
  line += '\n';
  WriteDiagnosticBlocking(line);
  std::_Exit(2);
}

// Appends the connection string to `out`, sized once so that a Secret never regrows.
template <class String>
void appendConnectionString(String& out, std::string_view password, std::string_view host) {
  static constexpr std::string_view kScheme = "mongodb://mongo:", kPort = ":27017/";
  out.reserve(out.size() + kScheme.size() + password.size() + 1 + host.size() + kPort.size());
  out.append(kScheme).append(password).append(1, '@').append(host).append(kPort);
}

std::string_view view(const Secret& s) { return {s.str().data(), s.size()}; }

// The password from MONGO_PASSWORD, else from the deployment's password file. The
// variable leaves the environment: /proc/<pid>/environ no longer shows it.
Secret readPassword() {
  Secret password = TakeSecretFromEnv("MONGO_PASSWORD");
  if (!password.empty()) return password;
  std::string path = GetEnv("MONGO_PASSWORD_FILE", kDefaultPasswordFile);
  ReadSecretFile(path, &password);
  Secret::String& p = password.str();
  if (p.ends_with('\n')) {
    p.pop_back();
    if (p.ends_with('\r')) p.pop_back();
  }
  if (password.empty()) {
    fatal("no database password: MONGO_PASSWORD is unset or empty and MONGO_PASSWORD_FILE (" +
          path + ") gives none");
  }
  return password;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// libmongoc 1.23 splits the user info at the first "@" and so takes "a@b" as the
// password "a"; such a string must be refused, so the reserved characters are checked
// here first. Sets `decoded` to the percent-decoded password; false after setting `reason`.
bool checkUserInfo(std::string_view password, Secret* decoded, std::string* reason) {
  decoded->str().reserve(password.size());
  for (size_t i = 0; i < password.size(); ++i) {
    char c = password[i];
    if (c == ':' || c == '/' || c == '@') {
      *reason = std::string("password must not hold an unescaped \"") + c + "\"";
      return false;
    }
    if (c == '%') {
      int hi = i + 1 < password.size() ? hexValue(password[i + 1]) : -1;
      int lo = i + 2 < password.size() ? hexValue(password[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        *reason = "invalid percent-escape in password";
        return false;
      }
      decoded->str() += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    decoded->str() += c;
  }
  return true;
}

// libmongoc lets a host through with a port of its own ("db1:5", before ":27017") or
// with options of its own ("db1/?x=1"); an "@" would move the split of the user info.
bool checkHost(std::string_view host, std::string* reason) {
  bool bracketed = host.starts_with('[');
  size_t close = bracketed ? host.find(']') : std::string_view::npos;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    bool inBrackets = bracketed && i < close;
    if (c == '?' || c == '@' || (c == ':' && !inBrackets)) {
      *reason = std::string("host must not hold \"") + c + "\"" +
                (c == ':' ? " outside the brackets of an IPv6 address" : "");
      return false;
    }
  }
  return true;
}

// The server prepares the password with SASLprep for SCRAM-SHA-256, and libmongoc
// would only find out at the first authentication; refuse it at start instead.
bool checkSaslPrep(const Secret& password, std::string* reason) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, password.str().data(), static_cast<int32_t>(password.size()),
                &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    *reason = "password is not valid UTF-8";
    return false;
  }
  status = U_ZERO_ERROR;
  Secret16 utf16;
  utf16.str().resize(static_cast<size_t>(len16));
  u_strFromUTF8(utf16.str().data(), len16, nullptr, password.str().data(),
                static_cast<int32_t>(password.size()), &status);
  if (U_FAILURE(status)) {
    *reason = "password is not valid UTF-8";
    return false;
  }
  std::unique_ptr<UStringPrepProfile, decltype(&usprep_close)> profile(
      usprep_openByType(USPREP_RFC4013_SASLPREP, &status), &usprep_close);
  if (U_FAILURE(status)) {
    *reason = std::string("SASLprep is unavailable: ") + u_errorName(status);
    return false;
  }
  // A client prepares the password as a query string: unassigned code points pass.
  Secret16 out;
  out.str().resize(utf16.size() * 4 + 16);
  UParseError parseError;
  int32_t n = usprep_prepare(profile.get(), utf16.c_str(), static_cast<int32_t>(utf16.size()),
                             out.str().data(), static_cast<int32_t>(out.size()),
                             USPREP_ALLOW_UNASSIGNED, &parseError, &status);
  explicit_bzero(&parseError, sizeof parseError);  // it quotes the input around an error
  if (U_FAILURE(status)) {
    *reason = std::string("password refused by SASLprep (") + u_errorName(status) + ")";
    return false;
  }
  if (n == 0) {
    *reason = "password refused by SASLprep (it maps to nothing)";
    return false;
  }
  return true;
}

// libmongoc quotes the password in some of its messages.
std::string masked(std::string text, std::string_view password) {
  for (size_t at = text.find(password); !password.empty() && at != std::string::npos;
       at = text.find(password, at)) {
    text.replace(at, password.size(), "***");
    at += 3;
  }
  return text;
}

// Maps the client settings of this service onto libmongoc. Where libmongoc already
// behaves so by default the option is still set, to state it.
void applySettings(mongoc_uri_t* uri) {
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 30000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 30000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, 10000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_LOCALTHRESHOLDMS, 15);
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYREADS, true);
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYWRITES, true);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 100);
  // No limit on reads and writes of an established connection. libmongoc cannot say
  // so: 0 means "unset" (its 5-minute default) and a negative value "the default", so
  // the largest value, about 24.8 days, stands in for none.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, INT32_MAX);
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_TLS, false);
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, false);
  // libmongoc also uses connectTimeoutMS as the socket timeout of its monitoring
  // connections; it has no setting to lift that.
  // Left at libmongoc's defaults, which already match: no compressors, primary read
  // preference, no read or write concern sent, SCRAM negotiated through
  // saslSupportedMechs with a speculative SCRAM-SHA-256 step, a 500 ms minimum
  // heartbeat while an operation waits for a server, and no idle-time limit on pooled
  // connections (libmongoc has no maxIdleTimeMS). libmongoc has no limit on
  // connections being opened at a time (maxConnecting); each pooled client opens at
  // most one connection per server.
}

// ICU sees the password twice: in checkSaslPrep and in the client's own SASLprep at each
// authentication. Its scratch buffers go back to the heap wiped, so no converted copy
// outlives the call. Nothing else here uses ICU.
void* icuAlloc(const void*, size_t n) { return std::malloc(n); }
void icuFree(const void*, void* p) {
  if (p == nullptr) return;
  explicit_bzero(p, malloc_usable_size(p));
  std::free(p);
}
void* icuRealloc(const void* context, void* p, size_t n) {
  if (p == nullptr) return icuAlloc(context, n);
  void* q = icuAlloc(context, n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(n, malloc_usable_size(p)));
  icuFree(context, p);
  return q;
}

// libmongoc publishes its statistics counters as /dev/shm/mongoc-<pid> when it loads
// and removes the name only at a clean exit. This service ends by being killed, and a
// name left behind makes a later process with the same pid warn on standard error, so
// the name goes now; the counters stay mapped. (MONGOC_DISABLE_SHM=1 in the environment
// keeps libmongoc from creating it at all.)
void dropCounterName() {
  std::string name = "/mongoc-" + std::to_string(getpid());
  shm_unlink(name.c_str());
}

}  // namespace

void Connect() {
  dropCounterName();  // before any exit below
  UErrorCode icuStatus = U_ZERO_ERROR;
  u_setMemoryFunctions(nullptr, icuAlloc, icuRealloc, icuFree, &icuStatus);  // before ICU runs
  // Each of these is wiped when Connect returns; the client keeps its own copy.
  Secret password = readPassword();
  std::string host = GetEnv("MONGO_HOST", kDefaultHost);
  Secret uriText;
  appendConnectionString(uriText.str(), view(password), host);
  std::string shown;
  appendConnectionString(shown, "***", host);
  WriteDiagnosticBlocking(shown + "\n");

  std::string reason;
  Secret decoded;
  if (!checkUserInfo(view(password), &decoded, &reason) || !checkHost(host, &reason)) {
    fatal("error parsing uri: " + reason);
  }

  // Standard error carries only this service's own lines; set before init, which may
  // already log.
  mongoc_log_set_handler(nullptr, nullptr);
  mongoc_init();
  dropCounterName();  // again, for builds that create it here rather than when loaded

  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(uriText.c_str(), &error));
  if (!uri) fatal("error parsing uri: " + masked(error.message, view(password)));
  if (!checkSaslPrep(decoded, &reason)) fatal("error preparing password: " + reason);
  applySettings(uri.get());

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &error);
  if (pool == nullptr) fatal("error opening client: " + masked(error.message, view(password)));
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  Database = DatabaseHandle(pool, kDatabaseName);
}

}  // namespace leaseq
