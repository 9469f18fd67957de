// find, getMore, killCursors, count and aggregate, and the cursors behind them.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>

#include "memdb/engine/engine_impl.h"
#include "memdb/engine/sort.h"
#include "memdb/engine/value.h"

namespace memdb {

// A find command, checked.
struct FindArgs {
  std::string ns;
  // The documents as sent, kept beside the parsed forms below.
  View filter, projection_doc, sort;
  Matcher matcher;
  Projection projection;
  SortOrder order;
  // A limit of 0 means none. ParseFind leaves no negative limit from a legacy request: it makes it
  // positive and sets single_batch.
  int64_t skip = 0, limit = 0, batch_size = kDefaultFirstBatch;
  bool single_batch = false, no_timeout = false;
};
Status ParseFind(std::string_view db, const bson_t& cmd, FindArgs* out);

// A count command, checked.
struct CountArgs {
  std::string ns;
  View query;
  Matcher matcher;
  int64_t skip = 0, limit = 0;
};
Status ParseCountCommand(std::string_view db, const bson_t& cmd, CountArgs* out);

// ---- cursors ----

namespace {

// The "id" of a session document ({id: UUID(...)}); empty when it has none.
std::string SessionId(const bson_iter_t& lsid) {
  // Yields the raw bytes of the binary, whatever its subtype, to be compared and used as a key.
  bson_iter_t id;
  if (!BSON_ITER_HOLDS_DOCUMENT(&lsid) || !bson_iter_recurse(&lsid, &id) ||
      !bson_iter_find(&id, "id") || !BSON_ITER_HOLDS_BINARY(&id)) {
    return {};
  }
  bson_subtype_t subtype;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&id, &subtype, &len, &data);
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

// Empty for a command without a usable "lsid"; ConnectionClosed takes that as a cursor outside any
// session.
std::string SessionOf(const bson_t& cmd) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &cmd, "lsid") ? SessionId(it) : std::string();
}

// Stamps the cursor with its owners before storing it: EndSessions finds it by session,
// ConnectionClosed by connection. Returns the id under which getMore asks for it.
int64_t Engine::Impl::KeepCursor(Cursor&& c, const bson_t& cmd, uint64_t connection) {
  c.session = SessionOf(cmd);
  c.connection = connection;
  return cursors.Keep(std::move(c));
}

// The command's first field must be an array of session documents; anything else is ignored
// without an error. Cursors of the named sessions and the session entries go under one lock, so no
// other holder of it sees one without the other.
void Engine::EndSessions(const bson_t& cmd) {
  std::unordered_set<std::string> ended;
  bson_iter_t it, list;
  if (!bson_iter_init(&it, &cmd) || !bson_iter_next(&it) || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &list)) {
    return;
  }
  while (bson_iter_next(&list)) {
    // Empty ids are left out because a cursor without a session stores an empty string too, and
    // one malformed entry would otherwise end all of those.
    if (std::string session = SessionId(list); !session.empty()) ended.insert(std::move(session));
  }
  if (ended.empty()) return;
  std::lock_guard lock(impl_->cursors.mu);
  std::erase_if(impl_->cursors.open,
                [&](const auto& kv) { return ended.contains(kv.second->session); });
  for (const std::string& session : ended) impl_->cursors.sessions.erase(session);
  // Kept in step with `sessions` while the lock is still held.
  impl_->cursors.any_sessions = !impl_->cursors.sessions.empty();
}

// Drops only cursors that asked for no timeout and belong to no session, as neither an idle limit
// nor EndSessions would end them. Connection 0 is passed over, so cursors kept under that number
// stay.
void Engine::ConnectionClosed(uint64_t connection) {
  if (connection == 0) return;
  std::lock_guard lock(impl_->cursors.mu);
  std::erase_if(impl_->cursors.open, [&](const auto& kv) {
    const Cursor& c = *kv.second;
    return c.no_timeout && c.session.empty() && c.connection == connection;
  });
}

// ---- find, getMore, killCursors ----

