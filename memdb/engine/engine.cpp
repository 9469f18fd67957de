#include "engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "collection.h"
#include "matcher.h"
#include "projection.h"
#include "sort.h"
#include "status.h"
#include "update.h"
#include "value.h"

namespace memdb {

namespace {

constexpr uint32_t kMaxDocumentSize = 16 * 1024 * 1024;
constexpr uint32_t kMaxBatchBytes = kMaxDocumentSize;
constexpr int kMaxStoredDepth = 100;
constexpr int kMaxCommandDepth = 200;
constexpr int64_t kDefaultFirstBatch = 101;
constexpr int64_t kMaxWriteBatch = 100000;
constexpr auto kCursorIdleTimeout = std::chrono::minutes(10);

using Clock = std::chrono::steady_clock;

std::string_view Key(const bson_iter_t& it) { return {bson_iter_key(&it), bson_iter_key_len(&it)}; }

void AppendUtf8(bson_t* b, const char* key, std::string_view s) {
  bson_append_utf8(b, key, -1, s.data(), static_cast<int>(s.size()));
}

// A sub-document or array of the command, viewed in place. A static bson_t
// points into itself, so it is rebuilt on every copy rather than copied.
class View {
 public:
  View() : View(kEmpty, sizeof kEmpty) {}
  View(const uint8_t* data, uint32_t len) { bson_init_static(&b_, data, len); }
  explicit View(const bson_iter_t& it) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    if (BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_array(&it, &len, &data);
    } else {
      bson_iter_document(&it, &len, &data);
    }
    bson_init_static(&b_, data, len);
  }
  View(const View& o) : View(bson_get_data(&o.b_), o.b_.len) {}
  View& operator=(const View& o) {
    bson_init_static(&b_, bson_get_data(&o.b_), o.b_.len);
    return *this;
  }
  const bson_t& operator*() const { return b_; }
  const bson_t* operator->() const { return &b_; }

