/*
 * Hands out a cursor's documents batch by batch and keeps open cursors by id until they time out.
 * CollectBatch alternates Peek, which finds the next match and stays on it, with Advance, which
 * steps past it, so a document that does not fit is found again by the next batch. AppendBatch
 * later turns the collected documents into BSON. Keep and SweepWhenDue take `mu` and then call
 * SweepIdle, which expects it held.
 */
#include "memdb/engine/cursor_table.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace memdb {

const Doc* Cursor::Peek(const Collection* coll, OpCounters& stats) {
  switch (mode) {
    case kFixed:
      return pos < results.size() ? &results[pos] : nullptr;
    case kScan: {
      if (!coll) return nullptr;
      // The document at next_seq may be gone: with 3, 5 and 9 stored and next_seq 6, the scan goes
      // on at 9.
      auto it = coll->docs().lower_bound(next_seq);
      for (; it != coll->docs().end(); ++it) {
        Add(stats.scanned_objects, 1);
        if (matcher.Matches(*it->second)) {
          next_seq = it->first;
          return &it->second;
        }
      }
      next_seq = UINT64_MAX;
      return nullptr;
    }
    case kIds:
      if (live) {
        // A document already pulled from the scan stays in live_doc until Advance clears it, so a
        // second Peek does not skip one.
        if (!live_doc && !live->Next(&live_seq, &live_doc)) return nullptr;
        return live_doc;
      }
      // The current version of each document found, if it is still there and still matches.
      for (; coll && pos < ids.size(); ++pos) {
        const Doc* doc = coll->Get(ids[pos]);
        if (!doc) continue;
        Add(stats.scanned_objects, 1);
        if (matcher.Matches(**doc)) return doc;
      }
      return nullptr;
  }
  return nullptr;
}

void Cursor::Advance() {
  switch (mode) {
    case kFixed:
      ++pos;
      return;
    case kScan:
      // Peek left next_seq on the match itself, so one more is enough to pass it.
      ++next_seq;
      return;
    case kIds:
      if (live) {
        live_doc = nullptr;
      } else {
        ++pos;
      }
      return;
  }
}

bool Cursor::CollectBatch(const Collection* coll, int64_t max_docs, OpCounters& stats,
                          std::vector<Doc>* out) {
  uint64_t bytes = 0;
  while (true) {
    const Doc* doc = remaining == 0 ? nullptr : Peek(coll, stats);
    if (!doc) return true;
    // Checked after Peek, so a cursor whose last document fills the batch is reported as finished:
    // two matches with max_docs 2 return true.
    if (max_docs >= 0 && static_cast<int64_t>(out->size()) >= max_docs) return false;
    // The first document goes in whatever its size; otherwise a larger one would stall the cursor
    // forever.
    if (!out->empty() && bytes + (*doc)->len > kMaxBatchBytes) return false;
    out->push_back(*doc);
    bytes += (*doc)->len;
    if (remaining > 0) --remaining;
    Advance();
  }
}

void Cursor::AppendBatch(const std::vector<Doc>& docs, OpCounters& stats, bson_t* array) const {
  for (size_t i = 0; i < docs.size(); ++i) {
    std::string key = std::to_string(i);
    if (projection.empty()) {
      bson_append_document(array, key.c_str(), static_cast<int>(key.size()), docs[i].get());
    } else {
      leaseq::BsonPtr projected = projection.Project(*docs[i]);
      bson_append_document(array, key.c_str(), static_cast<int>(key.size()), projected.get());
    }
  }
  Add(stats.returned, docs.size());
}

int64_t CursorTable::NewId() {
  while (true) {
    // The mask clears the sign bit, and 0 is skipped because in a reply it tells the client that
    // no cursor is left open.
    auto id = static_cast<int64_t>(rng_() & 0x7fffffffffffffffULL);
    if (id != 0 && !open.count(id)) return id;
  }
}

int64_t CursorTable::Keep(Cursor&& c) {
  std::lock_guard lock(mu);
  // Swept before the session is entered, since a sweep forgets sessions without a cursor in the
  // table.
  SweepIdle();
  int64_t id = NewId();
  if (!c.session.empty()) {
    sessions[c.session] = Clock::now();
    any_sessions = true;
  }
  open.emplace(id, std::make_shared<Cursor>(std::move(c)));
  return id;
}

void CursorTable::Touch(const std::string& session) {
  std::lock_guard lock(mu);
  auto used = sessions.find(session);
  if (used != sessions.end()) used->second = Clock::now();
}

namespace {

constexpr auto kSweepInterval = std::chrono::minutes(1);

bool SweepDue(const std::atomic<Clock::rep>& last_sweep, Clock::time_point now) {
  return now - Clock::time_point(Clock::duration(last_sweep.load())) >= kSweepInterval;
}

}  // namespace

void CursorTable::SweepWhenDue() {
  if (!SweepDue(last_sweep_, Clock::now())) return;
  // Another thread may sweep before the lock is gained, so SweepIdle tests the time again.
  std::lock_guard lock(mu);
  SweepIdle();
}

void CursorTable::SweepIdle() {
  Clock::time_point now = Clock::now();
  if (!SweepDue(last_sweep_, now)) return;
  last_sweep_ = now.time_since_epoch().count();
  std::erase_if(open, [&](const auto& kv) {
    const Cursor& c = *kv.second;
    if (c.in_use) return false;
    if (!c.session.empty()) {
      auto used = sessions.find(c.session);
      // Tested before no_timeout, which therefore does not save a cursor of an expired session.
      if (used != sessions.end() && now - used->second > kSessionTimeout) return true;
    }
    return !c.no_timeout && now - c.last_used > kCursorIdleTimeout;
  });
  // The sessions whose cursors are all gone, by whatever way, are forgotten.
  std::unordered_set<std::string_view> held;
  for (const auto& [id, c] : open) {
    if (!c->session.empty()) held.insert(c->session);
  }
  std::erase_if(sessions, [&](const auto& kv) { return !held.contains(kv.first); });
  any_sessions = !sessions.empty();
}

}  // namespace memdb
