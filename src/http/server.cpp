#include "http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "http/session.h"
#include "http/wire.h"

namespace leaseq::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The reservation must fit the handlers' deepest work: libmongoc validates a document
// recursively, at about 1 KiB a nesting level, and overflows 256 KiB near 250 levels.
constexpr size_t kStackSize = 1 << 20;
// Handlers block on the database, whose client pool holds 100 connections by default: a few
// more threads than that keep the pool busy while some handlers are between database calls.
constexpr size_t kHandlerThreads = 128;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackScale = 8;  // instrumented frames are several times larger
#else
constexpr size_t kStackScale = 1;
#endif
// Threads for urgent requests (SetUrgent): a few, as they must not block for long.
constexpr size_t kUrgentThreads = 4;

// Accept failures that say nothing about the listener itself.
bool IsTemporary(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ECONNRESET:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void WriteStderr(std::string_view line) {
  // One unbuffered write keeps concurrent lines whole.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The outcome of a socket call at the module's boundary, worded as the system words it.
Status StatusOf(const std::error_code& ec) {
  if (!ec) return Status::OK();
  if (ec == std::errc::invalid_argument) return Status::InvalidArgument(ec.message());
  if (ec == std::errc::not_enough_memory || ec == std::errc::resource_unavailable_try_again) {
    return Status::ResourceExhausted(ec.message());
  }
  return Status::IOError(ec.message());
}

}  // namespace

struct Server::Impl {
  explicit Impl(Handler h) : core(std::make_shared<ServerCore>()), acceptor(accept_ctx) {
    core->handler = std::move(h);
  }

  std::error_code Listen(std::string_view addr);
  std::error_code Serve();
  std::error_code AcceptLoop();
  void Stop();
  // Starts the I/O threads and sizes the pool; once, from Listen().
  bool StartThreads();
  // Serves `sock` on the next I/O thread; false when it cannot be.
  bool Spawn(tcp::socket sock, int& err);
  // Whether every place is taken: then `sock` is answered 503 and closed.
  bool RefuseWhenFull(tcp::socket& sock);
  // Sleeps for `pause` unless Stop() comes first; false after Stop().
  bool Pause(std::chrono::milliseconds pause);
  void SizePool();

  const std::shared_ptr<ServerCore> core;
  std::function<void(std::string_view)> log = WriteStderr;
  std::atomic<size_t> stack_size{kStackSize};
  std::atomic<size_t> handler_threads{kHandlerThreads};
  std::atomic<size_t> io_threads{std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, 4)};
  std::atomic<size_t> max_conns{0};  // 0: no limit
  std::atomic<std::chrono::milliseconds> idle_timeout{std::chrono::milliseconds(0)};
  std::shared_ptr<TlsContext> tls;
  asio::io_context accept_ctx;  // only owns the listener, which is used synchronously
  tcp::acceptor acceptor;
  uint16_t port = 0;
  int wake[2] = {-1, -1};  // written by Stop() to wake the accept loop

  // Each run by one thread, so that a session's handlers never overlap.
  std::vector<std::unique_ptr<asio::io_context>>& ios = core->ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  size_t next_io = 0;

  std::mutex& mu = core->mu;
  bool stopping = false;
  bool serving = false;
};

