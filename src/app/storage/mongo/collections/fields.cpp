/*
 * Builds and reads the BSON from which the collections make their queries and updates, and runs
 * the simple finds and writes they share. Filters grow by appending conditions to a document the
 * caller owns. Fixed documents are parsed from JSON by Constant, then copied for each operation by
 * TimedOptions or filled with values by Shape. The helpers that reach the server run their command
 * inside the bound handle's Retrying, so a lambda may run twice and has to tolerate that. Finds
 * report failure apart from an empty result, and writes reduce the server's reply to a count
 * through CountOf.
 */
#include "app/storage/mongo/collections/fields.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "app/storage/mongo/client.h"

namespace leaseq::stored {

int64_t ToMillis(Instant t) {
  // Floor rounds towards the past on both sides of the epoch: one nanosecond before it becomes -1,
  // where a plain cast would give 0. A stored instant is thus never later than the one given.
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

Instant FromMillis(int64_t ms) {
  // The clamp has to come before the multiplication: counted in nanoseconds, an int64 overflows
  // beyond about 9.2e12 ms.
  return Instant(std::chrono::nanoseconds(std::clamp(ms, lease::kMinFreeAt, lease::kMaxFreeAt) *
                                          lease::kNanosPerMilli));
}

bool AppendInteger(bson_t* doc, const char* key, int64_t v) {
  // 2147483647 still goes out as an int32, 2147483648 as an int64, so one field can hold either
  // width in different documents and is to be read with ReadInteger.
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    return bson_append_int32(doc, key, -1, static_cast<int32_t>(v));
  }
  return bson_append_int64(doc, key, -1, v);
}

bool AppendInstant(bson_t* doc, const char* key, const std::optional<Instant>& t) {
  // No instant is written as an explicit null, so the field exists either way.
  if (!t) return bson_append_null(doc, key, -1);
  return bson_append_date_time(doc, key, -1, ToMillis(*t));
}

// Leaves `out` untouched when it returns false, which CountOf relies on for its default of 0. A
// double is refused even when it holds a whole number.
bool ReadInteger(const bson_iter_t& it, int64_t* out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      *out = bson_iter_int32(&it);
      return true;
    case BSON_TYPE_INT64:
      *out = bson_iter_int64(&it);
      return true;
    default:
      return false;
  }
}

std::string_view Utf8Of(const bson_iter_t& it) {
  uint32_t len = 0;
  const char* text = bson_iter_utf8(&it, &len);
  // Built from the stored length, so text with a NUL inside is not cut short.
  return {text, len};
}

bool AppendQueue(bson_t* doc, std::string_view queue) {
  // The size is passed because a string_view need not end in a NUL.
  return bson_append_utf8(doc, "queue", -1, queue.data(), static_cast<int>(queue.size()));
}

BsonPtr ByQueue(std::string_view queue) {
  BsonPtr filter = NewBson();
  AppendQueue(filter.get(), queue);
  return filter;
}

BsonPtr ByIdInQueue(const bson_oid_t& id, std::string_view queue) {
  BsonPtr filter = NewBson();
  BSON_APPEND_OID(filter.get(), "_id", &id);
  AppendQueue(filter.get(), queue);
  return filter;
}

void AppendNameRange(bson_t* filter, const char* field, std::string_view from, bool from_included,
                     const NameRange& range) {
  bson_t cond;
  // Until the matching end call, `cond` writes into the buffer of `filter`, so nothing else may be
  // appended to `filter` in between.
  BSON_APPEND_DOCUMENT_BEGIN(filter, field, &cond);
  bson_append_utf8(&cond, from_included ? "$gte" : "$gt", -1, from.data(),
                   static_cast<int>(from.size()));
  // Without an end, every string from `from` on: $gte alone still matches strings only.
  if (range.hi) {
    bson_append_utf8(&cond, range.hi_included ? "$lte" : "$lt", -1, range.hi->data(),
                     static_cast<int>(range.hi->size()));
  }
  bson_append_document_end(filter, &cond);
}