Status ParseFind(std::string_view db, const bson_t& cmd, FindArgs* out) {
  View filter, projection, sort;
  // Returns false for a field it does not know. A known field returns true even when its value is
  // bad, with the error left in `s`.
  auto field = [&](std::string_view k, const bson_iter_t& it, Status& s) {
    if (k == "filter" || k == "projection" || k == "sort") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
        s = WrongType("find", k, it, "object");
      } else {
        (k == "filter" ? filter : k == "projection" ? projection : sort) = View(it);
      }
    } else if (k == "skip") {
      s = ParseCount("find", k, it, &out->skip);
    } else if (k == "limit") {
      // The extra argument is passed just for the limits of find and count, the two whose negative
      // values are handled after parsing.
      s = ParseCount("find", k, it, &out->limit, true);
    } else if (k == "batchSize") {
      s = ParseCount("find", k, it, &out->batch_size);
    } else if (k == "singleBatch") {
      s = ParseBool("find", k, it, &out->single_batch);
    } else if (k == "noCursorTimeout") {
      s = ParseBool("find", k, it, &out->no_timeout);
    } else if (k == "allowPartialResults" || k == "allowDiskUse") {
      bool ignored;  // meaningful only for sharded clusters and large sorts
      s = ParseBool("find", k, it, &ignored);
    } else if (k == "hint" || k == "min" || k == "max" || k == "returnKey" || k == "showRecordId" ||
               k == "tailable" || k == "awaitData" || k == "oplogReplay" || k == "collation" ||
               k == "let" || k == "readOnce" || k == "maxScan" || k == "snapshot") {
      // Options that are recognized but not implemented get an error of their own rather than
      // being taken for unknown fields.
      s = Unsupported("find", k);
    } else {
      return false;
    }
    return true;
  };
  // Each step runs only if the one before it succeeded, so the first error is the one reported.
  Status s = ParseCommand("find", db, cmd, &out->ns, field);
  if (s.ok()) s = Matcher::Parse(*filter, NowMs(), &out->matcher);
  if (s.ok()) s = Projection::Parse(*projection, &out->projection);
  if (s.ok()) s = SortOrder::Parse(*sort, &out->order);
  if (!s.ok()) return s;
  out->filter = filter;
  out->projection_doc = projection;
  out->sort = sort;
  if (out->limit < 0) {
    // The legacy form of a one-batch limit.
    out->limit = -out->limit;
    // A limit of -5 thus becomes at most 5 documents in one batch, with no cursor kept afterwards.
    out->single_batch = true;
  }
  return {};
}