namespace {

// Splits "host:port" / "[v6]:port"; false when malformed.
bool SplitHostPort(std::string_view addr, std::string& host, uint16_t& port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  const std::string_view p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535) return false;
  host = std::string(h);
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

std::error_code Server::Impl::Listen(std::string_view addr) {
  if (acceptor.is_open()) return std::make_error_code(std::errc::already_connected);
  std::string host;
  uint16_t want = 0;
  if (!SplitHostPort(addr, host, want)) return std::make_error_code(std::errc::invalid_argument);

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), want), tcp::endpoint(tcp::v4(), want)};
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    candidates = {tcp::endpoint(ip, want)};
  } else {
    tcp::resolver resolver(accept_ctx);
    auto results = resolver.resolve(host, std::to_string(want), ec);
    if (ec) return ec;
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }

  for (const tcp::endpoint& ep : candidates) {
    acceptor.open(ep.protocol(), ec);
    if (ec) continue;  // e.g. no IPv6 on this host: try the next one
    if (host.empty() && ep.protocol() == tcp::v6()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (!ec) {
      port = acceptor.local_endpoint(ec).port();
      if (!ec && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    }
    if (!ec) return {};
    boost::system::error_code ignored;
    acceptor.close(ignored);
    port = 0;
    // A taken port is final; only a family the host cannot use moves on to the next.
    if (ec != asio::error::address_family_not_supported && ec.value() != EADDRNOTAVAIL) {
      return ec;
    }
  }
  return ec ? std::error_code(ec) : std::make_error_code(std::errc::address_not_available);
}

bool Server::Impl::Pause(std::chrono::milliseconds pause) {
  pollfd pfd{wake[0], POLLIN, 0};
  ::poll(&pfd, 1, static_cast<int>(pause.count()));
  std::lock_guard lock(mu);
  return !stopping;
}

std::error_code Server::Impl::Serve() {
  {
    std::lock_guard lock(mu);
    if (stopping) return {};
    if (!acceptor.is_open()) return std::make_error_code(std::errc::not_connected);
    serving = true;
  }

  std::error_code result;
  try {
    result = AcceptLoop();
  } catch (...) {
    result = std::make_error_code(std::errc::not_enough_memory);
  }
  std::lock_guard lock(mu);
  serving = false;
  core->cv.notify_all();
  return result;
}

std::error_code Server::Impl::AcceptLoop() {
  std::error_code result;
  std::chrono::milliseconds pause{0};
  for (;;) {
    pollfd pfds[2] = {{acceptor.native_handle(), POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0 && errno != EINTR) {
      result = std::error_code(errno, std::system_category());
      break;
    }
    {
      std::lock_guard lock(mu);
      if (stopping) break;
    }
    if (!(pfds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;

    boost::system::error_code ec;
    asio::io_context& io = *ios[next_io++ % ios.size()];
    tcp::socket sock = acceptor.accept(io, ec);
    int err = 0;
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      err = ec.value();
      if (ec.category() != boost::system::system_category() || !IsTemporary(err)) {
        result = ec;
        break;
      }
    } else if (RefuseWhenFull(sock) || Spawn(std::move(sock), err)) {
      pause = std::chrono::milliseconds(0);
      continue;
    }
    pause = NextAcceptPause(pause);
    try {
      log(LogTimestamp(std::chrono::system_clock::now()) +
          "http: Accept error: " + std::error_code(err, std::system_category()).message() +
          "; retrying in " + FormatPause(pause) + "\n");
    } catch (...) {
      // Losing a log line must not stop the server.
    }
    if (!Pause(pause)) break;
  }
  return result;
}

bool Server::Impl::RefuseWhenFull(tcp::socket& sock) {
  const size_t max = max_conns.load();
  if (max == 0) return false;
  {
    std::lock_guard lock(mu);
    if (core->active < max) return false;
  }
  // From the accepting thread, so nothing here may wait: a fresh socket's send buffer takes
  // these few bytes at once, and what the client already sent is read away first, so that
  // closing does not reset the connection before the client has read the answer.
  const int fd = sock.native_handle();
  const std::string answer = tls ? std::string()
                                 : "HTTP/1.1 503 Service Unavailable\r\nDate: " +
                                       HttpDate(std::chrono::system_clock::now()) +
                                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] ssize_t sent =
      ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  ::shutdown(fd, SHUT_WR);
  boost::system::error_code ignored;
  sock.close(ignored);
  if (core->observer != nullptr) core->observer->Refused(503);
  return true;
}

bool Server::Impl::StartThreads() {
  std::lock_guard lock(mu);
  if (!ios.empty()) return true;
  SizePool();
  try {
    const size_t n = std::max<size_t>(io_threads.load(), 1);
    for (size_t i = 0; i < n; ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      // Makes the services (and their descriptors) now, not at the first accept.
      tcp::socket sock(*ios.back());
      asio::steady_timer timer(*ios.back());
      guards.push_back(asio::make_work_guard(*ios.back()));
    }
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([io = ios[i].get()] {
        for (;;) {
          try {
            io->run();
            return;
          } catch (...) {
            // Sessions catch what their own work throws; nothing else may end the thread.
          }
        }
      });
    }
    // Running before Listen returns: whatever a thread needs as it first runs (a sanitizer
    // runtime opens descriptors for its checks) is had while descriptors are, not after the
    // caller has used them up.
    std::vector<std::future<void>> running;
    for (size_t i = 0; i < n; ++i) {
      auto ran = std::make_shared<std::promise<void>>();
      running.push_back(ran->get_future());
      asio::post(*ios[i], [ran] { ran->set_value(); });
    }
    for (std::future<void>& f : running) f.wait();
  } catch (...) {
    guards.clear();
    for (std::thread& t : threads) t.join();
    threads.clear();
    ios.clear();
    return false;
  }
  return true;
}

void Server::Impl::SizePool() {
  core->pool.SetLimits(handler_threads.load(), stack_size.load() * kStackScale);
  core->urgent.SetLimits(kUrgentThreads, stack_size.load() * kStackScale);
}

bool Server::Impl::Spawn(tcp::socket sock, int& err) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Session> session;
  try {
    std::unique_ptr<TlsConnection> conn;
    if (tls && !(conn = tls->Accept(sock.native_handle()))) throw std::bad_alloc();
    session =
        std::make_shared<Session>(core, std::move(sock), idle_timeout.load(), std::move(conn));
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
    return false;
  }
  {
    std::lock_guard lock(mu);
    if (stopping) return true;  // the socket closes with the session
    try {
      core->sessions.insert(session.get());
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
      return false;
    }
    ++core->active;
  }
  if (core->observer != nullptr) core->observer->ConnectionOpened();
  session->Start();
  return true;
}

