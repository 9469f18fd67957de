/*
 * Accepts TCP connections and answers MongoDB wire protocol commands on them, with one detached
 * thread per connection. Server::Serve() accepts sockets and registers them; each connection's
 * thread reads a message, passes it through Answer(), Run() and Handle(), and sends the reply.
 * Handle() gives data commands to the engine and answers handshake, login and status commands
 * here. The connection list and the lifecycle flags are shared under `mu`, while counters are
 * atomic. A reaper thread closes connections that are slow to log in, and Stop() returns once the
 * accept loop and the connection threads are done.
 */
#include "memdb/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "memdb/commands.h"
#include "memdb/engine/engine.h"
#include "memdb/failpoint.h"
#include "memdb/reply.h"
#include "memdb/scram.h"
#include "memdb/wire.h"

namespace memdb {
namespace {

constexpr std::string_view kUser = "mongo";
constexpr std::string_view kAuthDb = "admin";
constexpr int32_t kMaxWriteBatchSize = 100000;
// Connection threads do little but parse and match documents; tests open many.
constexpr size_t kConnectionStackSize = 512 * 1024;
// Before authentication only the handshake and SASL steps arrive, each a few KiB; a larger
// announced length is refused outright so strangers cannot make memdb reserve memory.
constexpr size_t kMaxUnauthenticatedMessage = 64 * 1024;
// A message's buffer grows with what has arrived, never to the announced length at once.
constexpr size_t kFirstReceiveChunk = 64 * 1024;
// A connection keeps no more than this between messages.
constexpr size_t kIdleReceiveBuffer = 1 << 20;
// How often connections past their login deadline are looked for.
constexpr auto kReapInterval = std::chrono::milliseconds(250);

// Deadlines use the steady clock, so setting the system time neither expires nor extends them.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void AppendStr(bson_t* doc, const char* key, std::string_view value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

void AppendBinary(bson_t* doc, const char* key, std::string_view value) {
  bson_append_binary(doc, key, -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(value.data()),
                     static_cast<uint32_t>(value.size()));
}

std::string_view FirstKey(const bson_t& doc) {
  bson_iter_t it;
  if (bson_iter_init(&it, &doc) && bson_iter_next(&it)) return bson_iter_key(&it);
  return {};
}

// The view points into `doc` and is valid as long as the document is. A missing field and one of
// another type both give nullopt.
std::optional<std::string_view> StringField(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_UTF8(&it)) {
    return std::string_view(bson_iter_utf8(&it, nullptr));
  }
  return std::nullopt;
}

// Numbers count as well as booleans: 1 is true, 0 is false, and a missing field is false.
bool TrueField(const bson_t& doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &doc, key) && bson_iter_as_bool(&it);
}

// SASL payloads arrive as binary; some clients send them as strings.
std::optional<std::string> PayloadField(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, "payload")) return std::nullopt;
  if (BSON_ITER_HOLDS_BINARY(&it)) {
    bson_subtype_t subtype;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, &subtype, &len, &data);
    // Copied with its explicit length, so NUL bytes inside a payload survive.
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    return std::string(s, len);
  }
  return std::nullopt;
}

// serverStatus' metrics.commands: every command memdb knows, under the name a MongoDB
// server files it by (an alias counts under its command), and the rest as "<UNKNOWN>".
class CommandCounters {
 public:
  // `entry` is null for a command name that was not found. Relaxed order is enough because the
  // figures guard no other data; a reader may see a total already raised whose failure is not yet
  // counted.
  void Count(const CommandEntry* entry, bool failed) {
    if (entry == nullptr) {
      unknown_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Counter& c = counters_[entry->index()];
    c.total.fetch_add(1, std::memory_order_relaxed);
    if (failed) c.failed.fetch_add(1, std::memory_order_relaxed);
  }

  void Append(bson_t* commands) const {
    BSON_APPEND_INT64(commands, "<UNKNOWN>", unknown_.load(std::memory_order_relaxed));
    for (const CommandEntry& entry : kCommands) {
      const Counter& c = counters_[entry.index()];
      bson_t figures;
      bson_append_document_begin(commands, entry.name.data(), static_cast<int>(entry.name.size()),
                                 &figures);
      BSON_APPEND_INT64(&figures, "failed", c.failed.load(std::memory_order_relaxed));
      BSON_APPEND_INT64(&figures, "total", c.total.load(std::memory_order_relaxed));
      bson_append_document_end(commands, &figures);
    }
  }

 private:
  struct Counter {
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> failed{0};
  };
  // One slot per table entry, addressed by the entry's index(), so recording a command needs
  // neither a lookup nor a lock.
  std::array<Counter, kCommands.size()> counters_;
  std::atomic<int64_t> unknown_{0};
};

// The first release whose servers announce `max_wire_version`, for buildInfo and
// serverStatus to agree with the handshake.
struct ServerVersion {
  int major, minor;
  std::string Text() const { return std::to_string(major) + "." + std::to_string(minor) + ".0"; }
};

ServerVersion VersionOf(int max_wire_version) {
  // The position is the wire version: 8 gives 4.2, 13 gives 5.0. Wire versions 1 and 2 both map to
  // 2.6.
  static constexpr ServerVersion kByWireVersion[] = {{2, 4}, {2, 6}, {2, 6}, {3, 0}, {3, 2},
                                                     {3, 4}, {3, 6}, {4, 0}, {4, 2}, {4, 4},
                                                     {4, 7}, {4, 8}, {4, 9}, {5, 0}};
  const auto last = static_cast<int>(std::size(kByWireVersion)) - 1;
  // Clamping keeps the index inside the table; anything above 13 is reported as 5.0.
  return kByWireVersion[std::clamp(max_wire_version, 0, last)];
}

bool ReplyOk(const bson_t& reply) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &reply, "ok") && bson_iter_as_double(&it) == 1.0;
}