namespace {

void appendPrefixRange(bson_t* doc, const std::string& prefix) {
  AppendNameRange(doc, "queue", prefix, true, PrefixRange(prefix));
}

}  // namespace

void AppendScope(bson_t* filter, const QueueScope& scope) {
  // `all` wins over whatever names and prefixes the scope also lists.
  if (scope.all) return;
  const size_t n = scope.exact.size() + scope.prefixes.size();
  // A single name or prefix becomes a plain condition on "queue", without the $and and $or around
  // it.
  if (n == 1) {
    if (!scope.exact.empty()) {
      AppendQueue(filter, scope.exact[0]);
    } else {
      appendPrefixRange(filter, scope.prefixes[0]);
    }
    return;
  }
  bson_t all, one, any;
  BSON_APPEND_ARRAY_BEGIN(filter, "$and", &all);
  BSON_APPEND_DOCUMENT_BEGIN(&all, "0", &one);
  // No queue at all: a $or needs one member, and $in of nothing matches nothing.
  if (n == 0) {
    bson_t in, none;
    BSON_APPEND_DOCUMENT_BEGIN(&one, "queue", &in);
    BSON_APPEND_ARRAY_BEGIN(&in, "$in", &none);
    bson_append_array_end(&in, &none);
    bson_append_document_end(&one, &in);
  } else {
    BSON_APPEND_ARRAY_BEGIN(&one, "$or", &any);
    // One counter runs through both loops, because the members of a BSON array are keyed "0", "1",
    // "2" and so on: with two names and one prefix, the prefix gets "2".
    size_t i = 0;
    for (const std::string& e : scope.exact) {
      bson_t cond;
      const std::string key = std::to_string(i++);
      BSON_APPEND_DOCUMENT_BEGIN(&any, key.c_str(), &cond);
      AppendQueue(&cond, e);
      bson_append_document_end(&any, &cond);
    }
    for (const std::string& p : scope.prefixes) {
      bson_t cond;
      const std::string key = std::to_string(i++);
      BSON_APPEND_DOCUMENT_BEGIN(&any, key.c_str(), &cond);
      appendPrefixRange(&cond, p);
      bson_append_document_end(&any, &cond);
    }
    bson_append_array_end(&one, &any);
  }
  // Closed from the inside out, in the reverse order of opening; each end call fixes the length of
  // its parent.
  bson_append_document_end(&all, &one);
  bson_append_array_end(filter, &all);
}

bool ReadPayload(const bson_iter_t& it, BsonPtr* out) {
  // Cleared first, so a stored null and a refused element both leave null here, and only the
  // return value tells them apart.
  out->reset();
  if (BSON_ITER_HOLDS_NULL(&it)) return true;
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  *out = BsonFromData(data, len);
  return *out != nullptr;
}

std::optional<bson_oid_t> ParseId(std::string_view id) {
  bool hex = id.size() == kIdHexDigits && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
             });
  if (!hex) return std::nullopt;
  bson_oid_t oid;
  // This call needs a terminated string, hence the copy, and does not report malformed text, hence
  // the check of length and digits before it.
  bson_oid_init_from_string(&oid, std::string(id).c_str());
  return oid;
}

