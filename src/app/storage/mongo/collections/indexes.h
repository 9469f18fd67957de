// The indexes of the collections, made at start: {queue: 1, free_at: 1}
// ("queue_1_free_at_1") of "tasks", which makes a take one index seek however many tasks of
// the queue are leased; {queue: 1, _id: 1} ("queue_1__id_1") of "dead_tasks", for the list;
// {queue: 1, available_from: 1} ("queue_1_available_from_1") of "tasks", which counts a
// queue's delayed tasks; {queue: 1, key: 1} ("queue_1_key_1") of "tasks", unique over the
// documents that have a key; the TTL index {reserved_until: 1} ("reserved_until_1",
// expireAfterSeconds 0, over the documents that have the field) of "tasks", which deletes
// expired key reservations; and {queue: 1, priority: 1, free_at: 1}
// ("queue_1_priority_1_free_at_1") of "tasks", in the claim's order. Creating them again is
// harmless.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "app/storage/mongo/client.h"

namespace leaseq {

class IndexKeeper {
 public:
  // Creates what is missing, through a client of its own that gives up soon, and waits
  // at most two seconds for it. On failure writes one line naming the index and the reason,
  // and serves without it (every take and count is correct, only slower); takes that
  // succeed then try again, quietly and at most once per `retryPeriod`. An attempt still
  // running after the two seconds reports when it ends (it holds the keeper meanwhile).
  static std::shared_ptr<IndexKeeper> Create(const DatabaseHandle& db,
                                             std::chrono::seconds retry_period);

  // After a take that reached the server: one quiet attempt through `client` (of the pool
  // of `database`) when one is due.
  void RetryWhenDue(mongoc_client_t* client, const std::string& database);

  // The indexes still missing, one bit each in the order above.
  uint32_t Missing() const { return missing_.load(); }
  // Whether queue_1_key_1 exists (or has not been asked for yet): without it the key of a
  // task would not be unique.
  bool KeysIndexed() const;
  // Whether the claim's index {queue, priority, free_at} is known to exist: an attempt made
  // it. Until then the claim orders by free_at alone, which {queue, free_at} serves: a sort
  // the server would have to do in memory could pass its limit on a large queue and fail
  // every take.
  bool HasClaimOrder() const { return claim_order_.load(std::memory_order_relaxed); }
  static constexpr uint32_t kClaimOrderBit = 1u << 5;

 private:
  void CreateOnce(mongoc_uri_t* uri, const std::string& database);

  std::atomic<uint32_t> missing_{0};
  std::atomic<bool> claim_order_{false};  // set once an attempt has made the claim's index
  std::atomic<int64_t> retry_at_{std::numeric_limits<int64_t>::max()};  // steady ms; max: none
  int64_t retry_period_ms_ = 0;
};

}  // namespace leaseq
