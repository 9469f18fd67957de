// Every command memdb answers, stated once: its name, the other spellings a server
// takes for it, who runs it and how the server treats it. Dispatch, authentication,
// the fail point and serverStatus' counters all read this table, and the engine's and
// the server's handlers are checked against it when compiled; a name not in it is
// "no such command".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace memdb {

// In the order of kCommands.
enum class CommandId : uint8_t {
  kAggregate,
  kBuildInfo,
  kConfigureFailPoint,
  kCount,
  kCreateIndexes,
  kDelete,
  kDrop,
  kDropIndexes,
  kEndSessions,
  kFind,
  kFindAndModify,
  kGetMore,
  kHello,
  kInsert,
  kIsMaster,
  kKillCursors,
  kListIndexes,
  kPing,
  kSaslContinue,
  kSaslStart,
  kServerStatus,
  kUpdate,
};

struct CommandEntry {
  // Who answers it: the engine (Engine::Run) or the server around it.
  enum Runner : uint8_t { kServer, kEngine };
  // Where the name of the collection it works on stands, for the refusal of the
  // server's internal collections.
  enum Collection : uint8_t {
    kFirstField,       // the string of its first field
    kCollectionField,  // its field "collection" (getMore)
  };
  // The serverStatus opcounter it counts under; the writes count their statements,
  // the elements of the array `statements`.
  enum Opcounter : uint8_t { kCommand, kInsert, kQuery, kUpdate, kDelete, kGetMore };

  CommandId id;
  std::string_view name;  // as a server files it in serverStatus
  std::string_view alias = {};
  Runner runner = kEngine;
  bool needs_auth = true;  // refused before the client has logged in
  bool fail_point = true;  // the failCommand fail point may fail it
  Collection collection = kFirstField;
  Opcounter opcounter = kCommand;
  const char* statements = nullptr;

  constexpr size_t index() const { return static_cast<size_t>(id); }
};

// In the byte order of their names: the order serverStatus lists them in.
inline constexpr std::array<CommandEntry, 22> kCommands = {{
    {.id = CommandId::kAggregate, .name = "aggregate"},
    {.id = CommandId::kBuildInfo,
     .name = "buildInfo",
     .alias = "buildinfo",
     .runner = CommandEntry::kServer,
     .needs_auth = false},
    {.id = CommandId::kConfigureFailPoint,
     .name = "configureFailPoint",
     .runner = CommandEntry::kServer,
     .fail_point = false},
    {.id = CommandId::kCount, .name = "count"},
    {.id = CommandId::kCreateIndexes, .name = "createIndexes"},
    {.id = CommandId::kDelete,
     .name = "delete",
     .opcounter = CommandEntry::kDelete,
     .statements = "deletes"},
    {.id = CommandId::kDrop, .name = "drop"},
    {.id = CommandId::kDropIndexes, .name = "dropIndexes"},
    {.id = CommandId::kEndSessions,
     .name = "endSessions",
     .runner = CommandEntry::kServer,
     .needs_auth = false},
    {.id = CommandId::kFind, .name = "find", .opcounter = CommandEntry::kQuery},
    {.id = CommandId::kFindAndModify, .name = "findAndModify", .alias = "findandmodify"},
    {.id = CommandId::kGetMore,
     .name = "getMore",
     .collection = CommandEntry::kCollectionField,
     .opcounter = CommandEntry::kGetMore},
    {.id = CommandId::kHello,
     .name = "hello",
     .runner = CommandEntry::kServer,
     .needs_auth = false,
     .fail_point = false},
    {.id = CommandId::kInsert,
     .name = "insert",
     .opcounter = CommandEntry::kInsert,
     .statements = "documents"},
    {.id = CommandId::kIsMaster,
     .name = "isMaster",
     .alias = "ismaster",
     .runner = CommandEntry::kServer,
     .needs_auth = false,
     .fail_point = false},
    {.id = CommandId::kKillCursors, .name = "killCursors"},
    {.id = CommandId::kListIndexes, .name = "listIndexes"},
    {.id = CommandId::kPing, .name = "ping", .runner = CommandEntry::kServer, .needs_auth = false},
    {.id = CommandId::kSaslContinue,
     .name = "saslContinue",
     .runner = CommandEntry::kServer,
     .needs_auth = false,
     .fail_point = false},
    {.id = CommandId::kSaslStart,
     .name = "saslStart",
     .runner = CommandEntry::kServer,
     .needs_auth = false,
     .fail_point = false},
    {.id = CommandId::kServerStatus, .name = "serverStatus", .runner = CommandEntry::kServer},
    {.id = CommandId::kUpdate,
     .name = "update",
     .opcounter = CommandEntry::kUpdate,
     .statements = "updates"},
}};

namespace command_table {
constexpr bool Ordered() {
  for (size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].index() != i) return false;
    if (i > 0 && !(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
static_assert(Ordered(), "kCommands follows CommandId and the byte order of the names");
}  // namespace command_table

// The command `name` is, under its name or its alias; null when memdb has no such
// command. Names match exactly, letter case included.
constexpr const CommandEntry* FindCommand(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name || (!entry.alias.empty() && entry.alias == name)) return &entry;
  }
  return nullptr;
}

// The handlers of one side, the engine's or the server's, by CommandId, from rows of
// (command, handler); a command without a row has none (null).
template <typename Handler, size_t N>
constexpr std::array<Handler, kCommands.size()> HandlersById(
    const std::pair<CommandId, Handler> (&rows)[N]) {
  std::array<Handler, kCommands.size()> by_id{};
  for (const auto& [id, handler] : rows) by_id[static_cast<size_t>(id)] = handler;
  return by_id;
}

// True when `rows` name each command the table gives `runner` once, and no other.
template <typename Handler, size_t N>
constexpr bool HandlesExactly(const std::pair<CommandId, Handler> (&rows)[N],
                              CommandEntry::Runner runner) {
  for (const CommandEntry& entry : kCommands) {
    int named = 0;
    for (const auto& row : rows) named += row.first == entry.id ? 1 : 0;
    if (named != (entry.runner == runner ? 1 : 0)) return false;
  }
  return true;
}

}  // namespace memdb
