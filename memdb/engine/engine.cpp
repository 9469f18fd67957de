#include "memdb/engine/engine.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "memdb/commands.h"
#include "memdb/engine/command_args.h"
#include "memdb/engine/engine_impl.h"
#include "memdb/engine/value.h"

namespace memdb {

Engine::Engine() : impl_(std::make_unique<Impl>()) {}

Engine::~Engine() = default;

namespace {

// The collection a command names, where its entry says it stands.
std::string_view NamedCollection(CommandEntry::Collection where, const bson_t& cmd) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &cmd) || !bson_iter_next(&it)) return {};
  switch (where) {
    case CommandEntry::kFirstField:
      break;
    case CommandEntry::kCollectionField:
      if (!bson_iter_find(&it, "collection")) return {};
      break;
  }
  if (!BSON_ITER_HOLDS_UTF8(&it)) return {};
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return {s, len};
}

// The databases and collections a server keeps for itself (users, replication, sessions,
// views, profiling): a user with read and write rights on every database has none on them,
// and memdb has none of them to give.
bool Internal(std::string_view db, std::string_view coll) {
  return db == "local" || db == "config" || (coll.starts_with("system.") && coll != "system.js");
}

// The server's refusal, showing the command without the documents it carries.
Status NotAuthorized(std::string_view db, const bson_t& cmd) {
  leaseq::BsonPtr shown = leaseq::NewBson();
  bson_iter_t it;
  bson_iter_init(&it, &cmd);
  while (bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (k != "documents" && k != "updates" && k != "deletes") {
      bson_append_iter(shown.get(), nullptr, 0, &it);
    }
  }
  return Status::Database(code::kUnauthorized,
                          "not authorized on " + std::string(db) + " to execute command " +
                              FormatDocument(bson_get_data(shown.get()), shown->len));
}

leaseq::BsonPtr CommandNotFound(std::string_view name) {
  return StatusReply(
      Status::Database(code::kCommandNotFound, "no such command: '" + std::string(name) + "'"));
}

}  // namespace

leaseq::BsonPtr Engine::Impl::Dispatch(std::string_view name, std::string_view db,
                                       const bson_t& cmd, uint64_t connection) {
  const CommandEntry* entry = FindCommand(name);
  // A name memdb does not know is checked as if its first field named the collection.
  const CommandEntry::Collection where = entry ? entry->collection : CommandEntry::kFirstField;
  if (Internal(db, NamedCollection(where, cmd))) return StatusReply(NotAuthorized(db, cmd));
  if (entry == nullptr) return CommandNotFound(name);
  static constexpr std::pair<CommandId, Runner> kRun[] = {
      {CommandId::kAggregate, &Impl::RunAggregate},
      {CommandId::kCount, &Impl::RunCount},
      {CommandId::kCreateIndexes, &Impl::RunCreateIndexes},
      {CommandId::kDelete, &Impl::RunDelete},
      {CommandId::kDrop, &Impl::RunDrop},
      {CommandId::kDropIndexes, &Impl::RunDropIndexes},
      {CommandId::kFind, &Impl::RunFind},
      {CommandId::kFindAndModify, &Impl::RunFindAndModify},
      {CommandId::kGetMore, &Impl::RunGetMore},
      {CommandId::kInsert, &Impl::RunInsert},
      {CommandId::kKillCursors, &Impl::RunKillCursors},
      {CommandId::kListIndexes, &Impl::RunListIndexes},
      {CommandId::kUpdate, &Impl::RunUpdate},
  };
  static_assert(HandlesExactly(kRun, CommandEntry::kEngine),
                "the engine runs exactly the commands the table gives it");
  static constexpr auto kRunners = HandlersById(kRun);
  const Runner run = kRunners[entry->index()];
  // The server's own commands are no command of the engine's.
  if (run == nullptr) return CommandNotFound(name);
  return (this->*run)(db, cmd, connection);
}

