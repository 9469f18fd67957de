// Which of the store's operations are batched when their calls overlap (combiner.h), and
// how: private to the store.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <vector>

#include "app/storage/combiner.h"
#include "app/storage/failures.h"
#include "app/storage/store.h"

namespace leaseq {

// bson_t's alignment attribute would be dropped from a template argument.
struct DocumentRef {
  const bson_t* doc;
};

struct FencedId {
  bson_oid_t id;
  int64_t attempt;
};

struct Batching {
  // Items a batch may hold; the server splits what it cannot take in one message.
  static constexpr size_t kMaxBatch = 1000;
  // Puts of documents up to this size; a larger one is inserted alone, so that it is held
  // only as long as its own insert takes.
  static constexpr uint32_t kMaxBatchedDocument = 64 * 1024;

  // Puts: one unordered insert a batch. Two flights, so that a batch does not wait for the
  // whole of one before it that carries many large documents; more only split the load
  // into more, smaller inserts, each costing both sides a round trip.
  Combiner<DocumentRef, AddResult> puts{2, kMaxBatch};
  // Takes, per queue, by how many tasks each wants: one flight, so that the claims of one
  // process never race each other for the same tasks.
  Combiner<size_t, TakeShare> takes{1, kMaxBatch};
  // Finishes: one delete of many ids a batch, one at a time: ids are small, and whatever
  // arrives while a delete is under way goes in the next.
  Combiner<bson_oid_t, Status> finishes{1, kMaxBatch};
  Combiner<FencedId, LeaseResult> fenced_finishes{4, kMaxBatch};
};

}  // namespace leaseq
