#include "app/storage/mongo/ping.h"

#include <mongoc/mongoc.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/storage/mongo/client.h"
#include "app/utils/diag.h"
#include "app/utils/metrics.h"
#include "bson/owned.h"

namespace leaseq {
namespace {

// Below kPingBound, so that the client's own verdict (refused, refused login, no answer)
// usually comes before the caller stops waiting.
constexpr int32_t kClientTimeoutMs = 1500;
constexpr uint32_t kAuthenticationFailedCode = 18;  // the server's AuthenticationFailed

// The driver words a refused connection and one that went silent alike ("socket error or
// timeout"), so the time the ping took tells them apart.
Readiness classify(const bson_error_t& error, std::chrono::steady_clock::duration took) {
  if ((error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) ||
      error.code == kAuthenticationFailedCode) {
    return Readiness::kAuthenticationFailed;
  }
  if (took >= std::chrono::milliseconds(kClientTimeoutMs) * 9 / 10) return Readiness::kTimedOut;
  if (error.domain == MONGOC_ERROR_SERVER_SELECTION || error.domain == MONGOC_ERROR_STREAM) {
    return Readiness::kUnreachable;
  }
  return Readiness::kFailed;
}

// The connection string is copied only to make the client, and wiped once it is made: the
// client keeps its own copy, as the pool does.
ClientPtr newClient(const DatabaseHandle& db, bson_error_t* error) {
  UriPtr uri = db.Uri();
  if (!uri) return nullptr;
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, kClientTimeoutMs);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kClientTimeoutMs);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, kClientTimeoutMs);
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, true);
  ClientPtr client(mongoc_client_new_from_uri_with_error(uri.get(), error));
  // libmongoc frees the string without wiping it; its password it wipes itself.
  if (const char* text = mongoc_uri_get_string(uri.get()); text != nullptr) {
    explicit_bzero(const_cast<char*>(text), std::strlen(text));
  }
  if (client) mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  return client;
}

}  // namespace

Readiness Prober::PingOnce() {
  bson_error_t error{};
  if (!client_) {
    client_ = newClient(*db_, &error);
    if (!client_) return Readiness::kFailed;
  }
  static const BsonPtr kPing = [] {
    BsonPtr cmd = NewBson();
    BSON_APPEND_INT32(cmd.get(), "ping", 1);
    return cmd;
  }();
  Reply reply;
  const auto start = std::chrono::steady_clock::now();
  if (mongoc_client_command_simple(client_.get(), "admin", kPing.get(), nullptr, &reply.doc,
                                   &error)) {
    return Readiness::kReady;
  }
  // The client is kept: one made afresh would leave another copy of the password behind in
  // freed memory at every failed ping. After a failure it keeps away from the server for a
  // few seconds (its cool-down), so readiness comes back that much later.
  return classify(error, std::chrono::steady_clock::now() - start);
}

void Prober::run() {
  Readiness r = Readiness::kFailed;
  try {
    r = PingOnce();
  } catch (...) {
    // Out of memory: reported as a failed ping.
  }
  if (r != Readiness::kReady) metrics::DatabaseErrors("ping").Add();
  std::lock_guard lock(mu_);
  last_ = r;
  finished_ = started_;
  running_ = false;
  done_.notify_all();
}

// Under mu_. False when no thread could be started. The thread holds the prober, which
// may so outlive its store.
bool Prober::StartLocked() {
  if (running_) return true;
  try {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  ++started_;
  return true;
}

Readiness Prober::Ping(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!StartLocked()) return Readiness::kFailed;
  const uint64_t want = started_;
  if (!done_.wait_until(lock, deadline, [&] { return finished_ >= want; })) {
    return Readiness::kTimedOut;
  }
  return last_;
}

std::string_view Describe(Readiness r) {
  switch (r) {
    case Readiness::kReady:
      return "ok";
    case Readiness::kAuthenticationFailed:
      return "authentication failed";
    case Readiness::kUnreachable:
      return "server unreachable";
    case Readiness::kTimedOut:
      return "timed out";
    case Readiness::kFailed:
      break;
  }
  return "ping failed";
}

void ReportAtStart(Readiness r) {
  if (r == Readiness::kReady) return;
  WriteDiagnostic("database not ready at start: " + std::string(Describe(r)) + "\n");
}

}  // namespace leaseq
