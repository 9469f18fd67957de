// A bound on the memory that requests hold for the documents they build from their bodies,
// shared by all of them: a request that would pass it waits until others give memory back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace leaseq {

class MemoryBudget {
 public:
  // What one request may hold at the most: twice the largest document (the document, and
  // the database client's copy while it is sent), with room for the queue name.
  static constexpr size_t kMostPerRequest = 36u << 20;

  // `bound` is raised to kMostPerRequest when lower, so that one request always fits.
  explicit MemoryBudget(size_t bound);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  size_t bound() const { return bound_; }
  size_t Held() const;  // by all requests together

  // One request's share. It grows as the request needs more and goes back whole when the
  // reservation ends. Not shared between threads.
  class Reservation {
   public:
    explicit Reservation(MemoryBudget* budget) : budget_(budget) {}
    ~Reservation() { Release(); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    // Holds at least `bytes` (at most kMostPerRequest) once it returns: waits while that
    // would pass the bound, or while granting it could leave every request waiting for
    // another (no request could then finish). Never waits when it already holds enough.
    void Reserve(size_t bytes);
    // Counts every later Reserve(bytes) as Reserve(`bytes` + `base`): for a request that
    // builds documents one after another and keeps them all, `base` being what the earlier
    // ones hold.
    void SetBase(size_t base) { base_ = base; }
    // Gives everything back (also at the end of the reservation).
    void Release();
    size_t held() const { return held_; }

   private:
    MemoryBudget* budget_;
    size_t held_ = 0;
    size_t base_ = 0;
  };

 private:
  // Whether a reservation holding `from` may hold `to` now.
  bool Grantable(size_t from, size_t to) const;

  const size_t bound_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  size_t held_ = 0;
  std::multiset<size_t> shares_;  // what each reservation that holds anything holds
};

}  // namespace leaseq
