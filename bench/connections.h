// Subcommands of the load generator for many connections at once: held idle and
// waiting connections, and fresh clients timed meanwhile.
#pragma once

#include <string>

#include "options.h"

namespace leaseq::bench {

// A take that waits up to `wait` seconds for a task of `queue`.
std::string WaitingTake(const std::string& queue, int wait);

// hold: opens IDLE keep-alive connections (each served once) and WAITING takes with
// "wait" spread over QUEUES queues, prints one line when they are open, keeps them
// (sending a take again when one is answered) until SIGTERM, then prints what happened
// to them meanwhile. Opening stops at the first failure, at --max-seconds, or once the
// process --pid holds more than --max-threads threads.
int RunHold(const Options& o);

// fresh: CLIENTS clients one after another, each on a new connection: GET /healthz or a
// put; the time from connect to the answer.
int RunFresh(const Options& o);

}  // namespace leaseq::bench
