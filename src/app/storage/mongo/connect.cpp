#include "app/storage/mongo/connect.h"

#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/mongo/client.h"
#include "app/utils/diag.h"
#include "app/utils/env.h"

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

std::string connectionString(std::string_view password, std::string_view host) {
  std::string s = "mongodb://mongo:";
  s += password;
  s += '@';
  s += host;
  s += ":27017/";
  return s;
}

// The password from MONGO_PASSWORD, else from the deployment's password file.
std::string readPassword() {
  std::string password = GetEnv("MONGO_PASSWORD", "");
  if (!password.empty()) return password;
  std::string path = GetEnv("MONGO_PASSWORD_FILE", kDefaultPasswordFile);
  std::ifstream in(path, std::ios::binary);
  if (in) {
    password.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (password.ends_with('\n')) {
    password.pop_back();
    if (password.ends_with('\r')) password.pop_back();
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
// here first. Returns the percent-decoded password, or none after setting `reason`.
std::optional<std::string> checkUserInfo(std::string_view password, std::string* reason) {
  std::string decoded;
  for (size_t i = 0; i < password.size(); ++i) {
    char c = password[i];
    if (c == ':' || c == '/' || c == '@') {
      *reason = std::string("password must not hold an unescaped \"") + c + "\"";
      return std::nullopt;
    }
    if (c == '%') {
      int hi = i + 1 < password.size() ? hexValue(password[i + 1]) : -1;
      int lo = i + 2 < password.size() ? hexValue(password[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        *reason = "invalid percent-escape in password";
        return std::nullopt;
      }
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    decoded += c;
  }
  return decoded;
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
bool checkSaslPrep(const std::string& password, std::string* reason) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, password.data(), static_cast<int32_t>(password.size()),
                &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    *reason = "password is not valid UTF-8";
    return false;
  }
  status = U_ZERO_ERROR;
  std::u16string utf16(static_cast<size_t>(len16), u'\0');
  u_strFromUTF8(utf16.data(), len16, nullptr, password.data(),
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
  std::u16string out(utf16.size() * 4 + 16, u'\0');
  UParseError parseError;
  int32_t n = usprep_prepare(profile.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
                             out.data(), static_cast<int32_t>(out.size()), USPREP_ALLOW_UNASSIGNED,
                             &parseError, &status);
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
std::string masked(std::string text, const std::string& password) {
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
  std::string password = readPassword();
  std::string host = GetEnv("MONGO_HOST", kDefaultHost);
  std::string uriText = connectionString(password, host);
  WriteDiagnosticBlocking(connectionString("***", host) + "\n");

  std::string reason;
  std::optional<std::string> decoded = checkUserInfo(password, &reason);
  if (!decoded || !checkHost(host, &reason)) fatal("error parsing uri: " + reason);

  // Standard error carries only this service's own lines; set before init, which may
  // already log.
  mongoc_log_set_handler(nullptr, nullptr);
  mongoc_init();
  dropCounterName();  // again, for builds that create it here rather than when loaded

  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(uriText.c_str(), &error));
  if (!uri) fatal("error parsing uri: " + masked(error.message, password));
  if (!checkSaslPrep(*decoded, &reason)) fatal("error preparing password: " + reason);
  applySettings(uri.get());

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &error);
  if (pool == nullptr) fatal("error opening client: " + masked(error.message, password));
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  Database = DatabaseHandle(pool, kDatabaseName);
}

}  // namespace leaseq
