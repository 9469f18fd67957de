// The TTL monitor: deletes documents whose indexed date has expired.
#include "memdb/engine/engine_impl.h"
#include "memdb/engine/ttl_monitor.h"
#include "memdb/engine/value.h"

namespace memdb {

TtlMonitor::~TtlMonitor() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TtlMonitor::Start(std::chrono::milliseconds period, std::function<void()> reap) {
  if (thread_.joinable()) return;  // one monitor an engine
  thread_ = std::thread([this, period, reap = std::move(reap)] {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
      lock.unlock();
      reap();
      lock.lock();
    }
  });
}

int64_t Engine::Impl::ReapExpired(int64_t now_ms) {
  std::vector<std::string> names;
  {
    std::shared_lock lock(catalog.mu);
    for (const auto& [ns, slot] : catalog.collections) names.push_back(ns);
  }
  int64_t total = 0;
  for (const std::string& ns : names) {
    // The filters are made outside the collection's lock; a TTL index made meanwhile waits
    // for the next round.
    struct Expiry {
      std::string path;
      int64_t cutoff_ms;
      leaseq::BsonPtr partial;  // a partial index's filter, which the documents meet too
    };
    std::vector<Expiry> expiries;
    catalog.Read(ns, [&](const Collection* coll) {
      if (!coll) return;
      for (const auto& index : coll->indexes()) {
        const IndexDef& def = index->def();
        if (!def.expire_after_seconds) continue;
        expiries.push_back(
            {def.fields[0].dotted, now_ms - *def.expire_after_seconds * 1000,
             def.partial_filter ? leaseq::BsonCopy(def.partial_filter.get()) : nullptr});
      }
    });
    for (const Expiry& e : expiries) {
      // {path: {$lt: cutoff}}: a date before the cutoff, or an array holding one (its
      // earliest date is then before it too).
      leaseq::BsonPtr expired = leaseq::NewBson();
      bson_t cond;
      bson_append_document_begin(expired.get(), e.path.data(), static_cast<int>(e.path.size()),
                                 &cond);
      BSON_APPEND_DATE_TIME(&cond, "$lt", e.cutoff_ms);
      bson_append_document_end(expired.get(), &cond);
      leaseq::BsonPtr filter = std::move(expired);
      if (e.partial) {
        leaseq::BsonPtr both = leaseq::NewBson();
        bson_t all;
        bson_append_array_begin(both.get(), "$and", -1, &all);
        BSON_APPEND_DOCUMENT(&all, "0", e.partial.get());
        BSON_APPEND_DOCUMENT(&all, "1", filter.get());
        bson_append_array_end(both.get(), &all);
        filter = std::move(both);
      }
      Matcher m;
      if (!Matcher::Parse(*filter, now_ms, &m).ok()) continue;
      const int64_t deleted = catalog.Write(
          ns, false, [&](Collection* coll) { return EraseMatching(coll, m, false, false); });
      Add(stats.deleted, static_cast<uint64_t>(deleted));
      total += deleted;
    }
  }
  if (persistence.durability) persistence.Commit(catalog);
  freed.ReturnWhenDue();
  return total;
}

int64_t Engine::ReapExpired() { return impl_->ReapExpired(NowMs()); }

void Engine::StartTtlMonitor(std::chrono::milliseconds period) {
  impl_->ttl.Start(period, [impl = impl_.get()] { impl->ReapExpired(NowMs()); });
}

}  // namespace memdb
