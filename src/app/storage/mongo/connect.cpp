#include "app/storage/mongo/connect.h"

#include <malloc.h>
#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unicode/uclean.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/mongo/client.h"
#include "app/utils/diag.h"
#include "app/utils/env.h"
#include "app/utils/secret.h"
#include "status/status.h"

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

constexpr size_t kMaxPasswordFile = 64 << 10;

// The password from MONGO_PASSWORD, else from the deployment's password file. The
// variable leaves the environment: /proc/<pid>/environ no longer shows it.
Secret readPassword() {
  Secret password = TakeSecretFromEnv("MONGO_PASSWORD");
  if (!password.empty()) return password;
  std::string path = GetEnv("MONGO_PASSWORD_FILE", kDefaultPasswordFile);
  // A missing file gives no password, said below.
  if (const Status read = ReadSecretFile(path, kMaxPasswordFile, &password);
      !read.ok() && !read.IsNotFound()) {
    fatal(
        "cannot read the database password: MONGO_PASSWORD is unset or empty and "
        "MONGO_PASSWORD_FILE (" +
        path + ") cannot be read: " + std::string(read.message()));
  }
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
// here first. Sets `decoded` to the percent-decoded password; InvalidArgument saying why not.
Status checkUserInfo(std::string_view password, Secret* decoded) {
  decoded->str().reserve(password.size());
  for (size_t i = 0; i < password.size(); ++i) {
    char c = password[i];
    if (c == ':' || c == '/' || c == '@') {
      return Status::InvalidArgument(std::string("password must not hold an unescaped \"") + c +
                                     "\"");
    }
    if (c == '%') {
      int hi = i + 1 < password.size() ? hexValue(password[i + 1]) : -1;
      int lo = i + 2 < password.size() ? hexValue(password[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Status::InvalidArgument("invalid percent-escape in password");
      }
      decoded->str() += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    decoded->str() += c;
  }
  return Status::OK();
}

// libmongoc lets a host through with a port of its own ("db1:5", before ":27017") or
// with options of its own ("db1/?x=1"); an "@" would move the split of the user info.
Status checkHost(std::string_view host) {
  bool bracketed = host.starts_with('[');
  size_t close = bracketed ? host.find(']') : std::string_view::npos;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    bool in_brackets = bracketed && i < close;
    if (c == '?' || c == '@' || (c == ':' && !in_brackets)) {
      return Status::InvalidArgument(std::string("host must not hold \"") + c + "\"" +
                                     (c == ':' ? " outside the brackets of an IPv6 address" : ""));
    }
  }
  return Status::OK();
}

// The server prepares the password with SASLprep for SCRAM-SHA-256, and libmongoc
// would only find out at the first authentication; refuse it at start instead.
Status checkSaslPrep(std::string_view password) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, password.data(), static_cast<int32_t>(password.size()),
                &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return Status::InvalidArgument("password is not valid UTF-8");
  }
  status = U_ZERO_ERROR;
  Secret16 utf16;
  utf16.str().resize(static_cast<size_t>(len16));
  u_strFromUTF8(utf16.str().data(), len16, nullptr, password.data(),
                static_cast<int32_t>(password.size()), &status);
  if (U_FAILURE(status)) {
    return Status::InvalidArgument("password is not valid UTF-8");
  }
  std::unique_ptr<UStringPrepProfile, decltype(&usprep_close)> profile(
      usprep_openByType(USPREP_RFC4013_SASLPREP, &status), &usprep_close);
  if (U_FAILURE(status)) {
    return Status::Internal(std::string("SASLprep is unavailable: ") + u_errorName(status));
  }
  // A client prepares the password as a query string: unassigned code points pass.
  Secret16 out;
  out.str().resize(utf16.size() * 4 + 16);
  UParseError parse_error;
  int32_t n = usprep_prepare(profile.get(), utf16.c_str(), static_cast<int32_t>(utf16.size()),
                             out.str().data(), static_cast<int32_t>(out.size()),
                             USPREP_ALLOW_UNASSIGNED, &parse_error, &status);
  explicit_bzero(&parse_error, sizeof parse_error);  // it quotes the input around an error
  if (U_FAILURE(status)) {
    return Status::InvalidArgument(std::string("password refused by SASLprep (") +
                                   u_errorName(status) + ")");
  }
  if (n == 0) {
    return Status::InvalidArgument("password refused by SASLprep (it maps to nothing)");
  }
  return Status::OK();
}

