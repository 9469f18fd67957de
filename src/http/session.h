#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/handler.h"
#include "http/observer.h"
#include "http/pool.h"
#include "http/tls.h"

namespace leaseq::http {

class Session;
class Exchange;

// What the sessions of one server share. It outlives them all: each holds it.
struct ServerCore {
  // The I/O threads' contexts: sockets need theirs while they exist.
  std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  Handler handler;
  ServerObserver* observer = nullptr;
  WorkerPool pool;  // runs every handler and step
  // Requests whose target this accepts run on `urgent` instead, never behind the others.
  std::function<bool(std::string_view target)> is_urgent;
  WorkerPool urgent;
  std::atomic<bool> stopping{false};
  // The longest request body served; 0: no limit. Set before serving.
  uint64_t max_body = 0;

  std::mutex mu;
  std::condition_variable cv;  // `active` fell
  size_t active = 0;           // sessions not yet ended
  std::unordered_set<Session*> sessions;
};

// One connection. Its socket is watched and read between requests by the I/O thread of its
// io_context; each request's handler runs on the pool, which also reads the rest of the body
// (blocking that thread, at most the idle timeout a wait) and sends the answer, handing what
// the socket does not take at once to the I/O thread. After an answer given at once on a
// kept connection, the handler's thread stays on the socket for a moment and serves the next
// request itself when it comes in time; else it hands the connection back to the I/O thread.
// An idle session holds no buffer and no thread. Over TLS, the handshake comes first, on
// the I/O thread, and every read and write of the stream goes through `tls_`.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  // `idle_timeout` zero: none. `tls` null: plain HTTP.
  Session(std::shared_ptr<ServerCore> core, boost::asio::ip::tcp::socket sock,
          std::chrono::milliseconds idle_timeout, std::unique_ptr<TlsConnection> tls);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts serving, once it is counted in `core->active` and `core->sessions`; posts to the
  // session's I/O thread.
  void Start();
  // For Stop(): ends every wait on the socket (under core->mu, so the session is alive).
  void Shutdown();

  // The rest of this is for the session's exchanges (session.cpp).

  // Sends `pieces` in order after what went before, without waiting; false once sending
  // has failed. From the thread that owns the answer (or the I/O thread between answers).
  bool Send(std::initializer_list<boost::asio::const_buffer> pieces);
  // The answer of the current exchange is complete (from the thread that completed it):
  // the I/O thread reads the next request once everything is sent, or closes.
  void Answered(bool keep_alive);
  // The current exchange ends without an answer; the connection closes.
  void Abandon();
  // The current exchange's answer waits (Request::Defer): the I/O thread owns the session
  // again. Under the exchange's lock, before another thread may take the answer up.
  void Release();
  // A pool task: runs `x`'s handler, then, while the answers are given at once and the
  // connection is kept, the requests that follow soon.
  // `may_stay`: the thread may serve the connection's next request in place.
  void Serve(std::shared_ptr<Exchange> x, bool may_stay);
  // The client's side, looked at without waiting: watched by the I/O thread while an answer
  // waits.
  void WatchGone(std::shared_ptr<Exchange> ex);

  int Fd() const { return fd_; }
  // Whether the client has ended its side of the connection (what it sent before may still
  // wait to be read).
  bool PeerEnded() const;
  bool Tls() const { return tls_ != nullptr; }
  // Reads what the stream holds into `buf` without waiting: > 0 bytes read, 0 at the end, -1
  // when nothing is there yet, -2 on an error (then `err` is the errno, or EPROTO). By the
  // thread that owns the session.
  long Receive(char* buf, size_t cap, int& err);
  boost::beast::flat_buffer& Input() { return buf_; }
  std::chrono::milliseconds IdleTimeout() const { return idle_timeout_; }
  // The I/O thread stopped awaiting the body for the idle timeout: a read must not wait again.
  bool InputTimedOut() const { return input_timed_out_; }
  ServerCore& Core() { return *core_; }