namespace {

// The slots of the document at `it` on: the offset of each long or datetime holding a
// Slot(i), from `base`.
void findSlots(bson_iter_t* it, const uint8_t* base, std::vector<std::pair<uint32_t, int>>* slots) {
  while (bson_iter_next(it)) {
    if (BSON_ITER_HOLDS_DOCUMENT(it) || BSON_ITER_HOLDS_ARRAY(it)) {
      bson_iter_t inner;
      // The inner iterator walks the same bytes, so `base` stays the start of the outermost
      // document and nested offsets count from there too.
      if (bson_iter_recurse(it, &inner)) findSlots(&inner, base, slots);
      continue;
    }
    int64_t v = 0;
    if (BSON_ITER_HOLDS_INT64(it)) {
      v = bson_iter_int64(it);
    } else if (BSON_ITER_HOLDS_DATE_TIME(it)) {
      v = bson_iter_date_time(it);
    } else {
      continue;
    }
    // Slots are the kMaxSlots lowest int64 values, INT64_MIN to INT64_MIN + 3. A constant must not
    // use these as real values, or they would be overwritten on each bind.
    if (v < Shape::Slot(0) || v >= Shape::Slot(Shape::kMaxSlots)) continue;
    // The value follows the key and its terminating NUL.
    const auto* value =
        reinterpret_cast<const uint8_t*>(bson_iter_key(it)) + bson_iter_key_len(it) + 1;
    // In {"limit": Slot(0)} the length takes bytes 0 to 3, the type byte 4, the key bytes 5 to 9
    // and its NUL byte 10, so the pair recorded is (11, 0).
    slots->emplace_back(static_cast<uint32_t>(value - base), static_cast<int>(v - Shape::Slot(0)));
  }
}

void putLittleEndian(uint8_t* at, uint64_t v, int bytes) {
  // BSON is little-endian whatever the host is: 258 in 4 bytes becomes 2, 1, 0, 0.
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Shape::Shape(BsonPtr doc) : doc_(std::move(doc)) {
  bson_iter_t it;
  if (!doc_ || !bson_iter_init(&it, doc_.get())) std::abort();
  // The offsets hold for as long as doc_ keeps these exact bytes, so it must not be changed after
  // this.
  findSlots(&it, bson_get_data(doc_.get()), &slots_);
  if (std::none_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.second == 0; })) {
    std::abort();
  }
}

BsonPtr Shape::Bind(std::initializer_list<int64_t> values) const { return bind({}, false, values); }

BsonPtr Shape::BindInQueue(std::string_view queue, std::initializer_list<int64_t> values) const {
  return bind(queue, true, values);
}

// Writes the new document by hand: total length, the queue element if wanted, then the shape's
// elements moved back by `prefix` bytes, and last the values over their slots. Returns null when
// the result would be too long or memory cannot be reserved, so callers have to check.
BsonPtr Shape::bind(std::string_view queue, bool in_queue,
                    std::initializer_list<int64_t> values) const {
  // {queue: ...} as bson_append_utf8 writes it: type, key, length with the NUL, text, NUL.
  constexpr char kKey[] = "queue";
  // For queue "ab": 1 type byte, 6 for the key with its NUL, 4 for the length, 2 of text and 1 NUL
  // make 14.
  const size_t prefix = in_queue ? 1 + sizeof kKey + 4 + queue.size() + 1 : 0;
  const uint8_t* shape = bson_get_data(doc_.get());
  const size_t total = doc_->len + prefix;
  // BSON keeps a document's length in a signed 32-bit integer.
  if (total > static_cast<size_t>(INT32_MAX)) return nullptr;
  BsonPtr out = NewBson();
  uint8_t* d = bson_reserve_buffer(out.get(), static_cast<uint32_t>(total));
  if (d == nullptr) return nullptr;
  // The total counts these four bytes themselves and replaces the shape's own length, which is
  // skipped in the copy below.
  putLittleEndian(d, total, 4);
  if (in_queue) {
    uint8_t* e = d + 4;
    *e++ = BSON_TYPE_UTF8;
    std::memcpy(e, kKey, sizeof kKey);
    e += sizeof kKey;
    // A BSON string's length includes its NUL: 3 for "ab".
    putLittleEndian(e, queue.size() + 1, 4);
    e += 4;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!queue.empty()) std::memcpy(e, queue.data(), queue.size());
    e[queue.size()] = 0;
  }
  // The shape's elements and its closing NUL.
  std::memcpy(d + 4 + prefix, shape + 4, doc_->len - 4);
  // The queue element sits before all of the shape's elements, so every slot moves by the same
  // amount: offset 11 becomes 25 behind a prefix of 14. A slot used in several places gets its
  // value in each.
  for (const auto& [offset, slot] : slots_) {
    const int64_t v = slot < static_cast<int>(values.size()) ? values.begin()[slot] : 0;
    putLittleEndian(d + prefix + offset, static_cast<uint64_t>(v), 8);
  }
  return out;
}