// libmongoc quotes the password in some of its messages.
std::string masked(std::string text, const std::vector<Secret>& secrets) {
  for (const Secret& s : secrets) {
    const std::string_view secret = view(s);
    for (size_t at = text.find(secret); !secret.empty() && at != std::string::npos;
         at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
      at += 3;
    }
  }
  return text;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Options whose values are secrets (the key file's password, AWS session tokens).
bool isSecretOption(std::string_view key) {
  for (std::string_view secret : {"tlsCertificateKeyFilePassword",
                                  "sslClientCertificateKeyPassword", "authMechanismProperties"}) {
    if (equalsIgnoreCase(key, secret)) return true;
  }
  return false;
}

// What Connect opens: the connection string, the start-up line that shows it, and the
// secrets no message may show. All of it is wiped once the client holds its own copy (the
// line too: it was the connection string before its secrets were masked).
struct Target {
  Secret uri;
  Secret line;
  std::vector<Secret> secrets;
};

// The string formed from MONGO_HOST and the password, once both are known to mean what
// they say; ends the process when they do not.
Target formedTarget() {
  Secret password = readPassword();
  std::string host = GetEnv("MONGO_HOST", kDefaultHost);
  Target t;
  appendConnectionString(t.uri.str(), view(password), host);
  appendConnectionString(t.line.str(), "***", host);
  t.line.str() += '\n';
  WriteDiagnosticBlocking(view(t.line));
  t.secrets.emplace_back();
  Status checked = checkUserInfo(view(password), &t.secrets.back());
  if (checked.ok()) checked = checkHost(host);
  if (!checked.ok()) fatal("error parsing uri: " + std::string(checked.message()));
  t.secrets.push_back(password);
  return t;
}

// MONGO_URI as it stands. The line masks the values of the secret options and the
// password: up to the "@" before the first "/" (as libmongoc reads it; a second one is
// refused), or up to the last "@" of all when there is none there.
Target givenTarget(const Secret& given) {
  const std::string_view uri = view(given);
  Target t{given, given, {}};
  Secret::String& line = t.line.str();
  line.reserve(line.size() + 1);  // the newline below: no regrowth
  const size_t scheme = uri.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = uri.find('/', start);
  const std::string_view before_slash =
      std::string_view(uri).substr(start, slash == std::string::npos ? slash : slash - start);
  size_t at = before_slash.rfind('@');
  at = at == std::string_view::npos ? uri.rfind('@') : start + at;
  const bool user_info = at != std::string::npos && at >= start;
  // Options first, from the end backwards, so that earlier offsets stay valid.
  if (const size_t query = uri.find('?', user_info ? at : start); query != std::string::npos) {
    size_t stop = line.size();
    for (size_t i = stop; i-- > query;) {
      if (line[i] != '&' && line[i] != ';' && i != query) continue;
      const std::string_view option =
          std::string_view(line.data(), line.size()).substr(i + 1, stop - i - 1);
      const size_t eq = option.find('=');
      if (eq != std::string_view::npos && isSecretOption(option.substr(0, eq))) {
        t.secrets.emplace_back(option.data() + eq + 1, option.size() - eq - 1);
        line.replace(i + 2 + eq, option.size() - eq - 1, "***");
      }
      stop = i;
    }
  }
  if (const size_t colon = uri.find(':', start); user_info && colon < at) {
    t.secrets.emplace_back(uri.data() + colon + 1, at - colon - 1);
    line.replace(colon + 1, at - colon - 1, "***");
  }
  line += '\n';
  WriteDiagnosticBlocking(view(t.line));
  // libmongoc takes the first "@" as the end of the user information and the rest as part
  // of the host; such a string means something else than it says.
  if (std::count(before_slash.begin(), before_slash.end(), '@') > 1) {
    fatal("error parsing uri: the user information holds an unescaped \"@\"");
  }
  return t;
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

// The service's settings for each option the connection string leaves unset, so that the
// options of a MONGO_URI (tls, timeouts, pool size) win.
bool applyDefaults(mongoc_uri_t* uri) {
  UriPtr defaults(mongoc_uri_new("mongodb://localhost/"));
  if (!defaults) return false;
  applySettings(defaults.get());
  bson_iter_t it;
  if (!bson_iter_init(&it, mongoc_uri_get_options(defaults.get()))) return false;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    if (mongoc_uri_has_option(uri, key)) continue;
    bool set = false;
    if (BSON_ITER_HOLDS_INT32(&it)) {
      set = mongoc_uri_set_option_as_int32(uri, key, bson_iter_int32(&it));
    } else if (BSON_ITER_HOLDS_INT64(&it)) {
      set = mongoc_uri_set_option_as_int64(uri, key, bson_iter_int64(&it));
    } else if (BSON_ITER_HOLDS_BOOL(&it)) {
      set = mongoc_uri_set_option_as_bool(uri, key, bson_iter_bool(&it));
    } else if (BSON_ITER_HOLDS_UTF8(&it)) {
      set = mongoc_uri_set_option_as_utf8(uri, key, bson_iter_utf8(&it, nullptr));
    }
    if (!set) return false;
  }
  return true;
}

// Bounds each wait of an operation by `ms`. libmongoc 1.23 has no limit for an operation
// as a whole, so each of its waits gets one: for a pooled client (waitQueueTimeoutMS, after
// which the pool hands out none), for a usable server, for connecting, and for every read
// and write on a connection; the server's own work gets what is left (maxTimeMS, set per
// operation). Retries are off: a retry would wait all over again, and the request would
// answer after twice the bound. A shorter timeout of a MONGO_URI stays.
void applyTimeout(mongoc_uri_t* uri, int32_t ms) {
  for (const char* option : {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, MONGOC_URI_CONNECTTIMEOUTMS,
                             MONGOC_URI_SOCKETTIMEOUTMS, MONGOC_URI_WAITQUEUETIMEOUTMS}) {
    const int32_t current = mongoc_uri_get_option_as_int32(uri, option, 0);
    mongoc_uri_set_option_as_int32(uri, option, current > 0 ? std::min(current, ms) : ms);
  }
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYREADS, false);
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYWRITES, false);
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

}  // namespace

