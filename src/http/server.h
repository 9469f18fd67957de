#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "http/handler.h"
#include "http/observer.h"
#include "http/tls.h"
#include "status/status.h"

namespace leaseq::http {

// An HTTP/1.x server (every 1.x past 1.0 served as 1.1): keep-alive, no time limits and no
// limit on connections unless set below. A few I/O threads (epoll) watch every connection
// and read each request's head; the handlers run on a pool of threads, the requests of one
// connection one after another, those of different connections at the same time. An idle
// connection costs no thread and no buffer, and a handler may leave its answer for later
// (Request::Defer) without holding a thread. Nothing throws out of it.
//
// Around the handler it:
//  - reads heads whose lines end in CRLF or a bare LF, joining folded lines;
//  - adds "Date"; sends the first 2048 bytes of a body with "Content-Length", a longer body
//    chunked to HTTP/1.1 and close-delimited to HTTP/1.0; sniffs "Content-Type" from the
//    body's first bytes when the handler set none; answers HEAD with the headers a GET would
//    get (the length only when the body fit those 2048 bytes) and no body; answers HTTP/1.0
//    with an HTTP/1.0 status line;
//  - sends "100 Continue" only when the handler reads the body before choosing a status;
//    answers any other "Expect" with 417 without running the handler;
//  - reads a body of at most 64 KiB that the answer would wait for anyway (a length, no
//    "100-continue", the connection kept) before the handler runs, so that a slow client
//    holds no handler thread meanwhile;
//  - before the answer's head goes out, drains up to 256 KiB of unread body to keep the
//    connection, else closes it with "Connection: close" (at once when more is declared,
//    and without draining when the connection closes anyway);
//  - answers OPTIONS "*" itself (200); refuses "*" with any other method (400, closing
//    HTTP/1.1 connections), which the HTTP/2 preface is too; refuses a head over 1 052 672
//    bytes (431), an unparseable request, target or length, a repeated or malformed Host
//    or none in HTTP/1.1 (400), a transfer coding other than one "chunked" (501) and a
//    version other than 1.x (505), closing the connection after each;
//  - closes the connection after a request whose framing may be read two ways: a length
//    beside chunked coding (the coding counts), a coding from HTTP/1.0 (the length counts).
class Server {
 public:
  explicit Server(Handler handler);
  ~Server();  // Stop()s
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. `addr` is "host:port": ":1239" for every interface (one socket for
  // IPv4 and IPv6 where the host has both), "127.0.0.1:0", "[::1]:0", "localhost:8080".
  // A failure carries the system's text for it ("Address already in use"): InvalidArgument
  // for an address that is no "host:port", ResourceExhausted when memory or threads ran
  // out, IOError for the rest.
  Status Listen(std::string_view addr);
  // The bound port (the chosen one after ":0"); 0 before Listen.
  uint16_t Port() const;
  // Accepts and serves until accepting fails for good (that failure is returned, as Listen
  // words it) or Stop() (OK). Temporary accept failures are logged and retried after a
  // pause of 5 ms, doubling up to 1 s.
  Status Serve();
  // Stops accepting, closes every connection and waits until their handlers have returned
  // (an answer deferred is dropped: Deferred::Resume does nothing from then on) and the
  // server's threads have ended. Callable from any thread but a handler's, more than once.
  void Stop();

  // The stack reserved for each handler thread: 1 MiB by default. Handlers that recurse
  // deeply (or call libraries that do) need more. Takes effect for threads started
  // afterwards (they start as work needs them).
  void SetThreadStackSize(size_t bytes);

  // At most `n` handlers (and steps of deferred answers) run at once, 128 by default;
  // requests beyond wait their turn in the order their heads arrived. Size it to what the
  // handlers block on, such as a database client's pool. Takes effect for threads started
  // afterwards.
  void SetHandlerThreads(size_t n);

  // Requests whose target `is_urgent` accepts (called on an I/O thread; must be quick and
  // not throw) run on four threads of their own, so that they are answered while every
  // handler thread is busy, as health checks must be. Set it before Serve().
  void SetUrgent(std::function<bool(std::string_view target)> is_urgent);

  // The threads that watch and read the connections, 1 to 4 by default (a quarter of the
  // cores); set before Listen(), which starts them.
  void SetIoThreads(size_t n);

  // Tells `observer` (null: nobody) of connections and refused requests; set it before
  // Serve(). It must outlive the server.
  void SetObserver(ServerObserver* observer);

  // At most `n` connections at once; 0 (the default) for no limit. A connection beyond it is
  // answered "503 Service Unavailable" with "Connection: close" and closed at once by the
  // accepting thread, so the service stays reachable while others hold every place.
  void SetMaxConnections(size_t n);

  // Closes a connection that sends nothing for `timeout` while a request, or the rest of
  // one (its head or its body), is awaited; zero (the default) for never. Answers in flight
  // are not timed.
  void SetIdleTimeout(std::chrono::milliseconds timeout);

  // Refuses a request whose body is longer than `bytes`: 413 with "Connection: close"
  // before the handler runs when its length says so; when a chunked body passes it, the
  // handler's read fails, and the answer is 413 and the connection closes. 0 (the
  // default): no limit. Set it before Serve().
  void SetMaxBodyBytes(uint64_t bytes);

  // Serves HTTPS only, with what `tls` holds when each connection is accepted (null: plain
  // HTTP, the default); set it before Serve(). The handshake runs on the I/O threads, under
  // the idle timeout; a connection whose handshake fails is closed, and a connection beyond
  // SetMaxConnections is closed without the 503, which it could not read.
  void SetTls(std::shared_ptr<TlsContext> tls);

  // Receives each accept-failure line, newline included; standard error by default.
  void SetErrorLog(std::function<void(std::string_view line)> log);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace leaseq::http
