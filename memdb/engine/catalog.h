// The catalog: namespace -> collection, each behind a reader-writer lock of its own.
//
// The catalog's lock is taken shared to find a collection and exclusive to add or drop
// one, always before a collection's lock. A collection's lock is shared for finds and
// counts and exclusive for a write statement, which is so atomic. With a journal, a
// collection made here is journaled, and from then on its changes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "memdb/engine/collection.h"
#include "memdb/engine/durability.h"
#include "memdb/engine/rwlock.h"

namespace memdb {

// A collection and the lock that guards it.
struct Slot {
  RwLock lock;
  Collection coll;
  bool dropped = false;  // set by drop under the lock; a writer then looks it up again
};

class Catalog {
 public:
  std::shared_ptr<Slot> Lookup(const std::string& ns) {
    std::shared_lock lock(mu);
    auto it = collections.find(ns);
    return it == collections.end() ? nullptr : it->second;
  }
  // Collections are made here (or journaled as here): the changes of one made
  // otherwise would not be journaled.
  std::shared_ptr<Slot> LookupOrCreate(const std::string& ns) {
    if (std::shared_ptr<Slot> slot = Lookup(ns)) return slot;
    std::unique_lock lock(mu);
    std::shared_ptr<Slot>& slot = collections[ns];
    if (!slot) {
      slot = std::make_shared<Slot>();
      Journal(ns, slot->coll);
    }
    return slot;
  }
  // Under the exclusive lock, for a collection just made: its creation is journaled,
  // and from now on its changes.
  void Journal(const std::string& ns, Collection& coll) {
    if (!journal) return;
    journal->Create(ns, coll.next_seq());
    coll.Log(journal, ns);
  }
  // Runs fn(const Collection*) under the collection's shared lock; null when there
  // is no such collection.
  template <typename Fn>
  auto Read(const std::string& ns, Fn&& fn) {
    while (true) {
      std::shared_ptr<Slot> slot = Lookup(ns);
      if (!slot) return fn(static_cast<const Collection*>(nullptr));
      std::shared_lock lock(slot->lock);
      if (slot->dropped) continue;
      return fn(static_cast<const Collection*>(&slot->coll));
    }
  }
  // Runs fn(Collection*) under the collection's exclusive lock; when there is no such
  // collection, `create` makes it, or else fn gets null.
  template <typename Fn>
  auto Write(const std::string& ns, bool create, Fn&& fn) {
    while (true) {
      std::shared_ptr<Slot> slot = create ? LookupOrCreate(ns) : Lookup(ns);
      if (!slot) return fn(static_cast<Collection*>(nullptr));
      std::unique_lock lock(slot->lock);
      if (slot->dropped) continue;
      return fn(&slot->coll);
    }
  }

  // Held exclusive by whoever adds or drops an entry of `collections` itself.
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Slot>> collections;  // by namespace
  // With a data directory: where new collections are journaled. Set before any command.
  Durability* journal = nullptr;
};

}  // namespace memdb
