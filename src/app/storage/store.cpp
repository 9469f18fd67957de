/*
 * Builds the store's parts around one shared database handle and passes pings on to the prober,
 * which holds that handle too.
 */
#include "app/storage/store.h"

#include "app/storage/batching.h"
#include "app/storage/mongo/collections/indexes.h"
#include "app/storage/mongo/connect.h"
#include "app/storage/mongo/ping.h"

namespace leaseq {

Store::Store(DatabaseHandle db)
    : db_(std::make_shared<const DatabaseHandle>(std::move(db))),
      indexes_(std::make_shared<IndexKeeper>()),
      prober_(std::make_shared<Prober>(db_)),
      batching_(std::make_unique<Batching>()) {}

// Defined here, where Batching is a complete type, as the unique_ptr needs to delete it.
Store::~Store() = default;

void Store::CreateIndexes(std::chrono::seconds retry_period) {
  // Replaces the keeper that the constructor made.
  indexes_ = IndexKeeper::Create(*db_, retry_period);
}

Readiness Store::Ping(std::chrono::steady_clock::time_point deadline) {
  return prober_->Ping(deadline);
}

std::unique_ptr<Store> OpenStore(int32_t db_timeout_ms, Clock clock) {
  return std::make_unique<Store>(OpenDatabase(db_timeout_ms, clock));
}

}  // namespace leaseq