void DropDriverCounterName() {
  std::string name = "/mongoc-" + std::to_string(getpid());
  shm_unlink(name.c_str());
}

DatabaseHandle OpenDatabase(int32_t timeout, Clock clock) {
  DropDriverCounterName();  // before any exit below
  UErrorCode icu_status = U_ZERO_ERROR;
  u_setMemoryFunctions(nullptr, icuAlloc, icuRealloc, icuFree, &icu_status);  // before ICU runs
  // Each secret below is wiped when Connect returns; the client keeps its own copy.
  const Secret given = TakeSecretFromEnv("MONGO_URI");
  const Target target = given.empty() ? formedTarget() : givenTarget(given);

  // Standard error carries only this service's own lines; set before init, which may
  // already log.
  mongoc_log_set_handler(nullptr, nullptr);
  mongoc_init();
  DropDriverCounterName();  // again, for builds that create it here rather than when loaded

  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(target.uri.c_str(), &error));
  if (!uri) fatal("error parsing uri: " + masked(error.message, target.secrets));
  std::vector<Secret> secrets = target.secrets;
  if (const char* password = mongoc_uri_get_password(uri.get()); password != nullptr) {
    secrets.emplace_back(password, std::strlen(password));
    if (const Status prepared = checkSaslPrep(password); !prepared.ok()) {
      fatal("error preparing password: " + std::string(prepared.message()));
    }
  }
  // Unacknowledged writes (w=0, w=-1, safe=false) would have a put answer 202 for a task
  // that may never have been stored, and a claim cannot be read back from one.
  if (const mongoc_write_concern_t* concern = mongoc_uri_get_write_concern(uri.get());
      !mongoc_write_concern_is_acknowledged(concern)) {
    fatal("error opening client: write concern w=" +
          std::to_string(mongoc_write_concern_get_w(concern)) +
          " is unacknowledged; leaseq needs every write acknowledged");
  }
  if (!applyDefaults(uri.get())) fatal("error opening client: the client settings were refused");
  if (timeout > 0) applyTimeout(uri.get(), timeout);

  PoolPtr pool(mongoc_client_pool_new_with_error(uri.get(), &error));
  if (!pool) fatal("error opening client: " + masked(error.message, secrets));
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  return DatabaseHandle(std::move(pool), kDatabaseName, timeout, clock);
}

}  // namespace leaseq
