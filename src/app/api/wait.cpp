#include "app/api/wait.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/waiting/take_lines.h"
#include "http/handler.h"

namespace leaseq::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFirstBackoff = Clock::duration(10ms);
constexpr auto kLongestBackoff = Clock::duration(250ms);

// Every wait's timers fire, and its state changes, on this one thread; the checks run on
// handler threads. Lives as long as the process.
asio::io_context& timers() {
  static asio::io_context* ctx = [] {
    auto* c = new asio::io_context(1);
    std::thread([c] {
      auto guard = asio::make_work_guard(*c);
      for (;;) {
        try {
          c->run();
        } catch (...) {
          // A wait's own work catches what it throws; nothing may end this thread.
        }
      }
    }).detach();
    return c;
  }();
  return *ctx;
}

class Wait;

// The places for checks: kChecksAtOnce, and a line of the waits that want one.
struct Places {
  std::mutex mu;
  int free = kChecksAtOnce;
  std::deque<std::shared_ptr<Wait>> line;
};

Places& places() {
  static auto* p = new Places();  // never destroyed: waits may still want places
  return *p;
}

bool tryTakePlace() {
  Places& p = places();
  std::lock_guard lock(p.mu);
  if (p.free == 0) return false;
  --p.free;
  return true;
}

// Takes a place, or else queues `w` for the next one that comes free: one step, so that no
// place can come free between the two.
bool takePlaceOrQueue(std::shared_ptr<Wait> w) {
  Places& p = places();
  std::lock_guard lock(p.mu);
  if (p.free > 0) {
    --p.free;
    return true;
  }
  p.line.push_back(std::move(w));
  return false;
}

void releasePlace();

// A waiting request. Its state is the timer thread's, but for what its check does on a
// handler thread.
class Wait final : public std::enable_shared_from_this<Wait> {
 public:
  Wait(std::string_view queue, Clock::time_point deadline, WaitCheck check, WaitAnswer answer)
      : queue_(queue),
        deadline_(deadline),
        check_(std::move(check)),
        answer_(std::move(answer)),
        timer_(timers()) {}

  // Joins the line of the queue; before the first check, so that a put after it wakes us.
  void Join() {
    std::weak_ptr<Wait> weak = weak_from_this();
    ticket_.emplace(queue_, [weak] {
      try {
        asio::post(timers(), [weak] {
          if (auto w = weak.lock()) w->OnWake();
        });
      } catch (...) {
        // A lost wake: the leader's backoff still finds the task.
      }
    });
  }

  // The first check, on the handler's thread: with a place when `placed`, else without (when
  // the server cannot defer the answer). True when it ended the wait.
  bool CheckAtOnce(http::Request& r, bool placed) {
    const bool over = r.ClientClosed() || check_();
    if (placed) releasePlace();
    first_ = false;
    return over;
  }
  bool Checked() const { return !first_; }

  // Answers on the handler's thread, before the wait has been deferred.
  void Finished(http::ResponseWriter& w, http::Request& r) {
    ticket_->Leave();
    phase_ = Phase::kOver;
    answer_(w, r);
  }

  // On the timer thread from here on, once the answer is deferred.
  void Start(std::shared_ptr<http::Deferred> deferred) {
    deferred_ = std::move(deferred);
    started_ = true;
    if (gone_) {
      Finish();
    } else if (first_) {
      RequestCheck();
    } else {
      AfterNothing();
    }
  }

  void OnGone() {
    gone_ = true;
    // A check in flight ends the wait when it is back.
    if (deferred_ && phase_ != Phase::kChecking) Finish();
  }

  // A place for a check has come to this wait.
  void OnPlace() {
    if (phase_ != Phase::kQueued) {
      releasePlace();
      return;
    }
    phase_ = Phase::kChecking;
    first_ = false;
    deferred_->Resume([self = shared_from_this()](http::ResponseWriter& w, http::Request& r) {
      return self->Check(w, r);
    });
  }

 private:
  enum class Phase { kIdle, kQueued, kChecking, kOver };

  // On a handler thread.
  bool Check(http::ResponseWriter& w, http::Request& r) {
    const bool gone = r.ClientClosed();
    const bool over = !gone && check_();
    releasePlace();
    if (over) {
      ticket_->Leave();
      answer_(w, r);
    }
    try {
      asio::post(timers(), [self = shared_from_this(), over, gone] {
        if (over) {
          self->phase_ = Phase::kOver;
          self->timer_.cancel();
        } else {
          self->phase_ = Phase::kIdle;
          self->gone_ = self->gone_ || gone;
          self->AfterNothing();
        }
      });
    } catch (...) {
      if (!over) {
        ticket_->Leave();
        answer_(w, r);
        return true;
      }
    }
    return over;
  }

