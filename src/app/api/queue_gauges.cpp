/*
 * Samples the task counts of each queue for the metrics, on a background thread once per period
 * and on the caller's thread through Refresh. Both run the same pass: list the queue names, count
 * each queue's tasks, publish the whole set. One mutex keeps passes from overlapping, the other
 * guards only the stop flag. A pass that fails part way publishes nothing.
 */
#include "app/api/queue_gauges.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/storage/store.h"
#include "app/utils/metrics.h"

namespace leaseq::api {

struct QueueGauges::Impl {
  Store& store;
  const int64_t most;
  const std::chrono::milliseconds period;
  std::mutex mu;
  bool stopping = false;  // under mu
  std::condition_variable wake;
  std::mutex refreshing;  // one refresh at a time
  std::thread thread;

  Impl(Store& s, int64_t m, std::chrono::milliseconds p) : store(s), most(m), period(p) {}

  bool refresh() {
    std::lock_guard one(refreshing);
    metrics::QueueSamples out;
    out.most = most;
    std::vector<QueueName> names;
    std::optional<std::string> after;
    for (;;) {
      // Asks for one name beyond the limit to learn whether it is exceeded: with most at 2 and
      // nothing found yet, up to 3 are wanted. The loop ends once found passes most, so this stays
      // at least 1.
      const int64_t want = std::min<int64_t>(kMaxQueueLimit, most + 1 - out.found);
      QueuePage page = store.ListQueues(after, want);
      if (!page.error.ok()) return false;
      out.found += static_cast<int64_t>(page.queues.size());
      for (QueueName& q : page.queues) names.push_back(std::move(q));
      if (!page.next || out.found > most) break;
      after = std::move(page.next);
    }
    // Past the limit only the number found is published, and no queue is counted.
    if (out.found <= most) {
      for (const QueueName& q : names) {
        StatsResult counted = store.CountTasks(q.queue);
        if (!counted.error.ok()) return false;
        const QueueStats& c = counted.stats;
        out.queues.push_back(
            {q.queue, c.ready, c.delayed, c.leased, c.dead, c.oldest_ready_seconds});
      }
    }
    out.refreshed_at =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    metrics::PublishQueueSamples(std::move(out));
    return true;
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      // Unlocked during the pass, so the destructor can set the flag meanwhile; its join still
      // waits for the pass to end.
      lock.unlock();
      try {
        refresh();
      } catch (const std::bad_alloc&) {
        // The next period tries again.
      }
      lock.lock();
      // The predicate is checked before sleeping, so a stop signalled during the pass is not
      // missed.
      wake.wait_for(lock, period, [this] { return stopping; });
    }
  }
};

QueueGauges::QueueGauges(Store& store, int64_t most, std::chrono::milliseconds period)
    : impl_(std::make_unique<Impl>(store, most, period)) {
  // The raw pointer stays valid because the destructor joins the thread before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

QueueGauges::~QueueGauges() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
}

bool QueueGauges::Refresh() {
  try {
    return impl_->refresh();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace leaseq::api
