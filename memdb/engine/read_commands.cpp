// find, getMore, killCursors, count and aggregate, and the cursors behind them.
#include <algorithm>

#include "engine_impl.h"
#include "sort.h"

namespace memdb {

// ---- cursors ----

const Doc* Engine::Impl::Peek(Cursor& c, const Collection* coll) {
  if (c.sorted) return c.pos < c.results.size() ? &c.results[c.pos] : nullptr;
  if (!coll) return nullptr;
  auto it = coll->docs().lower_bound(c.next_seq);
  for (; it != coll->docs().end(); ++it) {
    if (c.matcher.Matches(*it->second)) {
      c.next_seq = it->first;
      return &it->second;
    }
  }
  c.next_seq = UINT64_MAX;
  return nullptr;
}

void Engine::Impl::Advance(Cursor& c) {
  if (c.sorted) {
    ++c.pos;
  } else {
    ++c.next_seq;
  }
}

// Appends the next documents to `array`: at most `max_docs` (-1: no count limit)
// and no more than 16 MiB unless a single document is larger. Returns true when
// the cursor has nothing more to give.
bool Engine::Impl::FillBatch(Cursor& c, int64_t max_docs, bson_t* array) {
  int64_t count = 0;
  uint64_t bytes = 0;
  bool exhausted = false;
  const Collection* coll = Find(c.ns);
  while (true) {
    const Doc* doc = c.remaining == 0 ? nullptr : Peek(c, coll);
    if (!doc) {
      exhausted = true;
      break;
    }
    if (max_docs >= 0 && count >= max_docs) break;
    leaseq::BsonPtr projected;
    const bson_t* out = doc->get();
    if (!c.projection.empty()) {
      projected = c.projection.Project(**doc);
      out = projected.get();
    }
    if (count > 0 && bytes + out->len > kMaxBatchBytes) break;
    std::string key = std::to_string(count);
    bson_append_document(array, key.c_str(), static_cast<int>(key.size()), out);
    bytes += out->len;
    ++count;
    if (c.remaining > 0) --c.remaining;
    Advance(c);
  }
  stats.returned += static_cast<uint64_t>(count);
  return exhausted;
}

int64_t Engine::Impl::NewCursorId() {
  while (true) {
    auto id = static_cast<int64_t>(rng() & 0x7fffffffffffffffULL);
    if (id != 0 && !cursors.count(id)) return id;
  }
}

void Engine::Impl::SweepIdleCursors() {
  Clock::time_point now = Clock::now();
  if (now - last_sweep < std::chrono::minutes(1)) return;
  last_sweep = now;
  std::erase_if(cursors, [&](const auto& kv) {
    return !kv.second.no_timeout && now - kv.second.last_used > kCursorIdleTimeout;
  });
}

// ---- find, getMore, killCursors ----

leaseq::BsonPtr Engine::Impl::RunFind(std::string_view db, const bson_t& cmd) {
  bson_iter_t it;
  bson_iter_init(&it, &cmd);
  bson_iter_next(&it);
  std::string ns;
  Status s = ParseNamespace(db, it, &ns);
  if (!s.ok()) return StatusReply(s);
  Cursor c;
  c.ns = ns;
  View filter, projection, sort;
  int64_t skip = 0, limit = 0, batch_size = kDefaultFirstBatch;
  bool single_batch = false;
  while (s.ok() && bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (k == "filter" || k == "projection" || k == "sort") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
        s = WrongType("find", k, it, "object");
        break;
      }
      (k == "filter" ? filter : k == "projection" ? projection : sort) = View(it);
    } else if (k == "skip") {
      s = ParseCount("find", k, it, &skip);
    } else if (k == "limit") {
      s = ParseCount("find", k, it, &limit, true);
    } else if (k == "batchSize") {
      s = ParseCount("find", k, it, &batch_size);
    } else if (k == "singleBatch") {
      s = ParseBool("find", k, it, &single_batch);
    } else if (k == "noCursorTimeout") {
      s = ParseBool("find", k, it, &c.no_timeout);
    } else if (k == "allowPartialResults" || k == "allowDiskUse") {
      bool ignored;  // meaningful only for sharded clusters and large sorts
      s = ParseBool("find", k, it, &ignored);
    } else if (k == "hint" || k == "min" || k == "max" || k == "returnKey" || k == "showRecordId" ||
               k == "tailable" || k == "awaitData" || k == "oplogReplay" || k == "collation" ||
               k == "let" || k == "readOnce" || k == "maxScan" || k == "snapshot") {
      s = Unsupported("find", k);
    } else if (!GenericField(it, &s)) {
      s = UnknownField("find", k);
    }
  }
  if (s.ok()) s = Matcher::Parse(*filter, NowMs(), &c.matcher);
  if (s.ok()) s = Projection::Parse(*projection, &c.projection);
  SortOrder order;
  if (s.ok()) s = SortOrder::Parse(*sort, &order);
  if (!s.ok()) return StatusReply(s);
  if (limit < 0) {
    // The legacy form of a one-batch limit.
    limit = -limit;
    single_batch = true;
  }
  c.remaining = limit > 0 ? limit : -1;
  c.last_used = Clock::now();

  Collection* coll = Find(ns);
  if (!order.empty()) {
    c.sorted = true;
    if (coll) {
      std::vector<std::pair<std::vector<bson_value_t>, Doc>> keyed;
      for (const auto& [seq, doc] : coll->docs()) {
        if (c.matcher.Matches(*doc)) keyed.emplace_back(order.KeysOf(*doc), doc);
      }
      if (!c.matcher.status().ok()) return StatusReply(c.matcher.status());
      std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        return order.Compare(a.first, b.first) < 0;
      });
      size_t from = std::min(keyed.size(), static_cast<size_t>(skip));
      size_t to = keyed.size();
      if (c.remaining > 0) to = std::min(to, from + static_cast<size_t>(c.remaining));
      c.results.reserve(to - from);
      for (size_t i = from; i < to; ++i) c.results.push_back(std::move(keyed[i].second));
    }
  } else {
    for (int64_t i = 0; i < skip && Peek(c, coll); ++i) Advance(c);
  }

  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t cursor, batch;
  bson_append_document_begin(reply.get(), "cursor", -1, &cursor);
  bson_append_array_begin(&cursor, "firstBatch", -1, &batch);
  bool done = FillBatch(c, batch_size, &batch) || single_batch;
  bson_append_array_end(&cursor, &batch);
  if (!c.matcher.status().ok()) {
    bson_append_document_end(reply.get(), &cursor);
    return StatusReply(c.matcher.status());
  }
  int64_t id = 0;
  if (!done) {
    id = NewCursorId();
    cursors.emplace(id, std::move(c));
  }
  BSON_APPEND_INT64(&cursor, "id", id);
  AppendUtf8(&cursor, "ns", ns);
  bson_append_document_end(reply.get(), &cursor);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

