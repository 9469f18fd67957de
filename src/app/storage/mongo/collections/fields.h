// How the collections store instants and whole numbers, and the pieces every operation on
// them shares. Private to the collections.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/storage/mongo/client.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/scope.h"
#include "bson/owned.h"

namespace leaseq::stored {

// MongoDB 4.2: updates may be aggregation pipelines.
inline constexpr int kPipelineUpdateWireVersion = 8;

int64_t ToMillis(Instant t);
// Saturating: other programs may store datetimes far beyond the range of Instant.
Instant FromMillis(int64_t ms);

// int32 when the value fits, else int64.
bool AppendInteger(bson_t* doc, const char* key, int64_t v);
bool AppendInstant(bson_t* doc, const char* key, const std::optional<Instant>& t);
// Either width.
bool ReadInteger(const bson_iter_t& it, int64_t* out);
// The text of a UTF-8 element (the caller checked its type), valid while its document is.
std::string_view Utf8Of(const bson_iter_t& it);

// {queue: `queue`} appended to `doc`: a plain string value, never read as an operator,
// whatever the name holds.
bool AppendQueue(bson_t* doc, std::string_view queue);
// The filter of one queue, {queue: `queue`}, for the caller to add to.
BsonPtr ByQueue(std::string_view queue);
// {_id: `id`, queue: `queue`}: the task `id` only when it is of that queue.
BsonPtr ByIdInQueue(const bson_oid_t& id, std::string_view queue);

// {field: {$gte: from (or $gt when not `fromIncluded`), $lte or $lt: range.hi}} appended to
// `filter`, without the upper bound when the range has none. String bounds: they match
// strings only.
void AppendNameRange(bson_t* filter, const char* field, std::string_view from, bool from_included,
                     const NameRange& range);

// The condition that the document's queue lies in `scope`, appended to `filter` (nothing
// for every queue): {queue: name}, {queue: {$gte: prefix, $lt: PrefixEnd(prefix)}}, or
// several of them under {$and: [{$or: [...]}]}, which leaves a $or of the filter alone.
// Names are plain string values, never patterns or operators.
void AppendScope(bson_t* filter, const QueueScope& scope);

// A stored payload element into `out`: the embedded document, or null for a stored null.
// False, with `out` null, for any other type or a document that is not sound.
bool ReadPayload(const bson_iter_t& it, BsonPtr* out);

// An id as the API carries it: exactly kIdHexDigits hexadecimal digits, either case.
std::optional<bson_oid_t> ParseId(std::string_view id);

// A constant document from extended JSON in which these names in angle brackets stand
// for: S and A the stored lease length and attempt count (missing read as 0), LONGEST and
// -LONGEST for lease::kLongest, MAX_FREE and MIN_FREE the saturated dates, UNJUDGED an
// expression that is true when seconds_to_execute, taken_at or attempts holds a type that
// no lease can be judged by (such a document cannot be read as a task either), and SLOT
// the long Shape::Slot(0). Aborts on a fault in the caller's constant, met the first time
// it is built. It parses text: build each one once, into a static.
BsonPtr Constant(std::string json);

// A document built once in which longs or datetimes that hold Slot(i) stand for the i-th
// value of each call: Bind copies its bytes and writes the values in place, so a query of
// any size costs a copy per call, not its building. Read-only once built: shared by every
// thread.
class Shape {
 public:
  static constexpr int kMaxSlots = 4;
  static constexpr int64_t Slot(int i) { return INT64_MIN + i; }

  // Aborts when `doc` is null or holds no Slot(0): a fault in the caller's constant.
  explicit Shape(BsonPtr doc);

  // A copy with every Slot(i) set to values[i] (missing ones to 0).
  BsonPtr Bind(std::initializer_list<int64_t> values) const;
  // The same, after {queue: `queue`} (as AppendQueue writes it): the filter of one queue.
  BsonPtr BindInQueue(std::string_view queue, std::initializer_list<int64_t> values) const;

  const bson_t& doc() const { return *doc_; }

 private:
  BsonPtr bind(std::string_view queue, bool in_queue, std::initializer_list<int64_t> values) const;

