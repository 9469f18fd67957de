#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <pthread.h>

namespace leaseq::http {

// Runs tasks in the order they come on at most `max` threads, each started only when a task
// finds no thread free, so an idle server holds none. Thread-safe; nothing throws out of it.
class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // For threads started afterwards: at most `max` (at least 1) of them, each with a stack of
  // `stack` bytes (at least the platform's minimum).
  void SetLimits(size_t max, size_t stack);
  // Queues `task`; false (the task destroyed unrun) after Stop() or when it cannot be queued.
  // A task must not throw.
  bool Post(std::function<void()> task);
  // Runs what is queued, then ends every thread; later Posts are refused. Not from a task.
  void Stop();
  // Threads running now.
  size_t Threads() const;
  // Whether a queued task waits for want of an idle thread; cheap, and only a hint, for a
  // thread deciding whether it may stay on work of its own instead of coming back.
  bool Backlogged() const { return backlogged_.load(std::memory_order_relaxed); }

  // The body of each thread.
  void Work();

 private:
  // Starts one more thread; false when none could be made.
  bool Spawn();
  // After `tasks_` or `idle_` changed, under `mu_`.
  void NoteBacklog() { backlogged_.store(tasks_.size() > idle_, std::memory_order_relaxed); }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t max_ = 128;
  size_t stack_ = 1 << 20;
  std::vector<pthread_t> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::atomic<bool> backlogged_{false};
};

}  // namespace leaseq::http