leaseq::BsonPtr Engine::Impl::RunGetMore(std::string_view db, const bson_t& cmd) {
  bson_iter_t it;
  bson_iter_init(&it, &cmd);
  bson_iter_next(&it);
  if (!BSON_ITER_HOLDS_INT64(&it)) {
    return StatusReply(WrongType("getMore", "getMore", it, "long"));
  }
  int64_t id = bson_iter_int64(&it);
  std::string ns;
  bool have_ns = false;
  int64_t batch_size = -1;
  Status s;
  while (s.ok() && bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (k == "collection") {
      s = ParseNamespace(db, it, &ns);
      have_ns = true;
    } else if (k == "batchSize") {
      s = ParseCount("getMore", k, it, &batch_size);
      if (s.ok() && batch_size == 0) batch_size = -1;
    } else if (!GenericField(it, &s)) {
      s = UnknownField("getMore", k);
    }
  }
  if (s.ok() && !have_ns) s = MissingField("getMore", "collection");
  if (!s.ok()) return StatusReply(s);
  auto found = cursors.find(id);
  if (found == cursors.end()) {
    return StatusReply(
        Error(code::kCursorNotFound, "cursor id " + std::to_string(id) + " not found"));
  }
  Cursor& c = found->second;
  if (c.ns != ns) {
    return StatusReply(Error(code::kUnauthorized, "Requested getMore on namespace '" + ns +
                                                      "', but cursor belongs to a different "
                                                      "namespace " +
                                                      c.ns));
  }
  c.last_used = Clock::now();
  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t cursor, batch;
  bson_append_document_begin(reply.get(), "cursor", -1, &cursor);
  bson_append_array_begin(&cursor, "nextBatch", -1, &batch);
  bool done = FillBatch(c, batch_size, &batch);
  bson_append_array_end(&cursor, &batch);
  if (!c.matcher.status().ok()) {
    // A cursor whose filter fails is gone, as on the server.
    Status failed = c.matcher.status();
    cursors.erase(found);
    bson_append_document_end(reply.get(), &cursor);
    return StatusReply(failed);
  }
  if (done) {
    cursors.erase(found);
    id = 0;
  }
  BSON_APPEND_INT64(&cursor, "id", id);
  AppendUtf8(&cursor, "ns", ns);
  bson_append_document_end(reply.get(), &cursor);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

leaseq::BsonPtr Engine::Impl::RunKillCursors(std::string_view db, const bson_t& cmd) {
  bson_iter_t it;
  bson_iter_init(&it, &cmd);
  bson_iter_next(&it);
  std::string ns;
  Status s = ParseNamespace(db, it, &ns);
  std::vector<int64_t> ids;
  bool have_ids = false;
  while (s.ok() && bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (k == "cursors") {
      if (!BSON_ITER_HOLDS_ARRAY(&it)) {
        s = WrongType("killCursors", k, it, "array");
        break;
      }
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
    } else if (!GenericField(it, &s)) {
      s = UnknownField("killCursors", k);
    }
  }
  if (s.ok() && !have_ids) s = MissingField("killCursors", "cursors");
  if (!s.ok()) return StatusReply(s);
  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t killed, not_found, alive, unknown;
  std::vector<int64_t> killed_ids, missing_ids;
  for (int64_t id : ids) {
    auto found = cursors.find(id);
    if (found != cursors.end() && found->second.ns == ns) {
      cursors.erase(found);
      killed_ids.push_back(id);
    } else {
      missing_ids.push_back(id);
    }
  }
  auto append_ids = [](bson_t* arr, const std::vector<int64_t>& v) {
    for (size_t i = 0; i < v.size(); ++i) {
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
  bson_append_array_begin(reply.get(), "cursorsAlive", -1, &alive);
  bson_append_array_end(reply.get(), &alive);
  bson_append_array_begin(reply.get(), "cursorsUnknown", -1, &unknown);
  bson_append_array_end(reply.get(), &unknown);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

leaseq::BsonPtr Engine::Impl::RunCount(std::string_view db, const bson_t& cmd) {
  bson_iter_t it;
  bson_iter_init(&it, &cmd);
  bson_iter_next(&it);
  std::string ns;
  Status s = ParseNamespace(db, it, &ns);
  View query;
  int64_t skip = 0, limit = 0;
  while (s.ok() && bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (k == "query") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
        s = WrongType("count", k, it, "object");
        break;
      }
      query = View(it);
    } else if (k == "skip") {
      s = ParseCount("count", k, it, &skip);
    } else if (k == "limit") {
      s = ParseCount("count", k, it, &limit, true);
    } else if (k == "hint" || k == "collation" || k == "fields") {
      s = Unsupported("count", k);
    } else if (!GenericField(it, &s)) {
      s = UnknownField("count", k);
    }
  }
  Matcher m;
  if (s.ok()) s = Matcher::Parse(*query, NowMs(), &m);
  int64_t n = 0;
  if (s.ok()) s = CountMatching(ns, m, skip, limit < 0 ? -limit : limit, &n);
  if (!s.ok()) return StatusReply(s);
  leaseq::BsonPtr reply = leaseq::NewBson();
  BSON_APPEND_INT32(reply.get(), "n", static_cast<int32_t>(n));
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

Status Engine::Impl::CountMatching(const std::string& ns, const Matcher& m, int64_t skip,
                                   int64_t limit, int64_t* count) {
  int64_t n = 0;
  if (Collection* coll = Find(ns)) {
    for (const auto& [seq, doc] : coll->docs()) n += m.Matches(*doc) ? 1 : 0;
  }
  if (!m.status().ok()) return m.status();
  n = std::max<int64_t>(0, n - skip);
  *count = limit > 0 ? std::min(n, limit) : n;
  return {};
}

namespace {

// The one pipeline memdb runs: a count as drivers send it for countDocuments,
// [{$match}, {$skip}?, {$limit}?, {$group: {_id: <constant>, <name>: {$sum: 1}}}].
struct CountPipeline {
  View match;
  int64_t skip = 0;
  int64_t limit = 0;
  bson_value_t group_id{};
  std::string count_field;
};

Status NotACount() {
  return Error(code::kBadValue,
               "memdb runs aggregate only as a count: [{$match: ...}, {$skip: n}, {$limit: n}, "
               "{$group: {_id: <constant>, <field>: {$sum: 1}}}]");
}

Status ParseGroupStage(const bson_iter_t& stage, CountPipeline* out) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&stage)) return NotACount();
  bson_iter_t f;
  bson_iter_recurse(&stage, &f);
  bool have_id = false;
  while (bson_iter_next(&f)) {
    if (Key(f) == "_id") {
      const bson_value_t& v = *bson_iter_value(&f);
      bool expression = v.value_type == BSON_TYPE_DOCUMENT ||
                        (v.value_type == BSON_TYPE_UTF8 && v.value.v_utf8.len > 0 &&
                         v.value.v_utf8.str[0] == '$');
      if (expression) return NotACount();
      out->group_id = v;
      have_id = true;
      continue;
    }
    if (!out->count_field.empty() || !BSON_ITER_HOLDS_DOCUMENT(&f)) return NotACount();
    bson_iter_t acc;
    bson_iter_recurse(&f, &acc);
    int64_t one;
    if (!bson_iter_next(&acc) || Key(acc) != "$sum" || !WholeNumber(acc, &one) || one != 1 ||
        bson_iter_next(&acc)) {
      return NotACount();
    }
    out->count_field = std::string(Key(f));
  }
  if (!have_id || out->count_field.empty()) return NotACount();
  return {};
}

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
      next = kSkipOrLimit;
    } else if (name == "$skip" && next == kSkipOrLimit && out->skip == 0 && out->limit == 0) {
      s = ParseCount("aggregate", "$skip", stage, &out->skip);
    } else if (name == "$limit" && next == kSkipOrLimit && out->limit == 0) {
      s = ParseCount("aggregate", "$limit", stage, &out->limit);
      if (s.ok() && out->limit == 0) s = Error(code::kBadValue, "the limit must be positive");
    } else if (name == "$group" && next != kMatch) {
      s = ParseGroupStage(stage, out);
      next = kEnd;
    } else {
      return NotACount();
    }
    if (!s.ok()) return s;
    if (bson_iter_next(&stage)) return NotACount();  // one stage a document
  }
  return next == kEnd ? Status{} : NotACount();
}

}  // namespace

