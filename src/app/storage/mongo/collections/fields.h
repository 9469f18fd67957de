// How the collections store instants and whole numbers, and the pieces every operation on
// them shares. Private to the collections.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// {queue: `queue`} appended to `doc`: a plain string value, never read as an operator,
// whatever the name holds.
bool AppendQueue(bson_t* doc, std::string_view queue);

// The condition that the document's queue lies in `scope`, appended to `filter` (nothing
// for every queue): {queue: name}, {queue: {$gte: prefix, $lt: PrefixEnd(prefix)}}, or
// several of them under {$and: [{$or: [...]}]}, which leaves a $or of the filter alone.
// Names are plain string values, never patterns or operators.
void AppendScope(bson_t* filter, const QueueScope& scope);

// A stored payload element into `out`: the embedded document, or null for a stored null.
// False, with `out` null, for any other type or a document that is not sound.
bool ReadPayload(const bson_iter_t& it, BsonPtr* out);

// An id as the API carries it: exactly 24 hexadecimal digits, either case.
std::optional<bson_oid_t> ParseId(std::string_view id);

// A constant document from extended JSON in which these names in angle brackets stand
// for: S and A the stored lease length and attempt count (missing read as 0), LONGEST and
// -LONGEST for lease::kLongest, MAX_FREE and MIN_FREE the saturated dates, UNJUDGED an
// expression that is true when seconds_to_execute, taken_at or attempts holds a type that
// no lease can be judged by (such a document cannot be read as a task either), and SLOT a
// long that WithSlot fills in. Aborts on a fault in the caller's constant, met the first
// time it is built. It parses text: build each one once, into a static.
BsonPtr Constant(std::string json);

// A copy of `shape` (from Constant) with every <SLOT> set to the long `value`; null when it
// cannot be built.
BsonPtr WithSlot(const bson_t& shape, int64_t value);

// The options of one operation: a copy of the constant `shape`, then "limit" (a long) when
// given, then the time limit of `bound`.
BsonPtr TimedOptions(const bson_t& shape, const CollectionHandle& bound,
                     std::optional<int64_t> limit = std::nullopt);

// {validate: false}. libmongoc refuses "." and "$" in member names by default; the server is
// the judge of what a payload may hold. No client-side check at all: the decoder already
// made the document valid UTF-8, and libbson's validation recurses once per level of
// nesting, which overflows a small thread stack on a payload a few hundred levels deep.
const bson_t& Unvalidated();

// Whether the server refused a write because the _id is taken.
bool IsDuplicateKey(const bson_error_t& error);

// Appends {key: {$eq: value}} as `doc` holds it, or {$exists: false} when it has none: a
// filter on the state a document was read in, whatever the value (an embedded document
// that looks like an operator is still a value).
void AppendAsRead(bson_t* filter, const bson_t& doc, const char* key);

// {_id: as `doc` holds it}; null when `doc` has no _id.
BsonPtr IdOf(const bson_t& doc);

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

// The count `key` ("matchedCount", "deletedCount") of a write's reply; -1 when the write
// (`ok`) failed.
int64_t CountOf(bool ok, const bson_t& reply, const char* key);

// The number of documents deleted by `filter` (DeleteOne: 0 or 1), -1 on failure. Writes by filter
// carry no maxTimeMS: libmongoc 1.23 would put it into the statement, where the server refuses it.
int64_t DeleteOne(mongoc_collection_t* coll, const bson_t& filter, const CollectionHandle& bound);
int64_t DeleteMany(mongoc_collection_t* coll, const bson_t& filter, const CollectionHandle& bound);

// lease::BackoffMs for the "retry" that `doc` stores (none: 0), as lease::BackoffMsExpr
// computes it on the server.
int64_t BackoffMsOf(const bson_t& doc, int64_t exponent);

// The first element `key` of `doc` as a datetime in ms.
std::optional<int64_t> DateOf(const bson_t& doc, const char* key);

}  // namespace leaseq::stored