 private:
  static constexpr uint8_t kEmpty[5] = {5, 0, 0, 0, 0};
  bson_t b_;
};

Status WrongType(std::string_view cmd, std::string_view field, const bson_iter_t& it,
                 std::string_view expected) {
  return Error(code::kTypeMismatch, "BSON field '" + std::string(cmd) + "." + std::string(field) +
                                        "' is the wrong type '" +
                                        std::string(TypeName(bson_iter_type(&it))) +
                                        "', expected type '" + std::string(expected) + "'");
}

Status UnknownField(std::string_view cmd, std::string_view field) {
  return Error(code::kIdlUnknownField, "BSON field '" + std::string(cmd) + "." +
                                           std::string(field) + "' is an unknown field.");
}

Status MissingField(std::string_view cmd, std::string_view field) {
  return Error(code::kIdlMissingField, "BSON field '" + std::string(cmd) + "." +
                                           std::string(field) +
                                           "' is missing but a required field");
}

Status Unsupported(std::string_view cmd, std::string_view field) {
  return Error(code::kBadValue, "memdb does not support the " + std::string(cmd) + " option '" +
                                    std::string(field) + "'");
}

// Whole numbers of any numeric type, as the server accepts them for counts.
bool WholeNumber(const bson_iter_t& it, int64_t* out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      *out = bson_iter_int32(&it);
      return true;
    case BSON_TYPE_INT64:
      *out = bson_iter_int64(&it);
      return true;
    case BSON_TYPE_DOUBLE: {
      double d = bson_iter_double(&it);
      if (!(d >= -9.2e18 && d <= 9.2e18) || d != static_cast<double>(static_cast<int64_t>(d))) {
        return false;
      }
      *out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

Status ParseCount(std::string_view cmd, std::string_view field, const bson_iter_t& it, int64_t* out,
                  bool allow_negative = false) {
  if (!WholeNumber(it, out)) return WrongType(cmd, field, it, "long");
  if (*out < 0 && !allow_negative) {
    return Error(code::kIdlBadValue, "BSON field '" + std::string(field) +
                                         "' value must be >= 0, actual value '" +
                                         std::to_string(*out) + "'");
  }
  return {};
}

Status ParseBool(std::string_view cmd, std::string_view field, const bson_iter_t& it, bool* out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_BOOL:
      *out = bson_iter_bool(&it);
      return {};
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
      *out = bson_iter_as_bool(&it);
      return {};
    default:
      return WrongType(cmd, field, it, "bool");
  }
}

Status ParseWriteConcern(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return WrongType("", "writeConcern", it, "object");
  bson_iter_t f;
  bson_iter_recurse(&it, &f);
  while (bson_iter_next(&f)) {
    std::string_view k = Key(f);
    if (k == "w") {
      int64_t w;
      bool ok =
          (WholeNumber(f, &w) && (w == 0 || w == 1)) ||
          (BSON_ITER_HOLDS_UTF8(&f) && std::string_view(bson_iter_utf8(&f, nullptr)) == "majority");
      if (!ok) {
        return Error(code::kBadValue,
                     "memdb is a standalone server: write concern w must be 0, 1 or \"majority\"");
      }
    } else if (k != "j" && k != "wtimeout" && k != "fsync" && k != "provenance") {
      return Error(code::kFailedToParse, "unrecognized write concern field: " + std::string(k));
    }
  }
  return {};
}

Status ParseReadConcern(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return WrongType("", "readConcern", it, "object");
  bson_iter_t f;
  bson_iter_recurse(&it, &f);
  while (bson_iter_next(&f)) {
    std::string_view k = Key(f);
    if (k == "level" && BSON_ITER_HOLDS_UTF8(&f) &&
        std::string_view(bson_iter_utf8(&f, nullptr)) == "local") {
      continue;
    }
    if (k == "provenance") continue;
    return Error(code::kBadValue, "memdb supports only read concern level \"local\"");
  }
  return {};
}

// Fields any command may carry. Returns false when `field` is not one of them.
bool GenericField(const bson_iter_t& it, Status* status) {
  std::string_view k = Key(it);
  static constexpr std::string_view kIgnored[] = {
      "$db",     "lsid",      "$readPreference", "$clusterTime",         "txnNumber",
      "comment", "maxTimeMS", "apiVersion",      "apiDeprecationErrors", "apiStrict"};
  if (std::find(std::begin(kIgnored), std::end(kIgnored), k) != std::end(kIgnored)) {
    *status = {};
    return true;
  }
  if (k == "writeConcern") {
    *status = ParseWriteConcern(it);
    return true;
  }
  if (k == "readConcern") {
    *status = ParseReadConcern(it);
    return true;
  }
  if (k == "autocommit" || k == "startTransaction") {
    *status = Error(code::kBadValue, "memdb does not support transactions");
    return true;
  }
  return false;
}

bool ValidDbName(std::string_view db) {
  return !db.empty() && db.size() < 64 && db.find_first_of("/\\. \"$") == std::string_view::npos &&
         db.find('\0') == std::string_view::npos;
}

// The namespace "db.collection" named by the command's first field.
Status ParseNamespace(std::string_view db, const bson_iter_t& first, std::string* ns) {
  if (!BSON_ITER_HOLDS_UTF8(&first)) {
    return Error(code::kInvalidNamespace, "collection name has invalid type " +
                                              std::string(TypeName(bson_iter_type(&first))));
  }
  uint32_t len;
  const char* s = bson_iter_utf8(&first, &len);
  std::string_view coll(s, len);
  std::string full = std::string(db) + "." + std::string(coll);
  if (!ValidDbName(db) || coll.empty() || coll.find('$') != std::string_view::npos ||
      coll.find('\0') != std::string_view::npos || coll[0] == '.') {
    return Error(code::kInvalidNamespace, "Invalid namespace specified '" + full + "'");
  }
  *ns = std::move(full);
  return {};
}

struct WriteError {
  int index = -1;
  Status status;
  lq::BsonPtr key_value;  // {_id: ...} of a DuplicateKey
};

struct UpdateStatement {
  View q;
  View u;
  bool upsert = false;
  bool multi = false;
};

lq::BsonPtr IdDocument(const bson_value_t& id) {
  lq::BsonPtr doc = lq::NewBson();
  bson_append_value(doc.get(), "_id", 3, &id);
  return doc;
}

void AppendWriteErrors(bson_t* reply, const std::vector<WriteError>& errors) {
  if (errors.empty()) return;
  bson_t arr;
  bson_append_array_begin(reply, "writeErrors", -1, &arr);
  for (size_t i = 0; i < errors.size(); ++i) {
    const WriteError& e = errors[i];
    std::string key = std::to_string(i);
    bson_t item;
    bson_append_document_begin(&arr, key.c_str(), -1, &item);
    BSON_APPEND_INT32(&item, "index", e.index);
    BSON_APPEND_INT32(&item, "code", e.status.code);
    if (e.key_value) {
      bson_t kp;
      bson_append_document_begin(&item, "keyPattern", -1, &kp);
      BSON_APPEND_INT32(&kp, "_id", 1);
      bson_append_document_end(&item, &kp);
      BSON_APPEND_DOCUMENT(&item, "keyValue", e.key_value.get());
    }
    AppendUtf8(&item, "errmsg", e.status.msg);
    bson_append_document_end(&arr, &item);
  }
  bson_append_array_end(reply, &arr);
}

// The checks every stored document passes: size, nesting, the "_id" type.
Status ValidateStored(const bson_t& doc, bool updated) {
  if (doc.len > kMaxDocumentSize) {
    if (updated) {
      return Error(code::kUpdateTooLarge, "Resulting document after update is larger than " +
                                              std::to_string(kMaxDocumentSize));
    }
    return Error(code::kBSONObjectTooLarge,
                 "object to insert too large. size in bytes: " + std::to_string(doc.len) +
                     ", max size: " + std::to_string(kMaxDocumentSize));
  }
  if (NestingDepth(bson_get_data(&doc), doc.len, kMaxStoredDepth) > kMaxStoredDepth) {
    return Error(code::kOverflow,
                 "Document exceeds maximum nesting depth of " + std::to_string(kMaxStoredDepth));
  }
  bson_value_t id = IdOf(doc);
  switch (id.value_type) {
    case BSON_TYPE_ARRAY:
    case BSON_TYPE_REGEX:
    case BSON_TYPE_UNDEFINED:
      return Error(code::kInvalidIdField,
                   "The '_id' value cannot be of type " + std::string(TypeName(id.value_type)));
    default:
      return {};
  }
}

// The document as it is stored: "_id" first, generated when absent.
lq::BsonPtr WithIdFirst(const bson_t& doc) {
  lq::BsonPtr out = lq::NewBson();
  bson_value_t id;
  if (FindField(DocumentValue(doc), "_id", &id)) {
    bson_append_value(out.get(), "_id", 3, &id);
  } else {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(out.get(), "_id", &oid);
  }
  bson_iter_t it;
  bson_iter_init(&it, &doc);
  while (bson_iter_next(&it)) {
    if (Key(it) != "_id") {
      bson_append_value(out.get(), bson_iter_key(&it), static_cast<int>(bson_iter_key_len(&it)),
                        bson_iter_value(&it));
    }
  }
  return out;
}

Status PrepareInsert(const bson_t& doc, lq::BsonPtr* out) {
  if (doc.len > kMaxDocumentSize) return ValidateStored(doc, false);
  bson_iter_t it;
  bson_iter_init(&it, &doc);
  while (bson_iter_next(&it)) {
    if (bson_iter_key(&it)[0] == '$') {
      return Error(code::kBadValue,
                   "Document can't have $ prefixed field names: " + std::string(Key(it)));
    }
  }
  lq::BsonPtr stored = WithIdFirst(doc);
  Status s = ValidateStored(*stored, false);
  if (!s.ok()) return s;
  *out = std::move(stored);
  return {};
}

}  // namespace

struct Engine::Impl {
  struct Cursor {
    std::string ns;
    Matcher matcher;
    Projection projection;
    bool sorted = false;
    uint64_t next_seq = 0;     // unsorted: where the scan goes on
    std::vector<Doc> results;  // sorted: the results, fixed when the cursor was made
    size_t pos = 0;
    int64_t remaining = -1;  // documents the limit still allows; -1 without a limit
    bool no_timeout = false;
    Clock::time_point last_used;
  };

