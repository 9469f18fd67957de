#include "memdb/engine/cursor_table.h"

#include <string_view>
#include <unordered_set>
#include <utility>

namespace memdb {

int64_t CursorTable::NewId() {
  while (true) {
    auto id = static_cast<int64_t>(rng_() & 0x7fffffffffffffffULL);
    if (id != 0 && !open.count(id)) return id;
  }
}

int64_t CursorTable::Keep(Cursor&& c) {
  std::lock_guard lock(mu);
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