// Plans the query and collects the first batch inside one catalog.Read, then builds the reply from
// the collected documents. A sorted find computes its whole result now (kFixed), an unsorted index
// or "_id" plan keeps the sequences still to visit (kIds), and a collection scan leaves the cursor
// in its default mode.
leaseq::BsonPtr Engine::Impl::RunFind(std::string_view db, const bson_t& cmd, uint64_t connection) {
  FindArgs args;
  Status s = ParseFind(db, cmd, &args);
  if (!s.ok()) return StatusReply(s);
  const std::string& ns = args.ns;
  const SortOrder& order = args.order;
  const int64_t skip = args.skip, batch_size = args.batch_size;
  const bool single_batch = args.single_batch;
  Cursor c;
  c.ns = ns;
  c.matcher = std::move(args.matcher);
  c.projection = std::move(args.projection);
  c.no_timeout = args.no_timeout;
  // Here -1 stands for no limit, while RunSorted below uses 0 for that.
  c.remaining = args.limit > 0 ? args.limit : -1;
  c.last_used = Clock::now();

  std::vector<Doc> batch;
  // The callback returns whether the cursor is finished. A missing collection is finished at once,
  // giving an empty batch and id 0 rather than an error.
  const bool done = catalog.Read(ns, [&](const Collection* coll) {
    if (!coll) return true;
    Plan plan = ChoosePlan(*coll, c.matcher, order);
    std::optional<PlanRunner> runner;
    if (!order.empty()) {
      // RunSorted has applied skip and limit already, so this branch has no skip loop.
      c.mode = Cursor::kFixed;
      ScanCounts counts;
      for (auto& [seq, doc] : RunSorted(*coll, plan, c.matcher, order, skip,
                                        c.remaining > 0 ? c.remaining : 0, &counts)) {
        c.results.push_back(std::move(doc));
      }
      stats.Count(plan, counts);
    } else {
      if (plan.kind != Plan::kCollScan) {
        c.mode = Cursor::kIds;
        // The runner holds references to the collection, the plan and c.matcher. It must therefore
        // be gone before this callback returns and before `c` is moved into the cursor table.
        runner.emplace(*coll, plan, c.matcher);
        c.live = &*runner;
      } else {
        Add(stats.collection_scans, 1);
      }
      // Skipped documents are passed over one by one, ending early when Peek finds no more, so a
      // skip beyond the end gives an empty batch.
      for (int64_t i = 0; i < skip && c.Peek(coll, stats); ++i) c.Advance();
    }
    // CollectBatch has to stand on the left: with single_batch first, the short circuit would
    // leave the batch empty.
    bool exhausted = c.CollectBatch(coll, batch_size, stats, &batch) || single_batch;
    if (runner) {
      // What the index scan has still to visit is fixed now; getMore fetches it.
      if (!exhausted) {
        // A document already fetched but not returned is behind the runner's position, so Rest
        // would not list it. It goes first to keep plan order.
        if (c.live_doc) c.ids.push_back(c.live_seq);
        runner->Rest(&c.ids);
      }
      // Both pointers refer to state that ends with this callback and must not be carried into a
      // kept cursor.
      c.live = nullptr;
      c.live_doc = nullptr;
      stats.Count(plan, runner->counts());
    }
    return exhausted;
  });

  // An $expr that failed on some document fails the find, as on the server.
  if (!c.matcher.status().ok()) return StatusReply(c.matcher.status());
  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t cursor, array;
  bson_append_document_begin(reply.get(), "cursor", -1, &cursor);
  bson_append_array_begin(&cursor, "firstBatch", -1, &array);
  c.AppendBatch(batch, stats, &array);
  bson_append_array_end(&cursor, &array);
  batch.clear();
  // Only an unfinished cursor is stored; id 0 tells the client there is nothing more to fetch.
  // This has to follow AppendBatch, which still uses `c`.
  int64_t id = done ? 0 : KeepCursor(std::move(c), cmd, connection);
  // The "cursor" document takes further fields only once its open array has been ended.
  BSON_APPEND_INT64(&cursor, "id", id);
  AppendUtf8(&cursor, "ns", ns);
  bson_append_document_end(reply.get(), &cursor);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

// Claims the cursor under the table's mutex, collects the batch without holding that mutex, and
// takes it again to release or erase the cursor. The in_use flag covers the time between, so other
// cursors can be served while a batch is being read.
leaseq::BsonPtr Engine::Impl::RunGetMore(std::string_view db, const bson_t& cmd, uint64_t) {
  bson_iter_t it;
  FirstField(cmd, &it);
  // Strictly a 64-bit integer: an id sent as int32 or double is a type error.
  if (!BSON_ITER_HOLDS_INT64(&it)) {
    return StatusReply(WrongType("getMore", "getMore", it, "long"));
  }
  int64_t id = bson_iter_int64(&it);
  std::string ns;
  bool have_ns = false;
  // Stands for no batch size given; an explicit 0 is turned into the same value below.
  int64_t batch_size = -1;
  auto field = [&](std::string_view k, const bson_iter_t& it, Status& s) {
    if (k == "collection") {
      constexpr std::string_view kListIndexes = "$cmd.listIndexes.";
      if (BSON_ITER_HOLDS_UTF8(&it) &&
          std::string_view(bson_iter_utf8(&it, nullptr)).starts_with(kListIndexes)) {
        // The namespace of a listIndexes cursor is joined by hand, without ParseNamespace:
        // "$cmd.listIndexes.c" in db "d" gives "d.$cmd.listIndexes.c", to be compared with the
        // cursor's own.
        ns = std::string(db) + "." + bson_iter_utf8(&it, nullptr);
      } else {
        s = ParseNamespace(db, it, &ns);
      }
      have_ns = true;
    } else if (k == "batchSize") {
      s = ParseCount("getMore", k, it, &batch_size);
      if (s.ok() && batch_size == 0) batch_size = -1;
    } else {
      return false;
    }
    return true;
  };
  Status s = ParseFields("getMore", it, field);
  if (s.ok() && !have_ns) s = MissingField("getMore", "collection");
  if (!s.ok()) return StatusReply(s);
  // Shared ownership keeps the cursor alive through this call even if killCursors or EndSessions
  // takes it out of the table meanwhile.
  std::shared_ptr<Cursor> c;
  {
    std::lock_guard lock(cursors.mu);
    // Runs before the lookup, so a cursor dropped for idleness is reported as not found instead of
    // being revived.
    cursors.SweepIdle();
    auto found = cursors.open.find(id);
    if (found == cursors.open.end()) {
      return StatusReply(Status::Database(code::kCursorNotFound,
                                          "cursor id " + std::to_string(id) + " not found"));
    }
    c = found->second;
    // Checked before the cursor is claimed, so a request naming the wrong collection leaves it as
    // it was.
    if (c->ns != ns) {
      return StatusReply(
          Status::Database(code::kUnauthorized, "Requested getMore on namespace '" + ns +
                                                    "', but cursor belongs to a different "
                                                    "namespace " +
                                                    c->ns));
    }
    // Two getMores on one cursor would both move its position; the second is refused instead of
    // waiting.
    if (c->in_use) {
      return StatusReply(Status::Database(
          code::kCursorInUse,
          "Cursor already in use (namespace: '" + ns + "', id: " + std::to_string(id) + ")."));
    }
    // Set under the same lock as the test above, which makes test and claim one step.
    c->in_use = true;
    c->last_used = Clock::now();
  }
  std::vector<Doc> batch;
  // A kFixed cursor holds its results and needs no collection. The other modes go back to the
  // collection under catalog.Read.
  bool done = c->mode == Cursor::kFixed ? c->CollectBatch(nullptr, batch_size, stats, &batch)
                                        : catalog.Read(c->ns, [&](const Collection* coll) {
                                            return c->CollectBatch(coll, batch_size, stats, &batch);
                                          });
  if (!c->matcher.status().ok()) {
    // A cursor whose filter fails is gone, as on the server.
    std::lock_guard lock(cursors.mu);
    auto found = cursors.open.find(id);
    // The id may have been removed while the mutex was free, so the entry is erased only if it
    // still holds this very cursor. in_use need not be reset on a cursor that is being discarded.
    if (found != cursors.open.end() && found->second == c) cursors.open.erase(found);
    return StatusReply(c->matcher.status());
  }
  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t cursor, array;
  bson_append_document_begin(reply.get(), "cursor", -1, &cursor);
  bson_append_array_begin(&cursor, "nextBatch", -1, &array);
  // Still before in_use is cleared, so no other getMore can touch the cursor while its batch is
  // written out.
  c->AppendBatch(batch, stats, &array);
  bson_append_array_end(&cursor, &array);
  {
    std::lock_guard lock(cursors.mu);
    c->in_use = false;
    if (done) {
      auto found = cursors.open.find(id);
      if (found != cursors.open.end() && found->second == c) cursors.open.erase(found);
    }
  }
  // The client gets its own id back for as long as there may be more to fetch.
  BSON_APPEND_INT64(&cursor, "id", done ? 0 : id);
  AppendUtf8(&cursor, "ns", ns);
  bson_append_document_end(reply.get(), &cursor);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

// Checks the whole id list before taking the lock, so a badly typed entry means no cursor is
// killed.
leaseq::BsonPtr Engine::Impl::RunKillCursors(std::string_view db, const bson_t& cmd, uint64_t) {
  std::string ns;
  std::vector<int64_t> ids;
  bool have_ids = false;
  auto field = [&](std::string_view k, const bson_iter_t& it, Status& s) {
    if (k != "cursors") return false;
    if (!BSON_ITER_HOLDS_ARRAY(&it)) {
      s = WrongType("killCursors", k, it, "array");
    } else {
      // Set for an empty array as well: that is a valid request which kills nothing, while a
      // missing "cursors" is an error.
      have_ids = true;
      bson_iter_t e;
      bson_iter_recurse(&it, &e);
      while (s.ok() && bson_iter_next(&e)) {
        if (!BSON_ITER_HOLDS_INT64(&e)) {
          s = WrongType("killCursors", "cursors." + std::string(Key(e)), e, "long");
        } else {
          ids.push_back(bson_iter_int64(&e));
        }
      }
    }
    return true;
  };
  Status s = ParseCommand("killCursors", db, cmd, &ns, field);
  if (s.ok() && !have_ids) s = MissingField("killCursors", "cursors");
  if (!s.ok()) return StatusReply(s);
  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t killed, not_found, alive, unknown;
  std::vector<int64_t> killed_ids, missing_ids;
  {
    std::lock_guard lock(cursors.mu);
    for (int64_t id : ids) {
      auto found = cursors.open.find(id);
      // An id from another namespace is reported as not found and left open. A repeated id is
      // killed the first time and not found the second: [7, 7] lists 7 in both arrays.
      if (found != cursors.open.end() && found->second->ns == ns) {
        // Drops only the table's reference; a getMore running on the cursor holds its own and can
        // finish its batch.
        cursors.open.erase(found);
        killed_ids.push_back(id);
      } else {
        missing_ids.push_back(id);
      }
    }
  }
  auto append_ids = [](bson_t* arr, const std::vector<int64_t>& v) {
    for (size_t i = 0; i < v.size(); ++i) {
      // BSON arrays are keyed by decimal position: "0", "1" and so on.
      std::string key = std::to_string(i);
      bson_append_int64(arr, key.c_str(), -1, v[i]);
    }
  };
  bson_append_array_begin(reply.get(), "cursorsKilled", -1, &killed);
  append_ids(&killed, killed_ids);
  bson_append_array_end(reply.get(), &killed);
  bson_append_array_begin(reply.get(), "cursorsNotFound", -1, &not_found);
  append_ids(&not_found, missing_ids);
  bson_append_array_end(reply.get(), &not_found);
  // Nothing is ever put in this list or the next, as a cursor in use is killed like any other;
  // both are sent empty to complete the reply.
  bson_append_array_begin(reply.get(), "cursorsAlive", -1, &alive);
  bson_append_array_end(reply.get(), &alive);
  bson_append_array_begin(reply.get(), "cursorsUnknown", -1, &unknown);
  bson_append_array_end(reply.get(), &unknown);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

Status ParseCountCommand(std::string_view db, const bson_t& cmd, CountArgs* out) {
  auto field = [&](std::string_view k, const bson_iter_t& it, Status& s) {
    if (k == "query") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
        s = WrongType("count", k, it, "object");
      } else {
        out->query = View(it);
      }
    } else if (k == "skip") {
      s = ParseCount("count", k, it, &out->skip);
    } else if (k == "limit") {
      s = ParseCount("count", k, it, &out->limit, true);
    } else if (k == "hint" || k == "collation" || k == "fields") {
      s = Unsupported("count", k);
    } else {
      return false;
    }
    return true;
  };
  Status s = ParseCommand("count", db, cmd, &out->ns, field);
  if (!s.ok()) return s;
  s = Matcher::Parse(*out->query, NowMs(), &out->matcher);
  // A negative limit counts by its size: -5 counts at most 5, the same as 5.
  if (out->limit < 0) out->limit = -out->limit;
  return s;
}

leaseq::BsonPtr Engine::Impl::RunCount(std::string_view db, const bson_t& cmd, uint64_t) {
  CountArgs args;
  Status s = ParseCountCommand(db, cmd, &args);
  if (!s.ok()) return StatusReply(s);
  int64_t n = CountMatching(args.ns, args.matcher, args.skip, args.limit);
  // A filter can fail on a document during the scan, so its status is read after counting and the
  // number is then discarded.
  if (!args.matcher.status().ok()) return StatusReply(args.matcher.status());
  leaseq::BsonPtr reply = leaseq::NewBson();
  BSON_APPEND_INT32(reply.get(), "n", static_cast<int32_t>(n));
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

// Counts matches up to the end of the requested window, then cuts off the skipped ones. When the
// filter matches everything no document is examined and `counts` is left as the caller passed it.
int64_t Engine::Impl::CountWith(const Collection& coll, const Plan& plan, const Matcher& m,
                                int64_t skip, int64_t limit, ScanCounts* counts) {
  int64_t n = 0;
  if (m.MatchesEverything()) {
    // Counted from the collection's size, as the server does.
    n = static_cast<int64_t>(coll.docs().size());
  } else {
    PlanRunner runner(coll, plan, m);
    uint64_t seq;
    const Doc* doc;
    while ((limit <= 0 || n < skip + limit) && runner.Next(&seq, &doc)) ++n;
    *counts = runner.counts();
    stats.Count(plan, *counts);
  }
  // With 10 matches, skip 3 and limit 5 the scan stops at 8 and the result is 5. With 4 matches
  // and skip 10 the difference is -6, which becomes 0.
  n = std::max<int64_t>(0, n - skip);
  return limit > 0 ? std::min(n, limit) : n;
}

int64_t Engine::Impl::CountMatching(const std::string& ns, const Matcher& m, int64_t skip,
                                    int64_t limit) {
  // The return type is spelled out because the plain 0 for a missing collection would otherwise
  // conflict with the int64_t below.
  return catalog.Read(ns, [&](const Collection* coll) -> int64_t {
    if (!coll) return 0;
    // A count does not depend on order, so the plan is chosen by the filter alone.
    Plan plan = ChoosePlan(*coll, m, SortOrder());
    ScanCounts counts;
    return CountWith(*coll, plan, m, skip, limit, &counts);
  });
}

namespace {

// The one pipeline memdb runs: a count as drivers send it for countDocuments,
// [{$match}, {$skip}?, {$limit}?, {$group: {_id: <constant>, <name>: {$sum: 1}}}].
struct CountPipeline {
  View match;
  int64_t skip = 0;
  // 0 means no $limit was seen, which is why ParseCountPipeline refuses a $limit of 0.
  int64_t limit = 0;
  // A shallow copy whose string or binary data still lies in the command, so it may be used only
  // while the command exists.
  bson_value_t group_id{};
  std::string count_field;
};

Status NotACount() {
  return Status::Database(
      code::kBadValue,
      "memdb runs aggregate only as a count: [{$match: ...}, {$skip: n}, {$limit: n}, "
      "{$group: {_id: <constant>, <field>: {$sum: 1}}}]");
}

// Accepts a constant "_id" and exactly one {$sum: 1} field, in either order: {_id: null, n: {$sum:
// 1}} sets count_field to "n".
Status ParseGroupStage(const bson_iter_t& stage, CountPipeline* out) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&stage)) return NotACount();
  bson_iter_t f;
  bson_iter_recurse(&stage, &f);
  bool have_id = false;
  while (bson_iter_next(&f)) {
    if (Key(f) == "_id") {
      const bson_value_t& v = *bson_iter_value(&f);
      // A document or a string starting with '$' could give a different value per input document,
      // making more than one group. The length test guards the read of the first character.
      bool expression = v.value_type == BSON_TYPE_DOCUMENT ||
                        (v.value_type == BSON_TYPE_UTF8 && v.value.v_utf8.len > 0 &&
                         v.value.v_utf8.str[0] == '$');
      if (expression) return NotACount();
      out->group_id = v;
      have_id = true;
      continue;
    }
    // A count_field already set means this is a second accumulator, which a plain count does not
    // have.
    if (!out->count_field.empty() || !BSON_ITER_HOLDS_DOCUMENT(&f)) return NotACount();
    bson_iter_t acc;
    bson_iter_recurse(&f, &acc);
    int64_t one;
    // The last bson_iter_next makes sure that $sum is the only operator in the accumulator.
    if (!bson_iter_next(&acc) || Key(acc) != "$sum" || !WholeNumber(acc, &one) || one != 1 ||
        bson_iter_next(&acc)) {
      return NotACount();
    }
    out->count_field = std::string(Key(f));
  }
  if (!have_id || out->count_field.empty()) return NotACount();
  return {};
}