  mutable std::mutex mu;
  std::map<std::string, Collection> collections;  // by namespace
  std::unordered_map<int64_t, Cursor> cursors;
  std::mt19937_64 rng{std::random_device{}()};
  Clock::time_point last_sweep = Clock::now();
  Stats stats;

  Collection* Find(const std::string& ns) {
    auto it = collections.find(ns);
    return it == collections.end() ? nullptr : &it->second;
  }

  lq::BsonPtr RunInsert(std::string_view db, const bson_t& cmd);
  lq::BsonPtr RunUpdate(std::string_view db, const bson_t& cmd);
  lq::BsonPtr RunDelete(std::string_view db, const bson_t& cmd);
  lq::BsonPtr RunFind(std::string_view db, const bson_t& cmd);
  lq::BsonPtr RunGetMore(std::string_view db, const bson_t& cmd);
  lq::BsonPtr RunKillCursors(std::string_view db, const bson_t& cmd);
  lq::BsonPtr RunDrop(std::string_view db, const bson_t& cmd);
  lq::BsonPtr RunCount(std::string_view db, const bson_t& cmd);
  lq::BsonPtr RunAggregate(std::string_view db, const bson_t& cmd);
  int64_t CountMatching(const std::string& ns, const Matcher& m, int64_t skip, int64_t limit);