// One answer for the different ways a login can fail, so a client cannot tell a wrong user from a
// wrong password.
leaseq::BsonPtr AuthFailed() {
  return ErrorReply(ErrorCode::kAuthenticationFailed, "Authentication failed.");
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may take just part of the data, hence the offset. MSG_NOSIGNAL turns a vanished peer
    // into an error return; without it SIGPIPE would by default end the whole process.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `buf` holds `length` bytes. The buffer at most doubles what has arrived, so a
// peer that announces 48 MB and sends 16 bytes costs 64 KiB, not 48 MB.
bool RecvGrowing(int fd, size_t length, std::vector<uint8_t>& buf) {
  while (buf.size() < length) {
    const size_t got = buf.size();
    // With 100 of 200000 bytes present, this asks for 65536 more; once those are in, for another
    // 65636, and then for what is left.
    const size_t want = std::min(length - got, std::max(got, kFirstReceiveChunk));
    buf.resize(got + want);
    const ssize_t n = recv(fd, buf.data() + got, want, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return false;
    // Cuts the buffer back to what really came in, so its size stays the count of received bytes.
    // An interrupted call has n = -1 and adds nothing.
    buf.resize(got + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  }
  return true;
}

}  // namespace

// State shared by the accept loop, the reaper and the connection threads. It has to outlive them
// all, which Stop() ensures by waiting for them.
struct Server::Impl {
  // A running ScramConversation holds a reference to one of these, so they must not be replaced
  // while connections are open. An empty one means that mechanism is not offered.
  std::optional<ScramCredential> sha1;
  std::optional<ScramCredential> sha256;
  FailCommandPoint fail_point;
  Engine engine;
  CommandCounters command_counters;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  int listen_fd = -1;
  uint16_t port = 0;
  // This and the next two settings are written by their setters without a lock while other threads
  // read them, so they have to be set before serving starts.
  int max_wire_version = Server::kMaxWireVersion;
  size_t max_connections = Server::kDefaultMaxConnections;
  std::chrono::milliseconds login_timeout = Server::kDefaultLoginTimeout;

  struct Connection;
  std::mutex mu;
  std::condition_variable cv;
  // Separate from `cv`, so the end of a connection does not wake the reaper.
  std::condition_variable reaper_cv;
  bool stopping = false;
  // True while Server::Serve() is in its loop or winding down; Stop() waits for it to turn false.
  bool serving = false;
  bool reaping = false;  // Serve()'s reaper runs
  std::thread serve_thread;
  std::unordered_map<int64_t, Connection*> connections;  // by id, for Stop() and the limit
  size_t closing = 0;  // of them, those shut down by memdb and not yet gone
  // Handed out under `mu`. ServerStatus() also derives the number of connections created from it.
  int64_t next_connection_id = 1;
  std::atomic<int32_t> next_request_id{1};
  // serverStatus opcounters: documents of inserts, statements of updates and deletes, finds
  // as queries, getMores, and every other command.
  struct Opcounters {
    std::atomic<uint64_t> insert{0}, query{0}, update{0}, del{0}, getmore{0}, command{0};
  } opcounters;
  void CountOp(const CommandEntry& entry, const bson_t& cmd);

  // Allocated by the accept loop and deleted by its own thread in ConnectionMain(). The atomic
  // fields are also read by the reaper and MakeRoom(); the plain login fields below belong to the
  // connection's thread alone.
  struct Connection {
    Impl* server = nullptr;
    int fd = -1;
    int64_t id = 0;
    std::atomic<bool> authenticated{false};
    // Until it has logged in: the steady-clock millisecond by which the message under way
    // (or the first one) must have arrived, 0 between messages; and when it last sent one.
    std::atomic<int64_t> deadline_ms{0};
    std::atomic<int64_t> active_ms{0};
    bool closing = false;  // under `mu`: shut down by memdb
    // Set by the first handshake, after which `app_name` stays fixed.
    bool saw_hello = false;
    std::string app_name;
    // The SASL exchange in progress, if any.
    std::optional<ScramConversation> scram;
    int32_t conversation_id = 0;
    bool skip_empty_exchange = false;
    bool awaiting_empty_step = false;
  };

  static void* ConnectionMain(void* arg);
  // Under `mu`: shuts the connection down; its thread then ends it.
  void Close(Connection& c);
  // Under `mu`, with every connection taken: makes room for one more by closing the
  // quietest one that has not logged in. False when all of them have.
  bool MakeRoom();
  // Until Stop(): closes the connections that are past their login deadline.
  void Reap();
  void Serve(Connection& c);
  // The reply to one parsed message; false when the connection must be closed instead.
  bool Answer(Connection& c, const Message& m, leaseq::BsonPtr* reply, int32_t* reply_flags);
  // Returns false when the connection must be closed instead of answered.
  bool Run(Connection& c, const CommandEntry* entry, std::string_view name, std::string_view db,
           const bson_t& cmd, leaseq::BsonPtr* reply);
  // The reply to a command that has passed the checks of `Run`.
  leaseq::BsonPtr Handle(Connection& c, const CommandEntry& entry, std::string_view name,
                         std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr ConfigureFailPoint(std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr Hello(Connection& c, std::string_view name, const bson_t& cmd);
  leaseq::BsonPtr SaslStart(Connection& c, std::string_view db, const bson_t& cmd);
  leaseq::BsonPtr SaslContinue(Connection& c, const bson_t& cmd);
  leaseq::BsonPtr BuildInfo();
  leaseq::BsonPtr ServerStatus();
  void AppendMaxima(bson_t* doc);
};

// Derives both credentials up front, so logins do not repeat the costly key stretching. If
// SASLprep refuses the password, `sha256` stays empty and SCRAM-SHA-1 is the one mechanism left.
Server::Server(std::string_view password) : impl_(std::make_unique<Impl>()) {
  impl_->sha1 = MakeScramCredential(ScramMechanism::kSha1, kUser, password);
  impl_->sha256 = MakeScramCredential(ScramMechanism::kSha256, kUser, password);
}

// The connection threads are detached and use `impl_`, so they must have finished before it is
// destroyed.
Server::~Server() { Stop(); }

void Server::SetMaxWireVersion(int version) {
  impl_->max_wire_version = std::clamp(version, 0, kMaxWireVersion);
}
// A limit of zero would refuse every client, so the lowest is one.
void Server::SetMaxConnections(size_t n) { impl_->max_connections = std::max<size_t>(n, 1); }
void Server::SetLoginTimeout(std::chrono::milliseconds timeout) { impl_->login_timeout = timeout; }
void Server::SetTtlMonitorPeriod(std::chrono::milliseconds period) {
  impl_->engine.StartTtlMonitor(period);
}

leaseq::Status Server::OpenData(const journal::Options& options, uint64_t compact_min_bytes,
                                std::string* notice) {
  return impl_->engine.Open(options, compact_min_bytes, notice);
}

// Binds the first address that getaddrinfo() returns. Connections are queued by the kernel from
// here on, but are not served until Start() or Serve() runs.
leaseq::Status Server::Listen(const std::string& address, uint16_t port) {
  if (impl_->listen_fd >= 0) return leaseq::Status::Internal("already listening");
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return leaseq::Status::InvalidArgument("bad address " + address + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return leaseq::Status::IOError(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  // Allows binding again right after a restart, while connections of the previous process still
  // linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 128) != 0) {
    // The message is put together before close(), which may overwrite errno.
    leaseq::Status error = leaseq::Status::IOError("cannot listen on " + address + ":" + service +
                                                   ": " + std::strerror(errno));
    close(fd);
    return error;
  }
  // With port 0 the kernel picks a free port, so the real number is read back from the socket for
  // Port() to report.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->listen_fd = fd;
  return leaseq::Status::OK();
}

uint16_t Server::Port() const { return impl_->port; }

// Runs the accept loop on a thread of its own, which Stop() joins. A caller that wants to block
// can call Serve() directly instead.
void Server::Start() {
  impl_->serve_thread = std::thread([this] { Serve(); });
}

void Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // Stop() may have come first, for instance before the thread made by Start() got this far;
    // then there is nothing to serve.
    if (s.stopping || s.listen_fd < 0) return;
    s.serving = true;
    // Must be set before the reaper starts, since a reaper that finds it false ends at once.
    s.reaping = true;
  }
  std::thread reaper([&s] { s.Reap(); });
  while (true) {
    int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // Saved at once, because taking the lock may change errno.
    const int err = errno;
    std::unique_lock lock(s.mu);
    // Tested before the accept error is looked at, because Stop() shuts the listening socket down
    // and so makes accept4() fail.
    if (s.stopping) {
      if (fd >= 0) close(fd);
      break;
    }
    if (fd < 0) {
      if (err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS ||
          err == ENOMEM) {
        // Sleeping with `mu` held would block the very connections whose end frees descriptors.
        lock.unlock();
        // Out of descriptors or memory: back off rather than spin.
        if (err != EINTR && err != ECONNABORTED) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      break;
    }
    // Connections already shut down do not count, even if their threads are still finishing. With
    // a limit of 2, three entries and one closing, 3 - 1 = 2 reaches the limit; MakeRoom() raises
    // `closing` to 2 and the newcomer fits.
    if (s.connections.size() - s.closing >= s.max_connections && !s.MakeRoom()) {
      close(fd);  // beyond the limit, as a server refuses: the client sees it closed at once
      continue;
    }
    int one = 1;
    // Sends small replies immediately instead of letting Nagle's algorithm hold them for an
    // earlier segment's acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Impl::Connection;
    c->server = &s;
    c->fd = fd;
    c->id = s.next_connection_id++;
    const int64_t now = SteadyMs();
    c->active_ms = now;
    // The clock runs from the moment of acceptance, so a client that connects and stays silent is
    // closed too.
    c->deadline_ms = now + s.login_timeout.count();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConnectionStackSize);
    // Nobody joins these threads; Stop() waits for the connection list to become empty instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Registering and starting happen under one hold of `mu`, so even a thread that ends at once
    // cannot remove itself before this iteration is over. If no thread starts, nothing else has
    // seen the connection and it is undone here.
    s.connections.emplace(c->id, c);
    if (pthread_create(&thread, &attr, &Impl::ConnectionMain, c) != 0) {
      s.connections.erase(c->id);
      close(fd);
      delete c;
    }
    pthread_attr_destroy(&attr);
  }
  {
    std::lock_guard lock(s.mu);
    // Ends the reaper without waiting out its interval. The lock is released before the join,
    // because the reaper needs it to wake up.
    s.reaping = false;
    s.reaper_cv.notify_all();
  }
  reaper.join();
  std::lock_guard lock(s.mu);
  // Comes last, after the reaper has gone, because Stop() takes it as the sign that this function
  // no longer needs the server's state.
  s.serving = false;
  s.cv.notify_all();
}

void Server::Impl::Close(Connection& c) {
  // A second call must not count the connection in `closing` again, as its thread subtracts it
  // just once.
  if (c.closing) return;
  c.closing = true;
  ++closing;
  shutdown(c.fd, SHUT_RDWR);  // wakes its thread out of recv()
}

bool Server::Impl::MakeRoom() {
  Connection* quietest = nullptr;
  for (auto& [id, c] : connections) {
    // Logged-in connections are exempt, and those already closing have given up their place.
    if (c->closing || c->authenticated) continue;
    if (quietest == nullptr || c->active_ms < quietest->active_ms) quietest = c;
  }
  if (quietest == nullptr) return false;
  Close(*quietest);
  return true;
}

void Server::Impl::Reap() {
  std::unique_lock lock(mu);
  // wait_for() returns false when the interval passes with `reaping` still set, which starts
  // another sweep, and true when serving is over. `mu` is free during the wait and held during the
  // sweep.
  while (!reaper_cv.wait_for(lock, kReapInterval, [this] { return !reaping; })) {
    const int64_t now = SteadyMs();
    for (auto& [id, c] : connections) {
      const int64_t deadline = c->deadline_ms;
      // A deadline of 0 means no message is under way. Such a connection may stay idle without
      // logging in, until MakeRoom() wants its place.
      if (!c->authenticated && deadline != 0 && now >= deadline) Close(*c);
    }
  }
}

// Shuts down the sockets, waits for their users to leave, and just then closes the listening
// descriptor. `stopping` stays set, so the server cannot serve again. A repeated call finds
// nothing left to do.
void Server::Stop() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    s.stopping = true;
    s.cv.notify_all();  // wakes commands stalled by the fail point
    // shutdown() wakes a thread blocked in accept() or recv() on the socket.
    if (s.listen_fd >= 0) shutdown(s.listen_fd, SHUT_RDWR);
    for (auto& [id, c] : s.connections) shutdown(c->fd, SHUT_RDWR);
    // Waiting releases `mu`, which the connection threads need in order to take themselves off the
    // list.
    s.cv.wait(lock, [&] { return !s.serving && s.connections.empty(); });
  }
  // Not joinable if Serve() ran on a caller's own thread or was never started.
  if (s.serve_thread.joinable()) s.serve_thread.join();
  std::lock_guard lock(s.mu);
  if (s.listen_fd >= 0) {
    // Closed after the accept loop has ended, so accept4() cannot be called on a descriptor number
    // that has since been given to something else.
    close(s.listen_fd);
    s.listen_fd = -1;
  }
}

// A connection thread's whole life: serve, tell the engine, then remove and free the connection.
// The engine is told before the removal because afterwards Stop() may return and the engine be
// destroyed.
void* Server::Impl::ConnectionMain(void* arg) {
  auto* c = static_cast<Connection*>(arg);
  Impl& s = *c->server;
  s.Serve(*c);
  s.engine.ConnectionClosed(c->id);
  // Free OpenSSL's per-thread state now: once the connection is off the list, Stop() may
  // return and the process exit before this detached thread has run its exit handlers.
  OPENSSL_thread_stop();
  std::lock_guard lock(s.mu);
  // Adjusted together with the list under one lock, so `connections.size() - closing` stays the
  // number of live connections.
  if (c->closing) --s.closing;
  s.connections.erase(c->id);
  // Closed under `mu` once the entry is gone. Others find descriptors through the list under the
  // same lock, so they cannot shut down a number the kernel has already reused.
  close(c->fd);
  delete c;
  // Notified before `mu` is released, since after that Stop() may return and the condition
  // variable be gone.
  s.cv.notify_all();
  return nullptr;
}

// Handles one message at a time until the peer leaves, a message is malformed, or a command asks
// for the connection to be closed. Returning is how it closes: ConnectionMain() then does the
// cleanup.
void Server::Impl::Serve(Connection& c) {
  std::vector<uint8_t> buf;
  // Read ahead a little: a message mostly comes with its header in one receive, and what
  // arrives behind a message waits here for the next. The rest of a longer message is
  // read into its own buffer, as it arrives.
  uint8_t ahead[4096];
  size_t ahead_begin = 0, ahead_end = 0;
  auto receive_ahead = [&] {
    // Moves the unread bytes to the front, where source and target may overlap. It is called with
    // less than a header unread, so there is room left and recv() is not asked for zero bytes,
    // whose result would look like a closed connection.
    std::memmove(ahead, ahead + ahead_begin, ahead_end - ahead_begin);
    ahead_end -= ahead_begin;
    ahead_begin = 0;
    ssize_t n;
    do {
      n = recv(c.fd, ahead + ahead_end, sizeof ahead - ahead_end, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    ahead_end += static_cast<size_t>(n);
    // The first bytes of a message start its clock.
    if (!c.authenticated && c.deadline_ms == 0) c.deadline_ms = SteadyMs() + login_timeout.count();
    return true;
  };
  while (true) {
    // One receive may bring just part of a header, so this repeats until it is complete.
    while (ahead_end - ahead_begin < static_cast<size_t>(kHeaderSize)) {
      if (!receive_ahead()) return;
    }
    const uint8_t* head = ahead + ahead_begin;
    MsgHeader header;
    if (!ParseHeader(std::span<const uint8_t>(head, kHeaderSize), &header)) return;
    const auto length = static_cast<size_t>(header.length);
    // Checked on the announced length, before any of the message is copied or further received.
    if (!c.authenticated && length > kMaxUnauthenticatedMessage) return;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity of one
    // large message for as long as the connection lasts.
    if (buf.capacity() > kIdleReceiveBuffer) std::vector<uint8_t>().swap(buf);
    // With 150 bytes read ahead, a 100-byte message takes 100 and leaves 50 for the next. A
    // 10000-byte message takes everything present, and RecvGrowing() fetches the rest.
    const size_t arrived = std::min(length, ahead_end - ahead_begin);
    buf.assign(head, head + arrived);
    ahead_begin += arrived;
    if (!RecvGrowing(c.fd, length, buf)) return;
    if (!c.authenticated) {
      // Kept up to date just until login, because MakeRoom() compares connections that have not
      // logged in.
      c.active_ms = SteadyMs();
      // What follows in the read-ahead is the next message under way.
      c.deadline_ms = ahead_end > ahead_begin ? c.active_ms + login_timeout.count() : 0;
    }

    ParseResult parsed = ParseMessage(buf);
    if (!parsed.ok()) return;
    const Message& m = parsed.message;
    // Numbers the server's own messages across connections; the client matches a reply by its own
    // request id, which is sent back with it.
    const int32_t request_id = next_request_id++;
    leaseq::BsonPtr reply;
    int32_t reply_flags = 0;
    if (!Answer(c, m, &reply, &reply_flags)) return;
    // The reply uses the format that goes with the request. An OP_MSG with kMoreToCome has been
    // carried out like any other, but its sender expects no answer, and sending one would be taken
    // for the reply to a later request.
    if (m.header.op_code == kOpQuery) {
      if (!SendAll(c.fd, EncodeOpReply(request_id, m.header.request_id, reply_flags, *reply))) {
        return;
      }
    } else if (!(m.flags & kMoreToCome)) {
      if (!SendAll(c.fd, EncodeOpMsg(request_id, m.header.request_id, *reply))) return;
    }
  }
}

// Finds the database and command name, which sit in different places in the two formats, then has
// Run() carry the command out. Requests answered before Run() do not enter the command counters.
bool Server::Impl::Answer(Connection& c, const Message& m, leaseq::BsonPtr* reply,
                          int32_t* reply_flags) {
  std::string_view db;
  if (m.header.op_code == kOpQuery) {
    std::string_view ns = m.ns;
    constexpr std::string_view kCmd = ".$cmd";
    // The name must be longer than the suffix, so an empty database is refused. "admin.$cmd"
    // leaves "admin".
    if (ns.size() <= kCmd.size() || ns.substr(ns.size() - kCmd.size()) != kCmd) {
      *reply = leaseq::NewBson();
      AppendStr(reply->get(), "$err", "OP_QUERY is supported only for commands");
      BSON_APPEND_INT32(reply->get(), "code", static_cast<int>(ErrorCode::kUnsupportedOpQuery));
      *reply_flags = kQueryFailure;
      return true;
    }
    db = ns.substr(0, ns.size() - kCmd.size());
  }
  // A request the parser refused is answered with its error before the command document is read.
  if (m.refusal.code != 0) {
    *reply = ErrorReply(static_cast<ErrorCode>(m.refusal.code), m.refusal.errmsg);
    return true;
  }
  if (m.header.op_code == kOpMsg) {
    std::optional<std::string_view> field = StringField(*m.command, "$db");
    if (!field) {
      *reply = ErrorReply(ErrorCode::kNoDbArgument, "OP_MSG requests require a $db argument");
      return true;
    }
    db = *field;
  }
  // In MongoDB commands the first field's name is the command's name.
  std::string_view name = FirstKey(*m.command);
  const CommandEntry* entry = FindCommand(name);
  if (!Run(c, entry, name, db, *m.command, reply)) return false;
  // A null `entry` is counted under "<UNKNOWN>". A connection closed without a reply does not get
  // here and is not counted.
  command_counters.Count(entry, !ReplyOk(**reply));
  return true;
}

bool Server::Impl::Run(Connection& c, const CommandEntry* entry, std::string_view name,
                       std::string_view db, const bson_t& cmd, leaseq::BsonPtr* reply) {
  if (entry == nullptr) {
    *reply =
        ErrorReply(ErrorCode::kCommandNotFound, "no such command: '" + std::string(name) + "'");
    return true;
  }
  // Comes before the login check, so refused commands are in the opcounters too, whereas unknown
  // ones are not.
  CountOp(*entry, cmd);
  // Comes before the fail point, so a command refused for lack of a login does not use up one of
  // its firings.
  if (entry->needs_auth && !c.authenticated) {
    *reply = ErrorReply(ErrorCode::kUnauthorized,
                        "command " + std::string(name) + " requires authentication");
    return true;
  }
  if (entry->fail_point) {
    FailCommandPoint::Action action = fail_point.Check(name, c.app_name);
    if (action.fired) {
      if (action.block_ms > 0) {
        // Waits on the stop signal rather than sleeping, so Stop() is not held up.
        std::unique_lock lock(mu);
        // The wait gives up `mu`, so other connections go on meanwhile. It returns true if the
        // server is stopping, and then the connection ends without a reply.
        if (cv.wait_for(lock, std::chrono::milliseconds(action.block_ms),
                        [&] { return stopping; })) {
          return false;
        }
      }
      // A delay may be combined with closing or with an error, and is served first. An action with
      // nothing but a delay falls through, and the command then runs normally.
      if (action.close_connection) return false;
      if (action.error_code != 0) {
        leaseq::BsonPtr err = leaseq::NewBson();
        BSON_APPEND_DOUBLE(err.get(), "ok", 0.0);
        AppendStr(err.get(), "errmsg", "Failing command via 'failCommand' failpoint");
        BSON_APPEND_INT32(err.get(), "code", action.error_code);
        AppendStr(err.get(), "codeName", CodeName(action.error_code));
        *reply = std::move(err);
        return true;
      }
    }
  }

  *reply = Handle(c, *entry, name, db, cmd);
  return true;
}

leaseq::BsonPtr Server::Impl::Handle(Connection& c, const CommandEntry& entry,
                                     std::string_view name, std::string_view db,
                                     const bson_t& cmd) {
  if (entry.runner == CommandEntry::kEngine) {
    // The connection's id identifies the caller to the engine; ConnectionMain() passes the same id
    // to ConnectionClosed().
    return engine.Run(name, db, cmd, static_cast<uint64_t>(c.id));
  }
  // Bundles the arguments so that every handler has one signature, whichever of them it uses.
  // Lambdas without captures can then be stored as plain function pointers.
  struct Call {
    Impl& server;
    Connection& c;
    std::string_view name, db;
    const bson_t& cmd;
  };
  using Answer = leaseq::BsonPtr (*)(const Call&);
  // Shared by two commands; Hello() looks at the name to choose the field it reports.
  static constexpr Answer kHello = [](const Call& x) { return x.server.Hello(x.c, x.name, x.cmd); };
  static constexpr std::pair<CommandId, Answer> kAnswer[] = {
      {CommandId::kBuildInfo, [](const Call& x) { return x.server.BuildInfo(); }},
      {CommandId::kConfigureFailPoint,
       [](const Call& x) { return x.server.ConfigureFailPoint(x.db, x.cmd); }},
      {CommandId::kEndSessions,
       [](const Call& x) {
         // Only the user's own sessions hold cursors; a stranger has none to end.
         if (x.c.authenticated) x.server.engine.EndSessions(x.cmd);
         return OkReply();
       }},
      {CommandId::kHello, kHello},
      {CommandId::kIsMaster, kHello},
      {CommandId::kPing, [](const Call&) { return OkReply(); }},
      {CommandId::kSaslContinue, [](const Call& x) { return x.server.SaslContinue(x.c, x.cmd); }},
      {CommandId::kSaslStart, [](const Call& x) { return x.server.SaslStart(x.c, x.db, x.cmd); }},
      {CommandId::kServerStatus, [](const Call& x) { return x.server.ServerStatus(); }},
  };
  // Adding a server command to the table without a handler here, or the reverse, stops the build
  // rather than failing at run time.
  static_assert(HandlesExactly(kAnswer, CommandEntry::kServer),
                "the server answers exactly the commands the table gives it");
  static constexpr auto kAnswers = HandlersById(kAnswer);
  return kAnswers[entry.index()](Call{*this, c, name, db, cmd});
}

leaseq::BsonPtr Server::Impl::ConfigureFailPoint(std::string_view db, const bson_t& cmd) {
  if (db != kAuthDb) {
    return ErrorReply(ErrorCode::kUnauthorized,
                      "configureFailPoint may only be run against the admin database.");
  }
  // A missing or non-string value is an empty optional, which compares unequal, so it gets the
  // same error as an unknown name.
  if (StringField(cmd, "configureFailPoint") != "failCommand") {
    return ErrorReply(ErrorCode::kBadValue, "unknown fail point");
  }
  return fail_point.Configure(cmd);
}

void Server::Impl::AppendMaxima(bson_t* doc) {
  BSON_APPEND_INT32(doc, "maxBsonObjectSize", kMaxBsonObjectSize);
  BSON_APPEND_INT32(doc, "maxMessageSizeBytes", kMaxMessageSize);
  BSON_APPEND_INT32(doc, "maxWriteBatchSize", kMaxWriteBatchSize);
}

// Describes the server to a client, and may carry the first login step along to save a round trip.
// It works before login, and a failed login step does not make the handshake fail.
leaseq::BsonPtr Server::Impl::Hello(Connection& c, std::string_view name, const bson_t& cmd) {
  // Later handshakes do not change the application name, which fail points are matched against.
  if (!c.saw_hello) {
    c.saw_hello = true;
    bson_iter_t it;
    if (bson_iter_init_find(&it, &cmd, "client") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_t app;
      if (bson_iter_recurse(&it, &app) &&
          bson_iter_find_descendant(&app, "application.name", &app) && BSON_ITER_HOLDS_UTF8(&app)) {
        c.app_name = bson_iter_utf8(&app, nullptr);
      }
    }
  }

  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t* r = reply.get();
  if (TrueField(cmd, "helloOk")) BSON_APPEND_BOOL(r, "helloOk", true);
  BSON_APPEND_BOOL(r, name == "hello" ? "isWritablePrimary" : "ismaster", true);
  AppendMaxima(r);
  BSON_APPEND_DATE_TIME(r, "localTime",
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  BSON_APPEND_INT32(r, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT32(r, "connectionId", static_cast<int32_t>(c.id));
  BSON_APPEND_INT32(r, "minWireVersion", 0);
  BSON_APPEND_INT32(r, "maxWireVersion", max_wire_version);
  BSON_APPEND_BOOL(r, "readOnly", false);

  std::string expected_user = std::string(kAuthDb) + "." + std::string(kUser);
  // The client names the user as "admin.mongo". For any other name the field is left out.
  if (StringField(cmd, "saslSupportedMechs") == expected_user) {
    bson_t mechs;
    BSON_APPEND_ARRAY_BEGIN(r, "saslSupportedMechs", &mechs);
    int i = 0;
    // The index advances just for mechanisms present, so the array keys stay consecutive from "0"
    // if one is missing.
    if (sha1) AppendStr(&mechs, std::to_string(i++).c_str(), "SCRAM-SHA-1");
    if (sha256) AppendStr(&mechs, std::to_string(i++).c_str(), "SCRAM-SHA-256");
    bson_append_array_end(r, &mechs);
  }

  bson_iter_t speculative;
  if (bson_iter_init_find(&speculative, &cmd, "speculativeAuthenticate") &&
      BSON_ITER_HOLDS_DOCUMENT(&speculative)) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&speculative, &len, &data);
    bson_t start;
    // Reads the subdocument in place without copying, so `start` depends on `cmd` staying alive.
    if (bson_init_static(&start, data, len)) {
      std::string_view db = StringField(start, "db").value_or("");
      // Leaves the exchange open on the connection, so the client's next login message can be a
      // saslContinue.
      leaseq::BsonPtr step = SaslStart(c, db, start);
      bson_iter_t ok;
      // A failed speculative step is left out; the client then authenticates anew.
      if (bson_iter_init_find(&ok, step.get(), "ok") && bson_iter_as_double(&ok) == 1.0) {
        bson_t sub;
        BSON_APPEND_DOCUMENT_BEGIN(r, "speculativeAuthenticate", &sub);
        bson_iter_t f;
        bson_iter_init(&f, step.get());
        while (bson_iter_next(&f)) {
          // Copies conversationId, done and payload under their own names; "ok" belongs to the
          // outer reply.
          if (std::string_view(bson_iter_key(&f)) != "ok") {
            bson_append_iter(&sub, nullptr, 0, &f);
          }
        }
        bson_append_document_end(r, &sub);
      }
    }
  }
  BSON_APPEND_DOUBLE(r, "ok", 1.0);
  return reply;
}

leaseq::BsonPtr Server::Impl::SaslStart(Connection& c, std::string_view db, const bson_t& cmd) {
  // A new start drops an exchange left unfinished, so at most one is open per connection.
  c.scram.reset();
  c.awaiting_empty_step = false;
  std::optional<std::string_view> mech_name = StringField(cmd, "mechanism");
  std::optional<ScramMechanism> mech = ParseMechanism(mech_name.value_or(""));
  if (!mech) {
    return ErrorReply(ErrorCode::kMechanismUnavailable, "Received authentication for mechanism " +
                                                            std::string(mech_name.value_or("")) +
                                                            " which is unknown or not enabled");
  }
  // Bound by reference, not copied, because the conversation keeps referring to the credential
  // after this function returns.
  const std::optional<ScramCredential>& cred = *mech == ScramMechanism::kSha1 ? sha1 : sha256;
  std::optional<std::string> payload = PayloadField(cmd);
  if (!payload) return ErrorReply(ErrorCode::kBadValue, "saslStart needs a payload");
  // The only user lives in "admin"; elsewhere it is unknown, which looks the same.
  if (db != kAuthDb || !cred) return AuthFailed();

  c.scram.emplace(*cred);
  ScramConversation::Step step = c.scram->Start(*payload);
  if (!step.ok) {
    c.scram.reset();
    return AuthFailed();
  }
  bson_iter_t opts;
  c.skip_empty_exchange = false;
  if (bson_iter_init_find(&opts, &cmd, "options") && BSON_ITER_HOLDS_DOCUMENT(&opts)) {
    bson_iter_t skip;
    c.skip_empty_exchange = bson_iter_recurse(&opts, &skip) &&
                            bson_iter_find(&skip, "skipEmptyExchange") && bson_iter_as_bool(&skip);
  }
  // A constant is enough, as a connection has one exchange at a time.
  c.conversation_id = 1;
  leaseq::BsonPtr reply = leaseq::NewBson();
  BSON_APPEND_INT32(reply.get(), "conversationId", c.conversation_id);
  // SCRAM needs the client's proof next, so the first step cannot complete a login.
  BSON_APPEND_BOOL(reply.get(), "done", false);
  AppendBinary(reply.get(), "payload", step.payload);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

// Takes the proof and, unless the client asked to skip it, one more empty message. With
// skipEmptyExchange the first saslContinue answers done: true. Without it, that reply has the
// server signature and done: false, and the login counts after a second saslContinue with an empty
// payload.
leaseq::BsonPtr Server::Impl::SaslContinue(Connection& c, const bson_t& cmd) {
  bson_iter_t it;
  // Any numeric type is accepted for the id. A wrong id also discards the open exchange, so the
  // client has to begin again.
  if (!c.scram || !bson_iter_init_find(&it, &cmd, "conversationId") ||
      !(BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_DOUBLE(&it)) ||
      bson_iter_as_int64(&it) != c.conversation_id) {
    c.scram.reset();
    return ErrorReply(ErrorCode::kProtocolError, "No SASL session state found");
  }
  std::optional<std::string> payload = PayloadField(cmd);
  // Unlike the failures below, a missing payload leaves the exchange open.
  if (!payload) return ErrorReply(ErrorCode::kBadValue, "saslContinue needs a payload");

  bool done = false;
  std::string answer;
  if (c.awaiting_empty_step) {
    if (!payload->empty()) {
      c.scram.reset();
      return AuthFailed();
    }
    done = true;
  } else {
    ScramConversation::Step step = c.scram->Finish(*payload);
    if (!step.ok) {
      c.scram.reset();
      return AuthFailed();
    }
    answer = std::move(step.payload);
    done = c.skip_empty_exchange;
    c.awaiting_empty_step = !done;
  }
  if (done) {
    // From here on the connection may send large messages, has no login deadline and is not picked
    // by MakeRoom().
    c.authenticated = true;
    c.scram.reset();
    c.awaiting_empty_step = false;
  }
  leaseq::BsonPtr reply = leaseq::NewBson();
  BSON_APPEND_INT32(reply.get(), "conversationId", c.conversation_id);
  BSON_APPEND_BOOL(reply.get(), "done", done);
  AppendBinary(reply.get(), "payload", answer);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

leaseq::BsonPtr Server::Impl::BuildInfo() {
  leaseq::BsonPtr reply = leaseq::NewBson();
  // Follows the configured wire version, so a client sees one consistent release: 13 gives "5.0.0"
  // and [5, 0, 0, 0].
  const ServerVersion v = VersionOf(max_wire_version);
  AppendStr(reply.get(), "version", v.Text());
  bson_t array;
  BSON_APPEND_ARRAY_BEGIN(reply.get(), "versionArray", &array);
  const int parts[] = {v.major, v.minor, 0, 0};
  for (int i = 0; i < 4; ++i) BSON_APPEND_INT32(&array, std::to_string(i).c_str(), parts[i]);
  bson_append_array_end(reply.get(), &array);
  BSON_APPEND_INT32(reply.get(), "bits", 64);
  BSON_APPEND_INT32(reply.get(), "maxBsonObjectSize", kMaxBsonObjectSize);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

void Server::Impl::CountOp(const CommandEntry& entry, const bson_t& cmd) {
  // The statements of a write are the elements of its array.
  uint64_t statements = 0;
  bson_iter_t it, inner;
  // An insert with three documents adds 3 to the insert counter. If the array is missing or the
  // field has another type, a write adds 0.
  if (entry.statements != nullptr && bson_iter_init_find(&it, &cmd, entry.statements) &&
      BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &inner)) {
    while (bson_iter_next(&inner)) ++statements;
  }
  switch (entry.opcounter) {
    case CommandEntry::kInsert:
      opcounters.insert += statements;
      break;
    case CommandEntry::kUpdate:
      opcounters.update += statements;
      break;
    case CommandEntry::kDelete:
      opcounters.del += statements;
      break;
    case CommandEntry::kQuery:
      ++opcounters.query;
      break;
    case CommandEntry::kGetMore:
      ++opcounters.getmore;
      break;
    case CommandEntry::kCommand:
      ++opcounters.command;
      break;
  }
}

leaseq::BsonPtr Server::Impl::ServerStatus() {
  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t* r = reply.get();
  char host[256] = {};
  // The buffer is zeroed and its last byte held back, so the name ends in a NUL even if it was
  // truncated.
  gethostname(host, sizeof host - 1);
  AppendStr(r, "host", std::string(host) + ":" + std::to_string(port));
  AppendStr(r, "version", VersionOf(max_wire_version).Text());
  // Measured on the steady clock, so it does not jump when the system time is changed.
  auto up = std::chrono::steady_clock::now() - started;
  BSON_APPEND_DOUBLE(r, "uptime",
                     std::chrono::duration_cast<std::chrono::duration<double>>(up).count());
  BSON_APPEND_INT64(r, "uptimeMillis",
                    std::chrono::duration_cast<std::chrono::milliseconds>(up).count());
  BSON_APPEND_DATE_TIME(r, "localTime",
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  bson_t conns;
  BSON_APPEND_DOCUMENT_BEGIN(r, "connections", &conns);
  {
    // One lock covers both figures, so they describe the same moment.
    std::lock_guard lock(mu);
    // Those memdb has shut down are gone for the client, though their threads may not be.
    BSON_APPEND_INT32(&conns, "current", static_cast<int32_t>(connections.size() - closing));
    // Ids start at 1: after three connections the next id is 4, giving 3.
    BSON_APPEND_INT64(&conns, "totalCreated", next_connection_id - 1);
  }
  bson_append_document_end(r, &conns);
  bson_t ops;
  BSON_APPEND_DOCUMENT_BEGIN(r, "opcounters", &ops);
  // Holds pointers because atomics cannot be copied; the values are loaded one by one below.
  const std::pair<const char*, const std::atomic<uint64_t>*> counters[] = {
      {"insert", &opcounters.insert},   {"query", &opcounters.query},
      {"update", &opcounters.update},   {"delete", &opcounters.del},
      {"getmore", &opcounters.getmore}, {"command", &opcounters.command}};
  for (const auto& [key, value] : counters)
    BSON_APPEND_INT64(&ops, key, static_cast<int64_t>(value->load()));
  bson_append_document_end(r, &ops);
  // Taken once, so the engine figures below come from a single snapshot.
  Engine::Stats stats = engine.GetStats();
  bson_t metrics, document;
  BSON_APPEND_DOCUMENT_BEGIN(r, "metrics", &metrics);
  BSON_APPEND_DOCUMENT_BEGIN(&metrics, "document", &document);
  BSON_APPEND_INT64(&document, "deleted", static_cast<int64_t>(stats.deleted));
  BSON_APPEND_INT64(&document, "inserted", static_cast<int64_t>(stats.inserted));
  BSON_APPEND_INT64(&document, "returned", static_cast<int64_t>(stats.returned));
  BSON_APPEND_INT64(&document, "updated", static_cast<int64_t>(stats.updated));
  bson_append_document_end(&metrics, &document);
  bson_t executor, scans;
  BSON_APPEND_DOCUMENT_BEGIN(&metrics, "queryExecutor", &executor);
  BSON_APPEND_INT64(&executor, "scanned", static_cast<int64_t>(stats.scanned));
  BSON_APPEND_INT64(&executor, "scannedObjects", static_cast<int64_t>(stats.scanned_objects));
  BSON_APPEND_DOCUMENT_BEGIN(&executor, "collectionScans", &scans);
  BSON_APPEND_INT64(&scans, "nonTailable", static_cast<int64_t>(stats.collection_scans));
  BSON_APPEND_INT64(&scans, "total", static_cast<int64_t>(stats.collection_scans));
  // libbson requires a nested document to be ended before its parent is appended to again, hence
  // the closing from the inside out.
  bson_append_document_end(&executor, &scans);
  bson_append_document_end(&metrics, &executor);
  bson_t commands;
  BSON_APPEND_DOCUMENT_BEGIN(&metrics, "commands", &commands);
  command_counters.Append(&commands);
  bson_append_document_end(&metrics, &commands);
  bson_append_document_end(r, &metrics);
  BSON_APPEND_DOUBLE(r, "ok", 1.0);
  return reply;
}

}  // namespace memdb