// Goes through the stages in order, with `next` recording what may follow. $match must come first
// and $group last, with the optional stages between them.
Status ParseCountPipeline(const bson_iter_t& pipeline, CountPipeline* out) {
  if (!BSON_ITER_HOLDS_ARRAY(&pipeline))
    return WrongType("aggregate", "pipeline", pipeline, "array");
  bson_iter_t st;
  bson_iter_recurse(&pipeline, &st);
  enum { kMatch, kSkipOrLimit, kGroup, kEnd } next = kMatch;
  while (bson_iter_next(&st)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&st) || next == kEnd) return NotACount();
    bson_iter_t stage;
    bson_iter_recurse(&st, &stage);
    if (!bson_iter_next(&stage)) return NotACount();
    std::string_view name = Key(stage);
    Status s;
    if (name == "$match" && next == kMatch && BSON_ITER_HOLDS_DOCUMENT(&stage)) {
      out->match = View(stage);
      // $skip must precede $limit because CountWith applies them in that order. On 10 documents,
      // skip 3 then limit 5 counts 5, while limit 5 then skip 3 would count 2.
      next = kSkipOrLimit;
    } else if (name == "$skip" && next == kSkipOrLimit && out->skip == 0 && out->limit == 0) {
      s = ParseCount("aggregate", "$skip", stage, &out->skip);
    } else if (name == "$limit" && next == kSkipOrLimit && out->limit == 0) {
      s = ParseCount("aggregate", "$limit", stage, &out->limit);
      if (s.ok() && out->limit == 0)
        s = Status::Database(code::kBadValue, "the limit must be positive");
    } else if (name == "$group" && next != kMatch) {
      s = ParseGroupStage(stage, out);
      next = kEnd;
    } else {
      return NotACount();
    }
    if (!s.ok()) return s;
    if (bson_iter_next(&stage)) return NotACount();  // one stage a document
  }
  // Without a closing $group the pipeline would return the documents themselves, which is not a
  // count.
  return next == kEnd ? Status{} : NotACount();
}