 private:
  enum class Then { kNothing, kNext, kClose };
  enum class Ready { kReadable, kTimedOut, kFailed };
  // Who may read the socket and change `current_`, the buffer and the reading state: the
  // I/O thread, or the pool thread that runs the current exchange (from Dispatch until its
  // answer, its end or its wait) and then stays for the next request. Changed under
  // `own_mu_`; the I/O thread touches nothing of it while the pool owns the session.
  enum class Owner { kIo, kPool };
  // How a request whose head is complete goes on.
  enum class Next { kRefuse, kPreread, kDispatch };

  // On the I/O thread.
  void Handshake();
  void ReadHead();
  void OnHead(int status);
  // Takes in the complete head of `current_`; `refusal` is the status of a kRefuse.
  Next Begin(int& refusal);
  void Preread();
  void Dispatch();
  void NextRequest();
  void Close();
  void Linger(std::chrono::steady_clock::time_point until);
  void End();
  void Flush();
  void FlushTls(size_t from);
  void Flushed(boost::system::error_code ec);
  void AfterAnswer(bool keep_alive);
  void Refuse(int status);
  // Calls `next` once the socket is readable, it fails, or `timeout` (when not zero) passes.
  // `writable`: awaits room to send instead (a TLS handshake's).
  void AwaitInput(std::chrono::milliseconds timeout, std::function<void(Ready)> next,
                  bool writable = false);
  // Reads what the socket holds into `buf_`: > 0 bytes read, 0 at the end, -1 when nothing
  // is there yet, -2 on an error.
  long ReadAvailable();
  // Reads away what the socket holds, for a closing connection: as ReadAvailable.
  long Discard();
  // The idle timeout left for the next wait, less the time a pool thread already waited.
  std::chrono::milliseconds WaitTimeout();

  // On the pool thread that owns the session.
  // Whether this thread may stay for the next request: the answer is all sent, nothing
  // stops, and no other work waits for a thread.
  bool MayStay();
  // Waits a moment for the next request and returns it, ready to be handled here; null once
  // the session has been handed back to the I/O thread.
  std::shared_ptr<Exchange> AwaitNext();
  // Gives the session back to the I/O thread with `x` current, which then runs `then`.
  void HandBack(std::shared_ptr<Exchange> x, std::function<void(Session&)> then);
  // While a pool thread stays for the next request, the socket leaves the I/O thread's epoll:
  // else every request that thread reads in place would also wake the I/O thread for
  // nothing. Detach only with no operation of the socket in flight; Attach before the
  // I/O thread may use the socket again (it is idempotent).
  void Detach();
  void Attach();

  const std::shared_ptr<ServerCore> core_;
  boost::asio::ip::tcp::socket sock_;
  const int fd_;
  const boost::asio::ip::tcp protocol_;  // for Attach
  bool detached_ = false;  // `sock_` has let go of `fd_` (Detach): the session owns it
  const std::chrono::milliseconds idle_timeout_;
  const std::unique_ptr<TlsConnection> tls_;
  std::unique_ptr<boost::asio::steady_timer> timer_;       // made when first needed
  std::unique_ptr<boost::asio::steady_timer> gone_timer_;  // WatchGone's over TLS, as well
  uint64_t wait_gen_ = 0;     // one a wait, so that a late timer knows it is stale
  uint64_t expired_gen_ = 0;  // the wait that timed out
  boost::beast::flat_buffer buf_;
  bool at_end_ = false;  // the client sent its last byte
  bool after_post_ = false;
  bool input_timed_out_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool counted_ = false;               // in core->active: the session ends its count
  std::shared_ptr<Exchange> current_;  // the request being read or answered
  // When a pool thread that stayed began to wait for input without getting any; else zero.
  std::chrono::steady_clock::time_point quiet_since_{};

  std::mutex own_mu_;
  Owner owner_ = Owner::kIo;

  // Output, shared by the thread that answers and the I/O thread.
  std::mutex out_mu_;
  std::string queued_;   // waits for the I/O thread
  std::string sending_;  // the I/O thread's write in flight (I/O thread only)
  bool out_busy_ = false;
  bool out_failed_ = false;
  Then after_flush_ = Then::kNothing;
};

}  // namespace leaseq::http
