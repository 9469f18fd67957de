#pragma once

#include <functional>
#include <memory>

#include "http/request.h"
#include "http/response_writer.h"

namespace leaseq::http {

// Called once per request on one of the server's handler threads; the requests of one
// connection are handled one after another, those of different connections at the same
// time. Must not throw.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// A piece of an answer that waited (Request::Defer): runs on a handler thread with the
// request's writer and request, as a handler does; true when the answer is complete.
using Step = std::function<bool(ResponseWriter&, Request&)>;

// The open answer of a handler that returned without completing it, for one that waits for
// something without holding a thread. Thread-safe; it may be kept longer than the answer.
class Deferred {
 public:
  virtual ~Deferred() = default;

  // Queues `step` to run on a handler thread, after the handler and any step queued before
  // it; steps of one answer never overlap. The first step that returns true completes the
  // answer (as a handler's return does) and the connection goes on; later steps never run.
  // Does nothing once the answer is complete or the server stops.
  virtual void Resume(Step step) = 0;
  // `gone` runs once, on a server thread (at once when it is known already), when the client
  // closes its connection while the answer is open; the owner should then complete the
  // answer soon, claiming nothing more for it. Only bytes the client sent after the request
  // keep it from running. Set at most once.
  virtual void OnClientGone(std::function<void()> gone) = 0;
};

}  // namespace leaseq::http