// aggregate's first field: a collection, or the number 1 for a pipeline that reads none.
Status ParseAggregateNamespace(std::string_view db, const bson_iter_t& first, std::string* ns,
                               bool* collectionless) {
  if (BSON_ITER_HOLDS_INT32(&first) || BSON_ITER_HOLDS_INT64(&first) ||
      BSON_ITER_HOLDS_DOUBLE(&first) || BSON_ITER_HOLDS_DECIMAL128(&first)) {
    *collectionless = true;
    // The decimal case is replaced below by way of its text, so that a decimal 1 is accepted like
    // an int, long or double 1.
    double n = bson_iter_as_double(&first);
    if (BSON_ITER_HOLDS_DECIMAL128(&first)) {
      bson_decimal128_t d;
      char text[BSON_DECIMAL128_STRING];
      bson_iter_decimal128(&first, &d);
      bson_decimal128_to_string(&d, text);
      n = std::strtod(text, nullptr);
    }
    if (n == 1.0) return {};
    return Status::Database(
        code::kFailedToParse,
        "Invalid command format: the 'aggregate' field must specify a collection name "
        "or 1");
  }
  if (!BSON_ITER_HOLDS_UTF8(&first)) {
    return Status::Database(code::kTypeMismatch, "collection name has invalid type: " +
                                                     std::string(TypeName(bson_iter_type(&first))));
  }
  return ParseNamespace(db, first, ns);
}

