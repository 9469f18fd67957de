// createIndexes, listIndexes and dropIndexes.
#include "memdb/engine/engine_impl.h"
#include "memdb/engine/value.h"

namespace memdb {

namespace {

// Renders a BSON document as text for the error messages below.
std::string Shown(const bson_t& doc) { return FormatDocument(bson_get_data(&doc), doc.len); }

// Whether `def` is new, already there, or in conflict with an index there is.
enum class Fit { kNew, kExists };

// Compares `def` with the existing definitions in order and returns at the first one that settles
// the matter, so an earlier index decides the error. With p on {a: 1} and q on {b: 1} present, a
// request for {a: 1} named q fails because of p, before the name q is ever compared. `*fit`
// matters only when the status is ok.
Status Fits(const std::vector<const IndexDef*>& existing, const IndexDef& def, Fit* fit) {
  *fit = Fit::kNew;
  auto conflict = [&](int code, const IndexDef& other) {
    return Status::Database(
        code,
        "An existing index has the same name as the requested index. When index "
        "names are not specified, they are auto generated and can cause conflicts. "
        "Please refer to our documentation. Requested index: " +
            Shown(*def.Describe()) + ", existing index: " + Shown(*other.Describe()));
  };
  for (const IndexDef* other : existing) {
    // The _id index is asked for without its options.
    const bool same_options =
        other->is_id ? !def.partial && !def.expire_after_seconds : other->SameOptions(def);
    // An equal name has three outcomes: another key, the same key with other options, or a full
    // match that leaves nothing to build. For the _id index `unique` is not compared, so a request
    // passes whether or not it sets it.
    if (other->name == def.name) {
      if (!other->SameKey(def)) return conflict(code::kIndexKeySpecsConflict, *other);
      if (!same_options) return conflict(code::kIndexOptionsConflict, *other);
      *fit = Fit::kExists;
      return {};
    }
    // Partial indexes of one key differ by their filters.
    if (other->SameKey(def) && other->SameFilter(def)) {
      // Here the names differ while key and filter agree. That is refused under one code either
      // way; only the message tells whether the options agree too.
      if (same_options) {
        return Status::Database(code::kIndexOptionsConflict,
                                "Index already exists with a different name: " + other->name);
      }
      return Status::Database(
          code::kIndexOptionsConflict,
          "An equivalent index already exists with a different name and options. "
          "Requested index: " +
              Shown(*def.Describe()) + ", existing index: " + Shown(*other->Describe()));
    }
  }
  return {};
}

}  // namespace

// Parses all definitions first, then checks and builds them inside the catalog's write callback,
// and journals only what was built. `before` and `new_specs` carry the counts out of the callback
// to the reply.
leaseq::BsonPtr Engine::Impl::RunCreateIndexes(std::string_view db, const bson_t& cmd, uint64_t) {
  std::string ns;
  std::vector<IndexDef> defs;
  bool have_indexes = false;
  // Returns true for a key it has dealt with, even when it put an error in `s`, and false for one
  // it leaves to ParseCommand.
  auto field = [&](std::string_view k, const bson_iter_t& it, Status& s) {
    if (k == "indexes") {
      if (!BSON_ITER_HOLDS_ARRAY(&it)) {
        s = WrongType("createIndexes", k, it, "array");
        return true;
      }
      // Kept apart from `defs` so that a missing "indexes" and an empty array get different
      // errors.
      have_indexes = true;
      bson_iter_t e;
      bson_iter_recurse(&it, &e);
      while (s.ok() && bson_iter_next(&e)) {
        defs.emplace_back();
        s = ParseIndexDef(e, &defs.back());
      }
    } else if (k == "commitQuorum") {
      s = Status::Database(code::kBadValue, "Standalones can't specify commitQuorum");
    } else if (k == "ignoreUnknownIndexOptions") {
      s = Unsupported("createIndexes", k);
    } else {
      return false;
    }
    return true;
  };
  Status s = ParseCommand("createIndexes", db, cmd, &ns, field);
  if (s.ok() && !have_indexes) s = MissingField("createIndexes", "indexes");
  if (s.ok() && defs.empty())
    s = Status::Database(code::kBadValue, "Must specify at least one index to create");
  if (!s.ok()) return StatusReply(s);

  // Each definition is checked against the indexes there are and those before it in the
  // command; nothing is built unless all of them can be.
  size_t before = 0, new_specs = 0;
  // Fills `target` or leaves it with the indexes it had. It moves the new definitions out of
  // `defs`, so it can do its work only once per command; each path below calls it a single time.
  auto build = [&](Collection& target) {
    before = target.indexes().size();
    std::vector<const IndexDef*> known;
    for (const auto& index : target.indexes()) known.push_back(&index->def());
    std::vector<IndexDef*> to_build;
    for (IndexDef& def : defs) {
      Fit fit;
      Status st = Fits(known, def, &fit);
      if (!st.ok()) return st;
      if (fit == Fit::kNew) {
        // Later definitions are compared with this one too, so a definition repeated in the
        // command counts as existing and is built once. The pointers into `defs` hold because the
        // vector no longer grows.
        known.push_back(&def);
        to_build.push_back(&def);
      }
    }
    size_t built = 0;
    Status st;
    for (IndexDef* def : to_build) {
      // The move empties a definition that `known` still points to, which is why every Fits call
      // comes before the first build.
      st = target.AddIndex(std::move(*def), ns);
      if (!st.ok()) break;
      ++built;
    }
    // AddIndex can still fail after the checks. New indexes sit at the end of the list, so
    // dropping the last one `built` times undoes this command: if the third of three fails, two
    // are dropped and `before` remain.
    if (!st.ok()) {
      while (built-- > 0) target.DropIndex(target.indexes().back().get());
      return st;
    }
    new_specs = to_build.size();
    return Status{};
  };
  // Under the collection's lock (or the catalog's, for a new one): the new indexes.
  auto journal = [&](const Collection& done) {
    if (!catalog.journal) return;
    // Starts at `before`, as the indexes from that position on are the ones this command added. If
    // all existed already, the loop writes nothing.
    for (size_t i = before; i < done.indexes().size(); ++i) {
      catalog.journal->CreateIndex(ns, *done.indexes()[i]->def().Describe());
    }
  };
  bool created = false;
  s = catalog.Write(ns, false, [&](Collection* coll) {
    if (coll) {
      Status st = build(*coll);
      if (st.ok()) journal(*coll);
      return st;
    }
    // A new collection joins the catalog only once its indexes are built.
    std::unique_lock catalog_lock(catalog.mu);
    // The lookup inserts an empty slot when the name is absent, and that entry must be filled or
    // erased before the lock is released.
    std::shared_ptr<Slot>& slot = catalog.collections[ns];
    // The collection may have appeared between the callback's null and taking the catalog lock. It
    // is then used like any existing one, under its own lock.
    if (slot) {
      std::unique_lock lock(slot->lock);
      Status st = build(slot->coll);
      if (st.ok()) journal(slot->coll);
      return st;
    }
    auto fresh = std::make_shared<Slot>();
    Status st = build(fresh->coll);
    if (st.ok()) {
      slot = std::move(fresh);
      created = true;
      // The collection is journaled before its indexes, so their records follow that of the
      // collection they belong to. `fresh` has been moved from by now, hence `slot`.
      catalog.Journal(ns, slot->coll);
      journal(slot->coll);
    } else {
      // Takes out the empty entry made by the lookup, so a failed command leaves no collection
      // behind. `slot` dangles from here on.
      catalog.collections.erase(ns);
    }
    return st;
  });
  if (!s.ok()) return StatusReply(s);
  leaseq::BsonPtr reply = leaseq::NewBson();
  // A collection can be created with no new index, when everything asked for is already in a fresh
  // one. That case takes the other branch, which reports the creation and adds the same note.
  if (new_specs == 0 && !created) {
    BSON_APPEND_INT32(reply.get(), "numIndexesBefore", static_cast<int32_t>(before));
    BSON_APPEND_INT32(reply.get(), "numIndexesAfter", static_cast<int32_t>(before));
    AppendUtf8(reply.get(), "note", "all indexes already exist");
  } else {
    BSON_APPEND_BOOL(reply.get(), "createdCollectionAutomatically", created);
    BSON_APPEND_INT32(reply.get(), "numIndexesBefore", static_cast<int32_t>(before));
    // Worked out from the saved counts: 1 index before and 2 new ones give 3.
    BSON_APPEND_INT32(reply.get(), "numIndexesAfter", static_cast<int32_t>(before + new_specs));
    if (new_specs == 0) AppendUtf8(reply.get(), "note", "all indexes already exist");
  }
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

// Copies the index descriptions into a cursor while reading the collection, then answers with the
// first batch. Later batches come from that copy, so they show the indexes as they were at this
// moment.
leaseq::BsonPtr Engine::Impl::RunListIndexes(std::string_view db, const bson_t& cmd, uint64_t) {
  std::string ns;
  // Stays at -1 when the command gives no batchSize.
  int64_t batch_size = -1;
  auto field = [&](std::string_view k, const bson_iter_t& it, Status& s) {
    if (k == "cursor") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
        s = WrongType("listIndexes", k, it, "object");
        return true;
      }
      bson_iter_t f;
      bson_iter_recurse(&it, &f);
      while (s.ok() && bson_iter_next(&f)) {
        s = Key(f) == "batchSize" ? ParseCount("listIndexes", "cursor.batchSize", f, &batch_size)
                                  : UnknownField("listIndexes.cursor", Key(f));
      }
    } else if (k == "includeBuildUUIDs" || k == "includeIndexBuildInfo") {
      s = Unsupported("listIndexes", k);
    } else {
      return false;
    }
    return true;
  };
  Status s = ParseCommand("listIndexes", db, cmd, &ns, field);
  if (!s.ok()) return StatusReply(s);
  Cursor c;
  c.mode = Cursor::kFixed;
  const bool exists = catalog.Read(ns, [&](const Collection* coll) {
    if (!coll) return false;
    for (const auto& index : coll->indexes()) {
      c.results.push_back(MakeDoc(index->def().Describe()));
    }
    return true;
  });
  if (!exists)
    return StatusReply(Status::Database(code::kNamespaceNotFound, "ns does not exist: " + ns));
  // The server names the cursor's namespace after the command.
  c.ns = std::string(db) + ".$cmd.listIndexes." + ns.substr(db.size() + 1);
  // Copied because `c` may be moved into KeepCursor before the reply needs the name. For db "shop"
  // and ns "shop.items" it is "shop.$cmd.listIndexes.items".
  const std::string cursor_ns = c.ns;
  c.last_used = Clock::now();
  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t cursor, batch;
  // While a child document or array is open, libbson allows no appends to its parent, so `batch`
  // is closed before "id" is added and `cursor` before "ok".
  bson_append_document_begin(reply.get(), "cursor", -1, &cursor);
  bson_append_array_begin(&cursor, "firstBatch", -1, &batch);
  std::vector<Doc> docs;
  bool done = c.CollectBatch(nullptr, batch_size, stats, &docs);
  c.AppendBatch(docs, stats, &batch);
  bson_append_array_end(&cursor, &batch);
  // An id of 0 tells the client that the batch was the last. Otherwise the cursor is stored, and
  // its id lets the client ask for the rest.
  int64_t id = done ? 0 : KeepCursor(std::move(c), cmd, 0);
  BSON_APPEND_INT64(&cursor, "id", id);
  AppendUtf8(&cursor, "ns", cursor_ns);
  bson_append_document_end(reply.get(), &cursor);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

// Drops by name, by key pattern or all but _id. The targets are collected and checked in full
// before the first drop, so a refused command changes nothing.
leaseq::BsonPtr Engine::Impl::RunDropIndexes(std::string_view db, const bson_t& cmd, uint64_t) {
  std::string ns;
  // What to drop: names, one key pattern, or "*".
  std::vector<std::string> names;
  leaseq::BsonPtr key;
  bool have_index = false, all = false;
  auto field = [&](std::string_view k, const bson_iter_t& it, Status& s) {
    if (k == "index") {
      have_index = true;
      if (BSON_ITER_HOLDS_UTF8(&it)) {
        std::string name = bson_iter_utf8(&it, nullptr);
        // Only a lone string "*" means all; inside an array it is looked up like any other name.
        all = name == "*";
        if (!all) names.push_back(std::move(name));
      } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
        key = leaseq::BsonCopy(&*View(it));
      } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
        bson_iter_t e;
        bson_iter_recurse(&it, &e);
        // An empty array leaves `names` empty, and the command then succeeds without dropping
        // anything.
        while (s.ok() && bson_iter_next(&e)) {
          if (!BSON_ITER_HOLDS_UTF8(&e)) {
            s = Status::Database(code::kTypeMismatch,
                                 "dropIndexes " + ns + " (" +
                                     "index) field must be a string or an array of "
                                     "strings");
          } else {
            names.emplace_back(bson_iter_utf8(&e, nullptr));
          }
        }
      } else {
        s = Status::Database(code::kTypeMismatch,
                             "BSON field 'dropIndexes.index' is the wrong type '" +
                                 std::string(TypeName(bson_iter_type(&it))) +
                                 "', expected types '[string, object, array]'");
      }
    } else {
      return false;
    }
    return true;
  };
  Status s = ParseCommand("dropIndexes", db, cmd, &ns, field);
  if (s.ok() && !have_index) s = MissingField("dropIndexes", "index");
  if (!s.ok()) return StatusReply(s);
  int32_t before = 0;
  s = catalog.Write(ns, false, [&](Collection* coll) -> Status {
    if (!coll) return Status::Database(code::kNamespaceNotFound, "ns not found " + ns);
    before = static_cast<int32_t>(coll->indexes().size());
    std::vector<const Index*> doomed;
    if (all) {
      for (const auto& index : coll->indexes()) {
        if (index.get() != &coll->id_index()) doomed.push_back(index.get());
      }
    } else if (key) {
      for (const auto& index : coll->indexes()) {
        const bson_t& pattern = *index->def().key_pattern;
        // The length test makes this stricter than SameKey: {a: 1} takes 12 bytes with an int32
        // and 16 with a double, so the two do not match here although they are one direction.
        if (pattern.len == key->len && CompareDocuments(bson_get_data(&pattern), pattern.len,
                                                        bson_get_data(key.get()), key->len) == 0) {
          doomed.push_back(index.get());
        }
      }
      if (doomed.empty()) {
        return Status::Database(code::kIndexNotFound, "can't find index with key: " + Shown(*key));
      }
      // Partial indexes may share a key and differ by filter, so a pattern can be ambiguous; such
      // indexes have to be dropped by name.
      if (doomed.size() > 1) {
        return Status::Database(
            code::kBadValue, "index specification " + Shown(*key) + " matches more than one index");
      }
    } else {
      for (const std::string& name : names) {
        const Index* index = coll->FindIndex(name);
        if (!index) {
          return Status::Database(code::kIndexNotFound, "index not found with name [" + name + "]");
        }
        doomed.push_back(index);
      }
    }
    for (const Index* index : doomed) {
      if (index == &coll->id_index()) {
        return Status::Database(code::kInvalidOptions, "cannot drop _id index");
      }
    }
    for (const Index* index : doomed) {
      // The name is read for the journal while the index is still there, so this comes before
      // DropIndex.
      if (catalog.journal) catalog.journal->DropIndex(ns, index->def().name);
      coll->DropIndex(index);
    }
    return {};
  });
  if (!s.ok()) return StatusReply(s);
  leaseq::BsonPtr reply = leaseq::NewBson();
  // The count from before the drop, with the _id index included.
  BSON_APPEND_INT32(reply.get(), "nIndexesWas", before);
  if (all) AppendUtf8(reply.get(), "msg", "non-_id indexes dropped for collection");
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

}  // namespace memdb