  // The next document the cursor returns, left in place; `coll` is its collection.
  const Doc* Peek(Cursor& c, const Collection* coll);
  void Advance(Cursor& c);
  bool FillBatch(Cursor& c, int64_t max_docs, bson_t* array);
  int64_t NewCursorId();
  void SweepIdleCursors();
  void UpdateOne(const std::string& ns, const UpdateStatement& st, int index, int64_t* n,
                 int64_t* modified, bson_t* upserted, int* upserted_count, WriteError* err);
};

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
    lq::BsonPtr projected;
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

lq::BsonPtr Engine::Impl::RunFind(std::string_view db, const bson_t& cmd) {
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
  if (s.ok()) s = Matcher::Parse(*filter, &c.matcher);
  if (s.ok()) s = Projection::Parse(*projection, &c.projection);
  SortSpec spec;
  if (s.ok()) s = SortSpec::Parse(*sort, &spec);
  if (!s.ok()) return StatusReply(s);
  if (limit < 0) {
    // The legacy form of a one-batch limit.
    limit = -limit;
    single_batch = true;
  }
  c.remaining = limit > 0 ? limit : -1;
  c.last_used = Clock::now();

  Collection* coll = Find(ns);
  if (!spec.empty()) {
    c.sorted = true;
    if (coll) {
      std::vector<std::pair<std::vector<bson_value_t>, Doc>> keyed;
      for (const auto& [seq, doc] : coll->docs()) {
        if (c.matcher.Matches(*doc)) keyed.emplace_back(spec.KeysOf(*doc), doc);
      }
      std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        return spec.Compare(a.first, b.first) < 0;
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

  lq::BsonPtr reply = lq::NewBson();
  bson_t cursor, batch;
  bson_append_document_begin(reply.get(), "cursor", -1, &cursor);
  bson_append_array_begin(&cursor, "firstBatch", -1, &batch);
  bool done = FillBatch(c, batch_size, &batch) || single_batch;
  bson_append_array_end(&cursor, &batch);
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

lq::BsonPtr Engine::Impl::RunGetMore(std::string_view db, const bson_t& cmd) {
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
  lq::BsonPtr reply = lq::NewBson();
  bson_t cursor, batch;
  bson_append_document_begin(reply.get(), "cursor", -1, &cursor);
  bson_append_array_begin(&cursor, "nextBatch", -1, &batch);
  bool done = FillBatch(c, batch_size, &batch);
  bson_append_array_end(&cursor, &batch);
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

lq::BsonPtr Engine::Impl::RunKillCursors(std::string_view db, const bson_t& cmd) {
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
  lq::BsonPtr reply = lq::NewBson();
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

// ---- writes ----

namespace {

// The statements of a write command ("documents", "updates", "deletes") and its
// common options.
struct WriteArgs {
  std::string ns;
  View statements;
  bool ordered = true;
};

Status ParseWriteCommand(std::string_view cmd_name, std::string_view list, std::string_view db,
                         const bson_t& cmd, WriteArgs* args) {
  bson_iter_t it;
  bson_iter_init(&it, &cmd);
  bson_iter_next(&it);
  Status s = ParseNamespace(db, it, &args->ns);
  bool have_list = false;
  while (s.ok() && bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (k == list) {
      if (!BSON_ITER_HOLDS_ARRAY(&it)) return WrongType(cmd_name, k, it, "array");
      args->statements = View(it);
      have_list = true;
    } else if (k == "ordered") {
      s = ParseBool(cmd_name, k, it, &args->ordered);
    } else if (k == "bypassDocumentValidation") {
      bool ignored;  // memdb has no document validation to bypass
      s = ParseBool(cmd_name, k, it, &ignored);
    } else if (k == "let") {
      s = Unsupported(cmd_name, k);
    } else if (!GenericField(it, &s)) {
      s = UnknownField(cmd_name, k);
    }
  }
  if (!s.ok()) return s;
  if (!have_list) return MissingField(cmd_name, list);
  uint32_t n = bson_count_keys(&*args->statements);
  if (n == 0 || n > kMaxWriteBatch) {
    return Error(code::kInvalidLength, "Write batch sizes must be between 1 and 100000. Got " +
                                           std::to_string(n) + " operations.");
  }
  bson_iter_t e;
  bson_iter_init(&e, &*args->statements);
  while (bson_iter_next(&e)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&e)) {
      return WrongType(cmd_name, std::string(list) + "." + std::string(Key(e)), e, "object");
    }
  }
  return {};
}

lq::BsonPtr WriteReply(int64_t n, const std::vector<WriteError>& errors) {
  lq::BsonPtr reply = lq::NewBson();
  BSON_APPEND_INT32(reply.get(), "n", static_cast<int32_t>(n));
  AppendWriteErrors(reply.get(), errors);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

}  // namespace

lq::BsonPtr Engine::Impl::RunInsert(std::string_view db, const bson_t& cmd) {
  WriteArgs args;
  Status s = ParseWriteCommand("insert", "documents", db, cmd, &args);
  if (!s.ok()) return StatusReply(s);
  int64_t n = 0;
  std::vector<WriteError> errors;
  bson_iter_t it;
  bson_iter_init(&it, &*args.statements);
  for (int index = 0; bson_iter_next(&it); ++index) {
    View doc(it);
    lq::BsonPtr stored;
    s = PrepareInsert(*doc, &stored);
    lq::BsonPtr id;
    if (s.ok()) {
      id = IdDocument(IdOf(*stored));
      s = collections[args.ns].Insert(std::move(stored), args.ns);
    }
    if (!s.ok()) {
      if (s.code != code::kDuplicateKey) id.reset();
      errors.push_back({index, s, std::move(id)});
      if (args.ordered) break;
      continue;
    }
    ++n;
  }
  stats.inserted += static_cast<uint64_t>(n);
  return WriteReply(n, errors);
}

lq::BsonPtr Engine::Impl::RunDelete(std::string_view db, const bson_t& cmd) {
  WriteArgs args;
  Status s = ParseWriteCommand("delete", "deletes", db, cmd, &args);
  if (!s.ok()) return StatusReply(s);
  // Statement fields are checked before anything is deleted.
  struct Stmt {
    View q;
    int64_t limit = -1;
  };
  std::vector<Stmt> stmts;
  bson_iter_t it;
  bson_iter_init(&it, &*args.statements);
  while (bson_iter_next(&it)) {
    Stmt st;
    bool have_q = false;
    bson_iter_t f;
    bson_iter_recurse(&it, &f);
    while (s.ok() && bson_iter_next(&f)) {
      std::string_view k = Key(f);
      if (k == "q") {
        if (!BSON_ITER_HOLDS_DOCUMENT(&f)) {
          s = WrongType("delete.deletes", k, f, "object");
          break;
        }
        st.q = View(f);
        have_q = true;
      } else if (k == "limit") {
        s = ParseCount("delete.deletes", k, f, &st.limit, true);
        if (s.ok() && st.limit != 0 && st.limit != 1) {
          s = Error(code::kFailedToParse, "The limit field in delete objects must be 0 or 1. Got " +
                                              std::to_string(st.limit));
        }
      } else if (k == "collation" || k == "hint") {
        s = Unsupported("delete", k);
      } else {
        s = UnknownField("delete.deletes", k);
      }
    }
    if (s.ok() && !have_q) s = MissingField("delete.deletes", "q");
    if (s.ok() && st.limit < 0) s = MissingField("delete.deletes", "limit");
    if (!s.ok()) return StatusReply(s);
    stmts.push_back(st);
  }
  int64_t n = 0;
  std::vector<WriteError> errors;
  for (size_t i = 0; i < stmts.size(); ++i) {
    Matcher m;
    s = Matcher::Parse(*stmts[i].q, &m);
    if (!s.ok()) {
      errors.push_back({static_cast<int>(i), s, nullptr});
      if (args.ordered) break;
      continue;
    }
    Collection* coll = Find(args.ns);
    if (!coll) continue;
    std::vector<uint64_t> doomed;
    for (const auto& [seq, doc] : coll->docs()) {
      if (!m.Matches(*doc)) continue;
      doomed.push_back(seq);
      if (stmts[i].limit == 1) break;
    }
    for (uint64_t seq : doomed) coll->Erase(seq);
    n += static_cast<int64_t>(doomed.size());
  }
  stats.deleted += static_cast<uint64_t>(n);
  return WriteReply(n, errors);
}

namespace {

Status ParseUpdateStatement(const bson_t& stmt, UpdateStatement* out) {
  bool have_q = false, have_u = false;
  bson_iter_t f;
  bson_iter_init(&f, &stmt);
  Status s;
  while (s.ok() && bson_iter_next(&f)) {
    std::string_view k = Key(f);
    if (k == "q") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&f)) return WrongType("update.updates", k, f, "object");
      out->q = View(f);
      have_q = true;
    } else if (k == "u") {
      if (BSON_ITER_HOLDS_ARRAY(&f)) {
        return Error(code::kBadValue, "memdb does not support pipeline-style updates");
      }
      if (!BSON_ITER_HOLDS_DOCUMENT(&f)) return WrongType("update.updates", k, f, "object");
      out->u = View(f);
      have_u = true;
    } else if (k == "upsert") {
      s = ParseBool("update.updates", k, f, &out->upsert);
    } else if (k == "multi") {
      s = ParseBool("update.updates", k, f, &out->multi);
    } else if (k == "collation" || k == "arrayFilters" || k == "hint" || k == "upsertSupplied") {
      s = Unsupported("update", k);
    } else {
      s = UnknownField("update.updates", k);
    }
  }
  if (!s.ok()) return s;
  if (!have_q) return MissingField("update.updates", "q");
  if (!have_u) return MissingField("update.updates", "u");
  return {};
}

}  // namespace

void Engine::Impl::UpdateOne(const std::string& ns, const UpdateStatement& st, int index,
                             int64_t* n, int64_t* modified, bson_t* upserted, int* upserted_count,
                             WriteError* err) {
  const bson_t &q = *st.q, &u = *st.u;
  const bool upsert = st.upsert, multi = st.multi;
  Status s;
  auto fail = [&](Status failure) { *err = {index, std::move(failure), nullptr}; };
  Matcher m;
  s = Matcher::Parse(q, &m);
  if (!s.ok()) return fail(s);
  memdb::Update update;
  s = Update::Parse(u, &update);
  if (!s.ok()) return fail(s);
  if (multi && update.is_replacement()) {
    return fail(
        Error(code::kFailedToParse, "multi update is not supported for replacement-style update"));
  }
  Collection* coll = Find(ns);
  int64_t matched = 0;
  if (coll) {
    for (const auto& [seq, doc] : coll->docs()) {
      if (!m.Matches(*doc)) continue;
      ++matched;
      lq::BsonPtr result;
      s = update.Apply(*doc, false, &result);
      if (s.ok()) s = ValidateStored(*result, true);
      if (!s.ok()) {
        *n += matched - 1;
        return fail(s);
      }
      if (result->len != doc->len ||
          std::memcmp(bson_get_data(result.get()), bson_get_data(doc.get()), doc->len) != 0) {
        coll->Replace(seq, std::move(result));
        ++*modified;
      }
      if (!multi) break;
    }
  }
  *n += matched;
  if (matched > 0 || !upsert) return;

  std::vector<std::pair<std::string, bson_value_t>> fields;
  s = m.EqualityFields(&fields);
  if (!s.ok()) return fail(s);
  if (update.is_replacement()) {
    std::erase_if(fields, [](const auto& f) { return f.first != "_id"; });
  }
  lq::BsonPtr base;
  s = DocumentFromPaths(fields, &base);
  if (!s.ok()) return fail(s);
  lq::BsonPtr result;
  s = update.Apply(*base, true, &result);
  if (!s.ok()) return fail(s);
  lq::BsonPtr stored = WithIdFirst(*result);
  s = ValidateStored(*stored, false);
  if (!s.ok()) return fail(s);
  lq::BsonPtr id = IdDocument(IdOf(*stored));
  s = collections[ns].Insert(std::move(stored), ns);
  if (!s.ok()) {
    *err = {index, s, s.code == code::kDuplicateKey ? std::move(id) : nullptr};
    return;
  }
  std::string key = std::to_string(*upserted_count);
  bson_t item;
  bson_append_document_begin(upserted, key.c_str(), -1, &item);
  BSON_APPEND_INT32(&item, "index", index);
  bson_concat(&item, id.get());
  bson_append_document_end(upserted, &item);
  ++*upserted_count;
  ++*n;
  ++stats.inserted;
  return;
}

lq::BsonPtr Engine::Impl::RunUpdate(std::string_view db, const bson_t& cmd) {
  WriteArgs args;
  Status s = ParseWriteCommand("update", "updates", db, cmd, &args);
  if (!s.ok()) return StatusReply(s);
  int64_t n = 0, modified = 0;
  int upserted_count = 0;
  std::vector<WriteError> errors;
  lq::BsonPtr upserted = lq::NewBson();
  // Statement fields are checked before anything is updated.
  std::vector<UpdateStatement> stmts;
  bson_iter_t it;
  bson_iter_init(&it, &*args.statements);
  while (bson_iter_next(&it)) {
    View stmt(it);
    stmts.emplace_back();
    s = ParseUpdateStatement(*stmt, &stmts.back());
    if (!s.ok()) return StatusReply(s);
  }
  for (size_t i = 0; i < stmts.size(); ++i) {
    WriteError err;
    int index = static_cast<int>(i);
    UpdateOne(args.ns, stmts[i], index, &n, &modified, upserted.get(), &upserted_count, &err);
    if (err.index >= 0) {
      errors.push_back(std::move(err));
      if (args.ordered) break;
    }
  }
  stats.updated += static_cast<uint64_t>(modified);
  lq::BsonPtr reply = lq::NewBson();
  BSON_APPEND_INT32(reply.get(), "n", static_cast<int32_t>(n));
  BSON_APPEND_INT32(reply.get(), "nModified", static_cast<int32_t>(modified));
  if (upserted_count > 0) BSON_APPEND_ARRAY(reply.get(), "upserted", upserted.get());
  AppendWriteErrors(reply.get(), errors);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

// ---- drop, count ----

lq::BsonPtr Engine::Impl::RunDrop(std::string_view db, const bson_t& cmd) {
  bson_iter_t it;
  bson_iter_init(&it, &cmd);
  bson_iter_next(&it);
  std::string ns;
  Status s = ParseNamespace(db, it, &ns);
  while (s.ok() && bson_iter_next(&it)) {
    if (!GenericField(it, &s)) s = UnknownField("drop", Key(it));
  }
  if (!s.ok()) return StatusReply(s);
  auto found = collections.find(ns);
  if (found == collections.end()) {
    return StatusReply(Error(code::kNamespaceNotFound, "ns not found"));
  }
  collections.erase(found);
  std::erase_if(cursors, [&](const auto& kv) { return kv.second.ns == ns; });
  lq::BsonPtr reply = lq::NewBson();
  BSON_APPEND_INT32(reply.get(), "nIndexesWas", 1);
  AppendUtf8(reply.get(), "ns", ns);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

lq::BsonPtr Engine::Impl::RunCount(std::string_view db, const bson_t& cmd) {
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
  if (s.ok()) s = Matcher::Parse(*query, &m);
  if (!s.ok()) return StatusReply(s);
  int64_t n = CountMatching(ns, m, skip, limit < 0 ? -limit : limit);
  lq::BsonPtr reply = lq::NewBson();
  BSON_APPEND_INT32(reply.get(), "n", static_cast<int32_t>(n));
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

int64_t Engine::Impl::CountMatching(const std::string& ns, const Matcher& m, int64_t skip,
                                    int64_t limit) {
  int64_t n = 0;
  if (Collection* coll = Find(ns)) {
    for (const auto& [seq, doc] : coll->docs()) n += m.Matches(*doc) ? 1 : 0;
  }
  n = std::max<int64_t>(0, n - skip);
  return limit > 0 ? std::min(n, limit) : n;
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

lq::BsonPtr Engine::Impl::RunAggregate(std::string_view db, const bson_t& cmd) {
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
  if (s.ok()) s = Matcher::Parse(*pipeline.match, &m);
  if (!s.ok()) return StatusReply(s);
  int64_t n = CountMatching(ns, m, pipeline.skip, pipeline.limit);
  lq::BsonPtr reply = lq::NewBson();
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

// ---- Engine ----

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;

bool Engine::Handles(std::string_view name) {
  static constexpr std::string_view kCommands[] = {
      "insert", "find", "getMore", "killCursors", "update", "delete", "drop", "count", "aggregate"};
  return std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands);
}

lq::BsonPtr Engine::Run(std::string_view name, std::string_view db, const bson_t& cmd) {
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