// Replaces names in the text before it is parsed, so a name stands unquoted where a whole value
// belongs: {"n": <A>} becomes {"n": {"$ifNull": ["$attempts", 0]}}.
BsonPtr Constant(std::string json) {
  const std::pair<std::string, std::string> names[] = {
      {"SLOT", R"({"$numberLong": ")" + std::to_string(Shape::Slot(0)) + R"("})"},
      {"S", R"({"$ifNull": ["$seconds_to_execute", 0]})"},
      {"A", R"({"$ifNull": ["$attempts", 0]})"},
      {"-LONGEST", R"({"$numberLong": ")" + std::to_string(-lease::kLongest) + R"("})"},
      {"LONGEST", R"({"$numberLong": ")" + std::to_string(lease::kLongest) + R"("})"},
      {"MAX_FREE", R"({"$date": {"$numberLong": ")" + std::to_string(lease::kMaxFreeAt) + R"("}})"},
      {"MIN_FREE", R"({"$date": {"$numberLong": ")" + std::to_string(lease::kMinFreeAt) + R"("}})"},
      // What DecodeTask refuses among the fields a lease is judged by. Types, not values:
      // no conversion here can fail, whatever another program stored.
      {"UNJUDGED", R"({"$or": [
          {"$not": [{"$in": [{"$type": "$seconds_to_execute"}, ["int", "long", "missing"]]}]},
          {"$not": [{"$in": [{"$type": "$attempts"}, ["int", "long", "missing"]]}]},
          {"$not": [{"$in": [{"$type": "$taken_at"}, ["date", "null", "missing"]]}]}]})"},
  };
  for (const auto& [name, value] : names) {
    // The brackets are part of the search, so <LONGEST> is not found inside <-LONGEST> and the
    // order of the names does not matter. A value must not contain its own bracketed name, or this
    // loop would not end.
    for (size_t at; (at = json.find("<" + name + ">")) != std::string::npos;) {
      json.replace(at, name.size() + 2, value);
    }
  }
  bson_error_t error;
  BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &error));
  if (!doc) std::abort();
  return doc;
}

BsonPtr TimedOptions(const bson_t& shape, const CollectionHandle& bound,
                     std::optional<int64_t> limit) {
  // Copied because the shape is shared between calls, while the limits belong to one operation.
  BsonPtr opts = BsonCopy(&shape);
  if (limit) BSON_APPEND_INT64(opts.get(), "limit", *limit);
  bound.LimitServerTime(opts.get());
  return opts;
}

const bson_t& Unvalidated() {
  static const BsonPtr kOpts = Constant(R"({"validate": false})");
  return *kOpts;
}

bool IsDuplicateKey(const bson_error_t& error) { return error.code == kDuplicateKey; }

bool NamesKeyIndex(std::string_view message) {
  // The words around the name keep an index whose name merely begins or ends with kKeyIndex from
  // matching.
  static const std::string kKeyIndexDupKey = std::string(" index: ") + kKeyIndex + " dup key";
  return message.find(kKeyIndexDupKey) != std::string_view::npos;
}

void AppendAsRead(bson_t* filter, const bson_t& doc, const char* key) {
  bson_iter_t it;
  bson_t cond;
  BSON_APPEND_DOCUMENT_BEGIN(filter, key, &cond);
  if (bson_iter_init_find(&it, &doc, key)) {
    bson_append_iter(&cond, "$eq", 3, &it);
  } else {
    // Comparing with null would not do here, since that also matches a field stored as null.
    BSON_APPEND_BOOL(&cond, "$exists", false);
  }
  bson_append_document_end(filter, &cond);
}

BsonPtr IdOf(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, "_id")) return nullptr;
  BsonPtr filter = NewBson();
  // Copies the _id whatever its type, so documents written by other programs can be addressed as
  // well; OidOf accepts ObjectIds only.
  if (!bson_append_iter(filter.get(), "_id", 3, &it)) return nullptr;
  return filter;
}