leaseq::BsonPtr Engine::Run(std::string_view name, std::string_view db, const bson_t& cmd,
                            uint64_t connection) {
  impl_->cursors.SweepWhenDue();
  if (impl_->cursors.any_sessions.load(std::memory_order_relaxed)) {
    if (std::string session = SessionOf(cmd); !session.empty()) impl_->cursors.Touch(session);
  }
  leaseq::BsonPtr reply;
  try {
    if (NestingDepth(bson_get_data(&cmd), cmd.len, kMaxCommandDepth) > kMaxCommandDepth) {
      return StatusReply(Status::Database(
          code::kOverflow,
          "BSON object exceeds maximum nesting depth of " + std::to_string(kMaxCommandDepth)));
    }
    reply = impl_->Dispatch(name, db, cmd, connection);
  } catch (const std::exception& e) {
    // Nothing may cross into the connection threads; the client gets a reply instead.
    reply = StatusReply(Status::Database(code::kInternalError, e.what()));
  }
  // Outside every lock, so that other commands append while this one waits and one sync
  // serves them all; whatever the command applied before it failed is on disk before
  // anyone hears of it.
  if (impl_->persistence.durability) impl_->persistence.Commit(impl_->catalog);
  impl_->freed.ReturnWhenDue();
  return reply;
}

leaseq::Status Engine::Open(const journal::Options& options, uint64_t compact_min_bytes,
                            std::string* notice) {
  journal::State state;
  std::unique_ptr<journal::Store> store;
  if (leaseq::Status s = journal::Store::Open(options, &state, notice, &store); !s.ok()) return s;
  auto durability = std::make_unique<Durability>(std::move(store));
  std::unique_lock catalog_lock(impl_->catalog.mu);
  uint64_t bytes = 0;
  for (auto& [ns, loaded] : state.collections) {
    std::shared_ptr<Slot>& slot = impl_->catalog.collections[ns];
    slot = std::make_shared<Slot>();
    Collection& coll = slot->coll;
    for (auto& [seq, doc] : loaded.docs) {
      bytes += doc->len;
      Status s = coll.Restore(seq, std::move(doc), ns);
      if (!s.ok()) return leaseq::Status::Corruption(options.dir + ": " + std::string(s.message()));
    }
    coll.set_next_seq(loaded.next_seq);
    // The indexes are built over the loaded documents, as createIndexes builds them.
    for (const leaseq::BsonPtr& stored : loaded.indexes) {
      leaseq::BsonPtr holder = leaseq::NewBson();
      BSON_APPEND_DOCUMENT(holder.get(), "0", stored.get());
      bson_iter_t it;
      bson_iter_init(&it, holder.get());
      bson_iter_next(&it);
      IndexDef def;
      Status s = ParseIndexDef(it, &def);
      if (s.ok() && coll.FindIndex(def.name) == nullptr) s = coll.AddIndex(std::move(def), ns);
      if (!s.ok()) {
        return leaseq::Status::Corruption(options.dir + ": the index " +
                                          FormatDocument(bson_get_data(stored.get()), stored->len) +
                                          " of " + ns + ": " + std::string(s.message()));
      }
    }
    coll.Log(durability.get(), ns);
  }
  durability->live_bytes = bytes;
  durability->compact_min_bytes = compact_min_bytes;
  impl_->catalog.journal = durability.get();
  impl_->persistence.durability = std::move(durability);
  return leaseq::Status::OK();
}

Engine::Stats Engine::GetStats() const {
  const OpCounters& c = impl_->stats;
  auto get = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  Stats s;
  s.returned = get(c.returned);
  s.inserted = get(c.inserted);
  s.updated = get(c.updated);
  s.deleted = get(c.deleted);
  s.scanned = get(c.scanned);
  s.scanned_objects = get(c.scanned_objects);
  s.collection_scans = get(c.collection_scans);
  return s;
}

}  // namespace memdb
