// The data side of memdb: databases, collections, cursors and the CRUD commands.
// The wire protocol, authentication and fail points live in memdb/ around it.
//
// Plans: find, count, update and delete use the collection's indexes (the "_id"
// index for lookups by "_id"); any plan gives exactly what a collection scan would.
//
// Cursors: an unsorted find over a collection scan walks the collection in insertion
// order as it is when each batch is made, so it sees later updates, inserts and
// deletes, and never returns a document twice or one that is gone. An unsorted find
// served by an index fixes, once its first batch is made, the documents its scan
// has still to visit (in index order); each batch takes their current versions and
// skips those gone or no longer matching, so it never returns a document twice and
// does not see later inserts. A sorted find fixes its results (the documents as
// they stood) when it is created. Idle cursors die after 10 minutes unless made
// with noCursorTimeout; drop kills the collection's cursors. A cursor opened in a
// session (the command's "lsid") dies with it: when endSessions names it, or once no
// command has used it for 30 minutes (the logicalSessionTimeoutMinutes memdb
// announces), noCursorTimeout or not. One opened outside a session with
// noCursorTimeout dies with its connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "bson/owned.h"
#include "memdb/journal/store.h"
#include "status/status.h"

namespace memdb {

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Keeps the data in a directory (memdb --dbpath): loads what it holds, then appends each
  // applied write to its journal and answers a command only once the records of its writes
  // are on disk (under Sync::kNever, once the OS has them). Compacts the journal into a
  // snapshot, beside the commands, once it holds four times the data and at least
  // `compact_min_bytes`. Call once, before Run. Fails with why the directory cannot be
  // used; `*notice` gets the lines about what the start found (a torn end cut).
  leaseq::Status Open(const journal::Options& options, uint64_t compact_min_bytes,
                      std::string* notice);

  // Runs one command against database `db` (the command's "$db"): one that
  // memdb/commands.h gives to the engine (aggregate only in the one form drivers send
  // for a count); it refuses any other name. `cmd` is the
  // command body; OP_MSG kind-1 document sequences have already been appended to it
  // as arrays under their identifiers ("documents", "updates", "deletes").
  // Always returns a reply document carrying "ok" as a MongoDB server would:
  // command errors as {ok:0, errmsg, code, codeName}, write errors inside an ok:1 reply.
  // What memdb lacks (an operator, a command field, an option) is refused with
  // BadValue rather than ignored; unknown fields get the server's own error.
  // Thread-safe: called from many connection threads at once. Commands on different
  // collections run in parallel, and so do reads of one collection; each write
  // statement holds its collection alone, so it is atomic.
  // `connection` names the connection the command came on (0: none), the owner of the
  // cursors it opens outside a session.
  leaseq::BsonPtr Run(std::string_view command_name, std::string_view db, const bson_t& cmd,
                      uint64_t connection = 0);

  // endSessions: the cursors of the sessions it names are killed.
  void EndSessions(const bson_t& cmd);
  // The connection has closed: the noCursorTimeout cursors it opened outside a session
  // are killed.
  void ConnectionClosed(uint64_t connection);

  // Counters since start, reported by serverStatus under "metrics.document" and
  // "metrics.queryExecutor".
  struct Stats {
    uint64_t returned = 0;  // documents sent back in find/getMore batches
    uint64_t inserted = 0;
    uint64_t updated = 0;
    uint64_t deleted = 0;
    uint64_t scanned = 0;           // index keys examined
    uint64_t scanned_objects = 0;   // documents examined
    uint64_t collection_scans = 0;  // plans that read the whole collection
  };
  Stats GetStats() const;

  // TTL indexes: deletes every document whose indexed date lies more than the index's
  // expireAfterSeconds before now, as the server's TTL monitor does; returns how many.
  int64_t ReapExpired();
  // Reaps on a thread of its own every `period` from now until the engine is destroyed
  // (the server's monitor wakes every 60 s, so nobody may count on a prompt deletion).
  void StartTtlMonitor(std::chrono::milliseconds period);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace memdb
