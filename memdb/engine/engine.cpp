#include "engine.h"

#include <algorithm>
#include <exception>

#include "engine_impl.h"
#include "value.h"

namespace memdb {

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;

bool Engine::Handles(std::string_view name) {
  static constexpr std::string_view kCommands[] = {
      "insert", "find",      "getMore",       "killCursors", "update",      "delete", "drop",
      "count",  "aggregate", "createIndexes", "listIndexes", "dropIndexes", "explain"};
  return std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands);
}

leaseq::BsonPtr Engine::Run(std::string_view name, std::string_view db, const bson_t& cmd) {
  try {
    if (NestingDepth(bson_get_data(&cmd), cmd.len, kMaxCommandDepth) > kMaxCommandDepth) {
      return StatusReply(Error(code::kOverflow, "BSON object exceeds maximum nesting depth of " +
                                                    std::to_string(kMaxCommandDepth)));
    }
    std::lock_guard lock(impl_->mu);
    impl_->SweepIdleCursors();
    if (name == "insert") return impl_->RunInsert(db, cmd);
    if (name == "find") return impl_->RunFind(db, cmd);
    if (name == "getMore") return impl_->RunGetMore(db, cmd);
    if (name == "killCursors") return impl_->RunKillCursors(db, cmd);
    if (name == "update") return impl_->RunUpdate(db, cmd);
    if (name == "delete") return impl_->RunDelete(db, cmd);
    if (name == "drop") return impl_->RunDrop(db, cmd);
    if (name == "count") return impl_->RunCount(db, cmd);
    if (name == "aggregate") return impl_->RunAggregate(db, cmd);
    if (name == "createIndexes") return impl_->RunCreateIndexes(db, cmd);
    if (name == "listIndexes") return impl_->RunListIndexes(db, cmd);
    if (name == "dropIndexes") return impl_->RunDropIndexes(db, cmd);
    if (name == "explain") return impl_->RunExplain(db, cmd);
    return StatusReply(
        Error(code::kCommandNotFound, "no such command: '" + std::string(name) + "'"));
  } catch (const std::exception& e) {
    // Nothing may cross into the connection threads; the client gets a reply instead.
    return StatusReply(Error(code::kInternalError, e.what()));
  }
}

Engine::Stats Engine::GetStats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

}  // namespace memdb