leaseq::BsonPtr Engine::Impl::RunAggregate(std::string_view db, const bson_t& cmd) {
  bson_iter_t it;
  bson_iter_init(&it, &cmd);
  bson_iter_next(&it);
  std::string ns;
  Status s = ParseNamespace(db, it, &ns);
  CountPipeline pipeline;
  bool have_pipeline = false, have_cursor = false;
  while (s.ok() && bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (k == "pipeline") {
      s = ParseCountPipeline(it, &pipeline);
      have_pipeline = true;
    } else if (k == "cursor") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
        s = WrongType("aggregate", k, it, "object");
        break;
      }
      have_cursor = true;
      bson_iter_t f;
      bson_iter_recurse(&it, &f);
      int64_t ignored;  // the count is one document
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
    } else if (!GenericField(it, &s)) {
      s = UnknownField("aggregate", k);
    }
  }
  if (s.ok() && !have_pipeline) s = MissingField("aggregate", "pipeline");
  if (s.ok() && !have_cursor) {
    s = Error(code::kFailedToParse,
              "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  Matcher m;
  if (s.ok()) s = Matcher::Parse(*pipeline.match, NowMs(), &m);
  int64_t n = 0;
  if (s.ok()) s = CountMatching(ns, m, pipeline.skip, pipeline.limit, &n);
  if (!s.ok()) return StatusReply(s);
  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t cursor, batch;
  bson_append_document_begin(reply.get(), "cursor", -1, &cursor);
  bson_append_array_begin(&cursor, "firstBatch", -1, &batch);
  if (n > 0) {
    // $group makes no group of no documents.
    bson_t group;
    bson_append_document_begin(&batch, "0", 1, &group);
    bson_append_value(&group, "_id", 3, &pipeline.group_id);
    if (n <= INT32_MAX) {
      bson_append_int32(&group, pipeline.count_field.c_str(), -1, static_cast<int32_t>(n));
    } else {
      bson_append_int64(&group, pipeline.count_field.c_str(), -1, n);
    }
    bson_append_document_end(&batch, &group);
    stats.returned += 1;
  }
  bson_append_array_end(&cursor, &batch);
  BSON_APPEND_INT64(&cursor, "id", 0);
  AppendUtf8(&cursor, "ns", ns);
  bson_append_document_end(reply.get(), &cursor);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

}  // namespace memdb
