// Waiting for work on a queue (a take with the header "wait") without holding a thread: a
// waiting request is a place in its queue's line (app/waiting/take_lines.h) and a timer.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace leaseq::api {

// Looks for work once, on a handler thread; true when the wait is over (it found work, or
// failed). What it found stays with the caller, for the answer. Must not throw.
using WaitCheck = std::function<bool()>;
// Writes the answer, as a handler would, from what the last check found (nothing when time
// ran out or the client left). Must not throw.
using WaitAnswer = std::function<void(http::ResponseWriter&, http::Request&)>;

// The most checks of all waits that run at once, so that however many wait they hold only a
// few of the database's connections.
inline constexpr int kChecksAtOnce = 8;

// Checks for work on `queue` until a check ends the wait or `deadline` passes, then answers.
// Called from the handler of `r`, which must then return without writing anything more.
//  - The first check always runs, at once when one of the kChecksAtOnce places is free (on
//    the calling thread; when it ends the wait, the answer is written before this returns),
//    else as soon as one is.
//  - Then a check runs whenever a put through this process on `queue` wakes this wait
//    (NotifyTaskFree) and, while this wait is the longest waiting on its queue, after a
//    backoff of 10 ms doubling to 250 ms (back to 10 ms after each wake), for what other
//    processes put and for leases that run out. A check waiting for a place when `deadline`
//    passes is given up.
//  - Once the client has closed its connection no check starts: the wait ends at once.
//  - `answer` runs once, on a handler thread: after the check that ended the wait, when the
//    deadline has passed, or when the client has left.
// Between checks the wait holds no thread. `queue` must stay valid until the answer is
// written (a header of `r` does). May throw std::bad_alloc before it has checked anything.
void AwaitWork(http::ResponseWriter& w, http::Request& r, std::string_view queue,
               std::chrono::steady_clock::time_point deadline, WaitCheck check, WaitAnswer answer);

}  // namespace leaseq::api
