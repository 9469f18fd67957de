#include "http/pool.h"

#include <algorithm>
#include <climits>
#include <new>

namespace leaseq::http {
namespace {

extern "C" void* PoolThreadMain(void* arg) {
  static_cast<WorkerPool*>(arg)->Work();
  return nullptr;
}

}  // namespace

void WorkerPool::SetLimits(size_t max, size_t stack) {
  std::lock_guard lock(mu_);
  max_ = std::max<size_t>(max, 1);
  stack_ = std::max<size_t>(stack, PTHREAD_STACK_MIN);
}

bool WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  try {
    tasks_.push_back(std::move(task));
  } catch (const std::bad_alloc&) {
    return false;
  }
  NoteBacklog();
  // A thread is started only when every one is busy: the idle ones take the queue first.
  if (tasks_.size() > idle_ && threads_.size() < max_ && Spawn()) return true;
  lock.unlock();
  cv_.notify_one();
  return true;
}

bool WorkerPool::Spawn() {
  try {
    threads_.reserve(threads_.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_);
  pthread_t tid;
  const int err = pthread_create(&tid, &attr, PoolThreadMain, this);
  pthread_attr_destroy(&attr);
  // Without it the queued task waits for a thread already there, or for the next Post.
  if (err != 0) return false;
  threads_.push_back(tid);
  return true;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    NoteBacklog();
    cv_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    NoteBacklog();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (pthread_t tid : threads) pthread_join(tid, nullptr);
  std::lock_guard lock(mu_);
  tasks_.clear();  // none ran for want of a thread
  NoteBacklog();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace leaseq::http