  void OnWake() {
    // Before Start the handler's thread owns the wait: a wake then is taken by Start. A wake
    // during a check is taken once the check is back.
    if (!started_ || phase_ != Phase::kIdle || !ticket_->TakeWake()) return;
    backoff_ = kFirstBackoff;
    RequestCheck();
  }

  void OnTimer(uint64_t gen) {
    if (gen != timer_gen_ || phase_ == Phase::kChecking || phase_ == Phase::kOver) return;
    if (Clock::now() >= deadline_) {
      if (!first_) Finish();  // the first check runs however long it waits for a place
      return;
    }
    if (phase_ != Phase::kIdle) return;
    backoff_ = std::min(backoff_ * 2, kLongestBackoff);
    RequestCheck();
  }

  // After a check that did not end the wait.
  void AfterNothing() {
    if (gone_ || Clock::now() >= deadline_) {
      Finish();
    } else if (ticket_->TakeWake()) {
      backoff_ = kFirstBackoff;
      RequestCheck();
    } else {
      // Only the leader re-checks on its own; the others wait to be woken.
      Arm(ticket_->Leads() ? std::min(deadline_, Clock::now() + backoff_) : deadline_);
    }
  }

  void RequestCheck() {
    phase_ = Phase::kQueued;
    if (takePlaceOrQueue(shared_from_this())) {
      OnPlace();
    } else {
      Arm(deadline_);  // a check still waiting for a place then is given up
    }
  }

  void Arm(Clock::time_point at) {
    const uint64_t gen = ++timer_gen_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (!ec) self->OnTimer(gen);
    });
  }

  // Ends the wait with what the last check found (nothing).
  void Finish() {
    if (phase_ == Phase::kOver) return;
    if (phase_ == Phase::kQueued) {
      Places& p = places();
      std::lock_guard lock(p.mu);
      // Not found: the place has come already, and OnPlace gives it back.
      if (auto it = std::find_if(p.line.begin(), p.line.end(),
                                 [&](const std::shared_ptr<Wait>& w) { return w.get() == this; });
          it != p.line.end()) {
        p.line.erase(it);
      }
    }
    phase_ = Phase::kOver;
    ++timer_gen_;
    timer_.cancel();
    ticket_->Leave();
    deferred_->Resume([self = shared_from_this()](http::ResponseWriter& w, http::Request& r) {
      self->answer_(w, r);
      return true;
    });
  }

  std::string_view queue_;
  const Clock::time_point deadline_;
  WaitCheck check_;
  WaitAnswer answer_;
  std::optional<WaitTicket> ticket_;
  std::shared_ptr<http::Deferred> deferred_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  Clock::duration backoff_ = kFirstBackoff;
  Phase phase_ = Phase::kIdle;
  bool first_ = true;  // the first check has not run
  bool started_ = false;
  bool gone_ = false;
};

void releasePlace() {
  std::shared_ptr<Wait> next;
  {
    Places& p = places();
    std::lock_guard lock(p.mu);
    if (p.line.empty()) {
      ++p.free;
      return;
    }
    next = std::move(p.line.front());
    p.line.pop_front();
  }
  // The place passes straight to the next in line.
  try {
    asio::post(timers(), [next] { next->OnPlace(); });
  } catch (...) {
    Places& p = places();
    std::lock_guard lock(p.mu);
    ++p.free;
  }
}

}  // namespace

void AwaitWork(http::ResponseWriter& w, http::Request& r, std::string_view queue,
               Clock::time_point deadline, WaitCheck check, WaitAnswer answer) {
  auto wait = std::make_shared<Wait>(queue, deadline, std::move(check), std::move(answer));
  wait->Join();
  if (tryTakePlace() && wait->CheckAtOnce(r, true)) {
    wait->Finished(w, r);
    return;
  }
  std::shared_ptr<http::Deferred> deferred = r.Defer();
  if (!deferred) {
    // This server cannot wait without a thread: a take that does not wait.
    if (!wait->Checked()) wait->CheckAtOnce(r, false);
    wait->Finished(w, r);
    return;
  }
  std::weak_ptr<Wait> weak = wait;
  try {
    deferred->OnClientGone([weak] {
      try {
        asio::post(timers(), [weak] {
          if (auto w = weak.lock()) w->OnGone();
        });
      } catch (...) {
        // The wait then ends at its deadline.
      }
    });
    asio::post(timers(), [wait, deferred] { wait->Start(deferred); });
  } catch (...) {
    deferred->Resume([wait](http::ResponseWriter& w2, http::Request& r2) {
      wait->Finished(w2, r2);
      return true;
    });
  }
}

}  // namespace leaseq::api
