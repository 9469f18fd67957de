// Reading a JSON request body through the shared decoder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/store.h"
#include "bson/owned.h"
#include "http/router.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/put_body.h"

namespace leaseq::api {

// LEASEQ_STRICT_BODIES: from then on (set at start, before serving) every body read below,
// and every item of a batch, fails as undecodable when it has a top-level member its
// endpoint does not know; the reason (app/api/reasons.h) names it.
void SetStrictBodies(bool on);
bool StrictBodies();
// What the strictness asks of `decoder`, which reports an unknown member into `*name`.
void ApplyStrictness(json::RecordDecoder& decoder, std::string* name);

// Feeds the body of `r` to `decoder` piece by piece, stopping as soon as the first JSON
// value is complete, and returns the decoder's verdict.
json::DecodeStatus DecodeBody(http::Request& r, json::RecordDecoder& decoder);

// As DecodeBody, for a body that may be left out: `*empty` tells whether it held nothing
// but spaces, tabs and line ends (which the decoder alone counts as undecodable).
json::DecodeStatus DecodeOptionalBody(http::Request& r, json::RecordDecoder& decoder, bool* empty);

// What a body's task id is bound with (BindString's `keep`): only kIdHexDigits characters
// can name a task; keeping one more still tells a longer id apart.
inline constexpr size_t kIdKeep = kIdHexDigits + 1;

// The longest queue name, in bytes. Each of the indexes on the name ({queue: 1, free_at: 1},
// {queue: 1, available_from: 1}, {queue: 1, _id: 1} on the dead tasks) holds it in every
// key, and MongoDB before 4.2 refuses to insert a key of 1024 bytes or more: the name plus up
// to 27 bytes of key structure. 900 stays clear of that on every storage engine, and far
// below the 1 MiB that a request head may take.
inline constexpr size_t kMaxQueueBytes = 900;

// The queue named by the request: the first "queue" header, or the empty name. Nullopt for
// a name that no endpoint takes: not valid UTF-8 (a driver could not read the collection
// back), or longer than kMaxQueueBytes. Valid while the request is.
std::optional<std::string_view> QueueOf(const http::Request& r);

// A put's members for its key, bound by BindPut: `key` kept one byte past kMaxKeyBytes, so
// that a longer one is told apart.
using PutKey = json::PutKey;
// Binds the members of a put body (or of a batch's item) to `d`, their documents held in
// `reservation`.
void BindPut(json::RecordDecoder& d, json::PutBody* body, MemoryBudget::Reservation* reservation);
// False for a key past kMaxKeyBytes, a negative key_ttl_seconds, or one above 0 without a
// key: a 400.
bool ValidKey(const PutKey& k);
// Moves the key into `task`.
void SetKey(PutKey&& k, InsertedTask* task);

// Whether a put answers with the id: it gave a key, or the request says "Prefer: return=id".
bool WantsId(const http::Request& r, const PutKey& k);
// {"id":"...","created":true|false}, the members only (for a batch's result object).
void WriteAdded(const AddResult& added, json::Writer& out);

}  // namespace leaseq::api
