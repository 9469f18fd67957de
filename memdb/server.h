// memdb's network side: accepts connections, speaks the wire protocol, authenticates
// the single user "mongo" with SCRAM and hands data commands to the engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "memdb/journal/store.h"
#include "status/status.h"

namespace memdb {

class Server {
 public:
  // `password` is the password of the user "mongo"; it is turned into SCRAM
  // credentials at once and not kept.
  explicit Server(std::string_view password);
  ~Server();  // Stop()s
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What hello announces as maxWireVersion (at most and by default 13, MongoDB 5.0), and
  // the version buildInfo and serverStatus give: that of the first release to announce it.
  // Nothing else changes in what memdb answers. Call before Start().
  static constexpr int kMaxWireVersion = 13;
  void SetMaxWireVersion(int version);

  // Connections served at once (kDefaultMaxConnections unless set). One more displaces the
  // connection that has not logged in and has been quiet the longest, or is closed at once
  // when every connection has logged in. Call before Start().
  static constexpr size_t kDefaultMaxConnections = 10000;
  void SetMaxConnections(size_t n);
  // A connection that has not logged in is closed when it takes longer than this
  // (kDefaultLoginTimeout unless set) to send its first message, or any one message after
  // it; between messages it may wait, as a client's monitoring connection does. Call
  // before Start().
  static constexpr std::chrono::milliseconds kDefaultLoginTimeout{10000};
  void SetLoginTimeout(std::chrono::milliseconds timeout);
  // How often the TTL monitor deletes expired documents (Engine::StartTtlMonitor); the
  // server's default. Call before Start().
  static constexpr std::chrono::milliseconds kDefaultTtlMonitorPeriod{60000};
  void SetTtlMonitorPeriod(std::chrono::milliseconds period);
  // Keeps the data in a directory instead of in memory only (Engine::Open); call it
  // before Listen. Fails with why the directory cannot be used.
  leaseq::Status OpenData(const journal::Options& options, uint64_t compact_min_bytes,
                          std::string* notice);

  // Binds and listens on an IPv4 or IPv6 address (or a local name such as
  // "localhost"); port 0 picks a free one.
  // Fails with what went wrong.
  leaseq::Status Listen(const std::string& address, uint16_t port);
  uint16_t Port() const;

  // Accepts connections until Stop(); each connection runs on a thread of its own.
  void Serve();
  // Serve() on a background thread.
  void Start();
  // Closes the listener and every connection and waits for their threads.
  // Idempotent; not to be called from two threads at once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace memdb
