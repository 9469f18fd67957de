#pragma once

namespace leaseq::http {

// What the server tells of its own work, for metrics. Called on the accepting, the I/O and
// the handler threads, often at once: must be cheap, thread-safe and must not throw.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;

  // A connection was accepted and is being served; Closed follows once it has ended.
  virtual void ConnectionOpened() noexcept {}
  virtual void ConnectionClosed() noexcept {}
  // A request the server answered itself, without the handler (a malformed or oversized
  // head, an unmet expectation, an unsupported version or coding), or a connection it
  // answered 503 for want of a place.
  virtual void Refused(int /*status*/) noexcept {}
};

}  // namespace leaseq::http