  BsonPtr doc_;
  // Where each slot's 8 bytes start in doc_, and which value goes there.
  std::vector<std::pair<uint32_t, int>> slots_;
};

// The options of one operation: a copy of the constant `shape`, then "limit" (a long) when
// given, then the time limit of `bound`.
BsonPtr TimedOptions(const bson_t& shape, const CollectionHandle& bound,
                     std::optional<int64_t> limit = std::nullopt);

// {validate: false}. libmongoc refuses "." and "$" in member names by default; the server is
// the judge of what a payload may hold. No client-side check at all: the decoder already
// made the document valid UTF-8, and libbson's validation recurses once per level of
// nesting, which overflows a small thread stack on a payload a few hundred levels deep.
const bson_t& Unvalidated();

// The server's code for a write that a unique index refused.
inline constexpr int64_t kDuplicateKey = 11000;
// Whether the server refused a write because a unique index (the _id's, say) holds its key.
bool IsDuplicateKey(const bson_error_t& error);
// Whether a refusal's message (with kDuplicateKey) names kKeyIndex: another task of the
// queue holds the key. Every server since 3.6 names the index.
bool NamesKeyIndex(std::string_view message);

// Appends {key: {$eq: value}} as `doc` holds it, or {$exists: false} when it has none: a
// filter on the state a document was read in, whatever the value (an embedded document
// that looks like an operator is still a value).
void AppendAsRead(bson_t* filter, const bson_t& doc, const char* key);

// {_id: as `doc` holds it}; null when `doc` has no _id.
BsonPtr IdOf(const bson_t& doc);
// {_id, available_from: as `doc` holds them}: one life of the task `doc` (only a redrive
// changes available_from, always to a later one); null when `doc` has no _id.
BsonPtr LifeOf(const bson_t& doc);

// The _id of `doc` when it is an ObjectId (every task this service writes has one).
std::optional<bson_oid_t> OidOf(const bson_t& doc);

// A task's state at an instant by the fields the indexes hold, as the counts, the peek and
// the purge select it: ready while free_at is not after it, delayed while available_from is
// after it, leased when neither (free_at after it, available_from not).
struct DateBound {
  const char* field;
  const char* op;
};
inline constexpr DateBound kReadyBound{"free_at", "$lte"};
inline constexpr DateBound kDelayedBound{"available_from", "$gt"};
inline constexpr DateBound kLeasedBounds[] = {{"free_at", "$gt"}, {"available_from", "$lte"}};

// {key: {$exists: false}} appended to `filter`.
void AppendAbsent(bson_t* filter, const char* key);
// {key: {`op`: datetime `ms`}} appended to `filter`.
void AppendDateCondition(bson_t* filter, const char* key, const char* op, int64_t ms);
inline void AppendDateCondition(bson_t* filter, const DateBound& bound, int64_t ms) {
  AppendDateCondition(filter, bound.field, bound.op, ms);
}
// {_id: {$gt: `id`}} appended to `filter`: the pages after `id`.
void AppendIdAfter(bson_t* filter, const bson_oid_t& id);

struct FoundDocument {
  BsonPtr doc;  // null: none
  bool failed = false;
};
// The first document of `coll` matching `filter`, within what is left of the time limit of
// `bound` (the handle the operation started with; `coll` is on its client). Like every
// helper below, it runs the command again once when the connection broke under it.
FoundDocument FindOne(mongoc_collection_t* coll, const bson_t& filter,
                      const CollectionHandle& bound);

// {"_id": {"$in": `ids`}} appended to `filter`.
void AppendIdIn(bson_t* filter, const std::vector<bson_oid_t>& ids);

// The documents of `coll` matching `filter` (with `projection` when not null), as FindOne
// reads; false when the read failed.
bool FindAll(mongoc_collection_t* coll, const bson_t& filter, const bson_t* projection,
             const CollectionHandle& bound, std::vector<BsonPtr>* docs);
// The same with the find's options `opts` (a time limit already in them).
bool FindAllWith(mongoc_collection_t* coll, const bson_t& filter, const bson_t& opts,
                 const CollectionHandle& bound, std::vector<BsonPtr>* docs);

// The count `key` ("matchedCount", "deletedCount") of a write's reply; -1 when the write
// (`ok`) failed.
int64_t CountOf(bool ok, const bson_t& reply, const char* key);

// The number of documents deleted by `filter` (DeleteOne: 0 or 1), -1 on failure. Writes by filter
// carry no maxTimeMS: libmongoc 1.23 would put it into the statement, where the server refuses it.
int64_t DeleteOne(mongoc_collection_t* coll, const bson_t& filter, const CollectionHandle& bound);
int64_t DeleteMany(mongoc_collection_t* coll, const bson_t& filter, const CollectionHandle& bound);
// The count of documents that `update` of one document (or `doc` replacing it) matched, 0 or
// 1, -1 on failure; `opts` may be null. For writes whose repeat does no harm (guarded by the
// state they read, or setting the same values).
int64_t UpdateOne(mongoc_collection_t* coll, const bson_t& filter, const bson_t& update,
                  const bson_t* opts, const CollectionHandle& bound);
int64_t ReplaceOne(mongoc_collection_t* coll, const bson_t& filter, const bson_t& doc,
                   const bson_t* opts, const CollectionHandle& bound);

// lease::BackoffMs for the "retry" that `doc` stores (none: 0), as lease::BackoffMsExpr
// computes it on the server.
int64_t BackoffMsOf(const bson_t& doc, int64_t exponent);

// The first element `key` of `doc` as a datetime in ms.
std::optional<int64_t> DateOf(const bson_t& doc, const char* key);

}  // namespace leaseq::stored