BsonPtr LifeOf(const bson_t& doc) {
  BsonPtr life = IdOf(doc);
  // If a task was read with available_from 1000 and a redrive has since set 5000, this filter no
  // longer matches, and a late delete built on it removes nothing.
  if (life) AppendAsRead(life.get(), doc, "available_from");
  return life;
}

std::optional<bson_oid_t> OidOf(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) return std::nullopt;
  return *bson_iter_oid(&it);
}

void AppendAbsent(bson_t* filter, const char* key) {
  bson_t cond;
  BSON_APPEND_DOCUMENT_BEGIN(filter, key, &cond);
  BSON_APPEND_BOOL(&cond, "$exists", false);
  bson_append_document_end(filter, &cond);
}

void AppendDateCondition(bson_t* filter, const char* key, const char* op, int64_t ms) {
  bson_t cond;
  BSON_APPEND_DOCUMENT_BEGIN(filter, key, &cond);
  BSON_APPEND_DATE_TIME(&cond, op, ms);
  bson_append_document_end(filter, &cond);
}

void AppendIdAfter(bson_t* filter, const bson_oid_t& id) {
  bson_t cond;
  BSON_APPEND_DOCUMENT_BEGIN(filter, "_id", &cond);
  BSON_APPEND_OID(&cond, "$gt", &id);
  bson_append_document_end(filter, &cond);
}

FoundDocument FindOne(mongoc_collection_t* coll, const bson_t& filter,
                      const CollectionHandle& bound) {
  static const BsonPtr kShape = Constant(R"({"limit": 1, "singleBatch": true})");
  BsonPtr opts = TimedOptions(*kShape, bound);
  BsonPtr found;
  bson_error_t error;
  const bool ok = bound.Retrying(&error, [&](bson_error_t* e) {
    CursorPtr cursor(mongoc_collection_find_with_opts(coll, &filter, opts.get(), nullptr));
    const bson_t* doc = nullptr;
    // The cursor owns `doc` and frees it when it is destroyed at the end of this lambda, so the
    // result has to be a copy.
    if (mongoc_cursor_next(cursor.get(), &doc)) found = BsonCopy(doc);
    // mongoc_cursor_next returns false at the end of the results and on an error alike; only this
    // call tells them apart.
    return !mongoc_cursor_error(cursor.get(), e);
  });
  return {std::move(found), !ok};
}

void AppendIdIn(bson_t* filter, const std::vector<bson_oid_t>& ids) {
  bson_t in, list;
  BSON_APPEND_DOCUMENT_BEGIN(filter, "_id", &in);
  BSON_APPEND_ARRAY_BEGIN(&in, "$in", &list);
  char key[16];
  for (size_t i = 0; i < ids.size(); ++i) {
    const char* k = nullptr;
    // libbson may point `k` at a constant string of its own instead of filling `key`, so only `k`
    // is to be used. Without any ids the list stays empty and the filter matches nothing.
    const size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &k, key, sizeof key);
    bson_append_oid(&list, k, static_cast<int>(len), &ids[i]);
  }
  bson_append_array_end(&in, &list);
  bson_append_document_end(filter, &in);
}

bool FindAll(mongoc_collection_t* coll, const bson_t& filter, const bson_t* projection,
             const CollectionHandle& bound, std::vector<BsonPtr>* docs) {
  BsonPtr opts = NewBson();
  if (projection != nullptr) BSON_APPEND_DOCUMENT(opts.get(), "projection", projection);
  bound.LimitServerTime(opts.get());
  return FindAllWith(coll, filter, *opts, bound, docs);
}

bool FindAllWith(mongoc_collection_t* coll, const bson_t& filter, const bson_t& opts,
                 const CollectionHandle& bound, std::vector<BsonPtr>* docs) {
  bson_error_t error;
  return bound.Retrying(&error, [&](bson_error_t* e) {
    // A first attempt may have broken off midway; without this, its documents would appear twice
    // after the retry.
    docs->clear();
    CursorPtr cursor(mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) docs->push_back(BsonCopy(doc));
    // On failure `docs` can still hold what was read before the error, so the caller must go by
    // the return value.
    return !mongoc_cursor_error(cursor.get(), e);
  });
}