// Why the pipeline of {aggregate: 1} is refused: only stages that read no collection may
// open it, and memdb has none of those.
Status CollectionlessRefusal(const bson_iter_t& pipeline) {
  // Each path through here ends in an error, so RunAggregate does not get as far as counting for
  // {aggregate: 1}.
  if (!BSON_ITER_HOLDS_ARRAY(&pipeline)) {
    return WrongType("aggregate", "pipeline", pipeline, "array");
  }
  bson_iter_t st, stage;
  bson_iter_recurse(&pipeline, &st);
  if (!bson_iter_next(&st)) {
    return Status::Database(code::kInvalidNamespace,
                            "{aggregate: 1} is not valid for an empty pipeline.");
  }
  if (!BSON_ITER_HOLDS_DOCUMENT(&st) || !bson_iter_recurse(&st, &stage) ||
      !bson_iter_next(&stage)) {
    return Status::Database(code::kTypeMismatch,
                            "Each element of the 'pipeline' array must be an object");
  }
  std::string name(Key(stage));
  static constexpr std::string_view kCollectionless[] = {"$currentOp", "$listLocalSessions",
                                                         "$changeStream", "$documents"};
  // Stages that could open such a pipeline are reported as unsupported by memdb; for any other
  // name the missing collection is the error.
  if (std::find(std::begin(kCollectionless), std::end(kCollectionless), name) !=
      std::end(kCollectionless)) {
    return Status::Database(code::kBadValue,
                            "memdb does not support the aggregation stage " + name);
  }
  return Status::Database(code::kInvalidNamespace, "{aggregate: 1} is not valid for '" + name +
                                                       "'; a collection is required.");
}

}  // namespace

