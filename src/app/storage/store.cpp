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

Store::~Store() = default;

void Store::CreateIndexes(std::chrono::seconds retryPeriod) {
  indexes_ = IndexKeeper::Create(*db_, retryPeriod);
}

Readiness Store::Ping(std::chrono::steady_clock::time_point deadline) {
  return prober_->Ping(deadline);
}

std::unique_ptr<Store> OpenStore(int32_t dbTimeoutMs, Clock clock) {
  return std::make_unique<Store>(OpenDatabase(dbTimeoutMs, clock));
}

}  // namespace leaseq
