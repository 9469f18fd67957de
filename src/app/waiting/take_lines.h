// Where takes that wait for work sleep between their checks of the database, by queue.
//
// The waiters of a queue stand in a line. A task put through this process wakes the first
// waiter of its queue that is not woken already, at once. The first in line (the leader)
// also wakes on a timer to re-check for what other processes put and for leases that run
// out; the others sleep until they are woken or lead, so an idle queue costs one check a
// backoff however many wait on it. A waiter that leaves the line hands the lead, and any
// wake it did not use, to the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace leaseq {

class WaitTicket {
 public:
  using Clock = std::chrono::steady_clock;

  // Joins the end of the line of `queue`. `on_wake`, when set, runs each time this waiter is
  // woken, under the line's lock: it must be quick, must not throw and must not call into
  // any ticket. May throw std::bad_alloc.
  explicit WaitTicket(std::string_view queue, std::function<void()> on_wake = nullptr);
  ~WaitTicket();  // Leave()s
  WaitTicket(const WaitTicket&) = delete;
  WaitTicket& operator=(const WaitTicket&) = delete;

  // Sleeps until this waiter is woken (true: check now) or `until` passes (false). A wake
  // that came while it was not sleeping returns at once.
  bool Sleep(Clock::time_point until);
  // Uses a wake that came and has not been used yet, if any, without waiting.
  bool TakeWake();
  // Whether this waiter is first in its line; false once it has left.
  bool Leads() const;
  // Leaves the line at once. Thread-safe, as every call of a ticket is; once it has left,
  // it is never woken again.
  void Leave();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Wakes one waiter of `queue`, if any: a task there has just become free. Costs one
// atomic load when nobody waits anywhere.
void NotifyTaskFree(std::string_view queue);

// Wakes every waiter of `queue`: what kept them from taking (a pause) has ended.
void NotifyAllWaiting(std::string_view queue);

// Waiters in every line.
int64_t Waiting();

}  // namespace leaseq