int64_t CountOf(bool ok, const bson_t& reply, const char* key) {
  if (!ok) return -1;
  int64_t n = 0;
  bson_iter_t it;
  // A successful reply without `key` counts as 0, which keeps -1 for failed writes alone.
  if (bson_iter_init_find(&it, &reply, key)) ReadInteger(it, &n);
  return n;
}

// A 0 does not prove that the document was already gone: if the connection broke after the server
// had deleted it, the second run finds nothing left.
int64_t DeleteOne(mongoc_collection_t* coll, const bson_t& filter, const CollectionHandle& bound) {
  Reply reply;
  bson_error_t error;
  const bool ok = bound.Retrying(&error, [&](bson_error_t* e) {
    return mongoc_collection_delete_one(coll, &filter, nullptr, reply.Again(), e);
  });
  return CountOf(ok, reply.doc, "deletedCount");
}

// After a retry the count covers only the last run, so it can be lower than the number of
// documents removed.
int64_t DeleteMany(mongoc_collection_t* coll, const bson_t& filter, const CollectionHandle& bound) {
  Reply reply;
  bson_error_t error;
  const bool ok = bound.Retrying(&error, [&](bson_error_t* e) {
    return mongoc_collection_delete_many(coll, &filter, nullptr, reply.Again(), e);
  });
  return CountOf(ok, reply.doc, "deletedCount");
}

int64_t UpdateOne(mongoc_collection_t* coll, const bson_t& filter, const bson_t& update,
                  const bson_t* opts, const CollectionHandle& bound) {
  Reply reply;
  bson_error_t error;
  const bool ok = bound.Retrying(&error, [&](bson_error_t* e) {
    return mongoc_collection_update_one(coll, &filter, &update, opts, reply.Again(), e);
  });
  // Counts matches, not changes: an update that sets the values already stored still returns 1.
  return CountOf(ok, reply.doc, "matchedCount");
}

int64_t ReplaceOne(mongoc_collection_t* coll, const bson_t& filter, const bson_t& doc,
                   const bson_t* opts, const CollectionHandle& bound) {
  Reply reply;
  bson_error_t error;
  const bool ok = bound.Retrying(&error, [&](bson_error_t* e) {
    return mongoc_collection_replace_one(coll, &filter, &doc, opts, reply.Again(), e);
  });
  // A 0 means that no document fitted the filter, for instance because its state changed after it
  // was read.
  return CountOf(ok, reply.doc, "matchedCount");
}

int64_t BackoffMsOf(const bson_t& doc, int64_t exponent) {
  bson_iter_t it, member;
  if (!bson_iter_init_find(&it, &doc, "retry") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return 0;
  double values[3] = {0, 0, 0};
  const char* names[3] = {"backoff_seconds", "max_backoff_seconds", "factor"};
  for (int i = 0; i < 3; ++i) {
    // Searching starts afresh for each name, because an iterator only moves forward and the
    // members may be stored in any order. One member missing or not a number makes the whole
    // backoff 0, so a "retry" with only backoff_seconds gives no delay.
    if (!bson_iter_recurse(&it, &member) || !bson_iter_find(&member, names[i])) return 0;
    switch (bson_iter_type(&member)) {
      case BSON_TYPE_INT32:
      case BSON_TYPE_INT64:
      case BSON_TYPE_DOUBLE:
        values[i] = bson_iter_as_double(&member);
        break;
      default:
        return 0;
    }
  }
  return lease::BackoffMs(true, values[0], values[1], values[2], exponent);
}

std::optional<int64_t> DateOf(const bson_t& doc, const char* key) {
  bson_iter_t it;
  // A missing field, a null and any other type all give nullopt. The value comes back as stored,
  // without the clamping of FromMillis.
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_DATE_TIME(&it)) {
    return std::nullopt;
  }
  return bson_iter_date_time(&it);
}

}  // namespace leaseq::stored