void Server::Impl::Stop() {
  {
    std::unique_lock lock(mu);
    stopping = true;
    core->stopping = true;
    if (wake[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(wake[1], &byte, 1);
    }
    core->cv.wait(lock, [&] { return !serving; });
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Wakes every wait on a socket; each session then ends on its own.
    for (Session* s : core->sessions) s->Shutdown();
    core->cv.wait(lock, [&] { return core->active == 0; });
  }
  core->pool.Stop();
  core->urgent.Stop();
  std::lock_guard lock(mu);
  guards.clear();
  for (std::thread& t : threads) t.join();
  threads.clear();
}

Server::Server(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

Server::~Server() {
  Stop();
  for (int fd : impl_->wake) {
    if (fd >= 0) ::close(fd);
  }
}

Status Server::Listen(std::string_view addr) {
  std::error_code ec;
  try {
    ec = impl_->Listen(addr);
    // Here rather than in Serve(): what they need (descriptors among it) is had or not at once.
    if (!ec && !impl_->StartThreads()) {
      boost::system::error_code ignored;
      impl_->acceptor.close(ignored);
      impl_->port = 0;
      ec = std::make_error_code(std::errc::resource_unavailable_try_again);
    }
  } catch (...) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
  return StatusOf(ec);
}

uint16_t Server::Port() const { return impl_->port; }

Status Server::Serve() { return StatusOf(impl_->Serve()); }

void Server::Stop() { impl_->Stop(); }

void Server::SetThreadStackSize(size_t bytes) {
  impl_->stack_size = bytes;
  impl_->SizePool();
}

void Server::SetHandlerThreads(size_t n) {
  impl_->handler_threads = n;
  impl_->SizePool();
}

void Server::SetIoThreads(size_t n) { impl_->io_threads = n; }

void Server::SetUrgent(std::function<bool(std::string_view target)> is_urgent) {
  impl_->core->is_urgent = std::move(is_urgent);
}

void Server::SetObserver(ServerObserver* observer) { impl_->core->observer = observer; }

void Server::SetMaxConnections(size_t n) { impl_->max_conns = n; }

void Server::SetMaxBodyBytes(uint64_t bytes) { impl_->core->max_body = bytes; }

void Server::SetIdleTimeout(std::chrono::milliseconds timeout) { impl_->idle_timeout = timeout; }

void Server::SetTls(std::shared_ptr<TlsContext> tls) { impl_->tls = std::move(tls); }

void Server::SetErrorLog(std::function<void(std::string_view line)> log) {
  impl_->log = log ? std::move(log) : WriteStderr;
}

}  // namespace leaseq::http