// Runs the pipeline as a count through CountMatching and answers with a cursor that is already
// finished, holding one group document or none.
leaseq::BsonPtr Engine::Impl::RunAggregate(std::string_view db, const bson_t& cmd, uint64_t) {
  bson_iter_t first;
  FirstField(cmd, &first);
  std::string ns;
  bool collectionless = false;
  Status s = ParseAggregateNamespace(db, first, &ns, &collectionless);
  CountPipeline pipeline;
  bson_iter_t stages{};
  bool have_pipeline = false, have_cursor = false;
  auto field = [&](std::string_view k, const bson_iter_t& it, Status& s) {
    if (k == "pipeline") {
      // Keeps the iterator because a collectionless pipeline is judged only after the remaining
      // fields have been checked.
      stages = it;
      if (!collectionless) s = ParseCountPipeline(it, &pipeline);
      have_pipeline = true;
    } else if (k == "cursor") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
        s = WrongType("aggregate", k, it, "object");
        return true;
      }
      have_cursor = true;
      bson_iter_t f;
      bson_iter_recurse(&it, &f);
      int64_t ignored;  // the count is one document
      // The options are checked for type and name, but the batch size has no effect on the reply.
      while (s.ok() && bson_iter_next(&f)) {
        s = Key(f) == "batchSize" ? ParseCount("aggregate", "cursor.batchSize", f, &ignored)
                                  : UnknownField("aggregate.cursor", Key(f));
      }
    } else if (k == "allowDiskUse") {
      bool ignored;
      s = ParseBool("aggregate", k, it, &ignored);
    } else if (k == "hint" || k == "collation" || k == "let" || k == "explain" ||
               k == "bypassDocumentValidation") {
      s = Unsupported("aggregate", k);
    } else {
      return false;
    }
    return true;
  };
  // Skipped when the first field was bad, so that error is the one returned.
  if (s.ok()) s = ParseFields("aggregate", first, field);
  if (s.ok() && !have_pipeline) s = MissingField("aggregate", "pipeline");
  if (s.ok() && !have_cursor) {
    s = Status::Database(
        code::kFailedToParse,
        "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  if (s.ok() && collectionless) s = CollectionlessRefusal(stages);
  Matcher m;
  if (s.ok()) s = Matcher::Parse(*pipeline.match, NowMs(), &m);
  if (!s.ok()) return StatusReply(s);
  int64_t n = CountMatching(ns, m, pipeline.skip, pipeline.limit);
  if (!m.status().ok()) return StatusReply(m.status());
  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t cursor, batch;
  bson_append_document_begin(reply.get(), "cursor", -1, &cursor);
  bson_append_array_begin(&cursor, "firstBatch", -1, &batch);
  // A count of zero is therefore an empty firstBatch, not a document holding 0.
  if (n > 0) {
    // $group makes no group of no documents.
    bson_t group;
    bson_append_document_begin(&batch, "0", 1, &group);
    bson_append_value(&group, "_id", 3, &pipeline.group_id);
    // Sent as int32 up to 2147483647 and as int64 from 2147483648 on.
    if (n <= INT32_MAX) {
      bson_append_int32(&group, pipeline.count_field.c_str(), -1, static_cast<int32_t>(n));
    } else {
      bson_append_int64(&group, pipeline.count_field.c_str(), -1, n);
    }
    bson_append_document_end(&batch, &group);
    Add(stats.returned, 1);
  }
  bson_append_array_end(&cursor, &batch);
  // The whole result is in this batch, so no cursor is stored and there is nothing for getMore to
  // ask for.
  BSON_APPEND_INT64(&cursor, "id", 0);
  AppendUtf8(&cursor, "ns", ns);
  bson_append_document_end(reply.get(), &cursor);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

}  // namespace memdb
