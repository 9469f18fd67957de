// Decoding of request bodies into plain records.
//
// The decoder is fed the body in pieces and keeps only what the bound fields keep, so the
// body's size never decides how much memory a request takes. Rules:
//  - Only the first JSON value counts; Feed() returns true once it is complete (or the body
//    has already failed) and everything after it is ignored. Only space, tab, CR and LF may
//    stand before it.
//  - The whole value must be well-formed before any field is set; Finish() sets them.
//  - Nesting deeper than 10000 arrays and objects fails.
//  - Member names, escapes resolved, match a bound key exactly or with ASCII letters in any
//    case, U+017F for "s" and U+212A for "k". Unknown members are skipped. Members apply in
//    body order, so the last of a repeated key wins.
//  - Integer fields take integer literals (no fraction, no exponent) in the int64 range;
//    string fields take strings, boolean fields true or false; any other type fails the
//    body once the value is read.
//  - null leaves an integer or string field as it was and makes an optional field absent.
//    A body that is null sets nothing (the caller's record stays at its zero values); a body
//    that is an array, string, number or boolean fails.
//  - Lone surrogate escapes and bytes that are not valid UTF-8 decode to U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bson/owned.h"
#include "memory/budget.h"

namespace leaseq::json {

enum class DecodeStatus {
  kOk,
  kInvalid,          // the body cannot be decoded (400)
  kPayloadTooLarge,  // well-formed, but the payload document would pass 16 MiB (500)
};

// The task payload as BSON. A null doc means BSON null: the member was absent or null.
struct Payload {
  BsonPtr doc;
};

// Largest payload document that is built; beyond it the database would refuse the task.
inline constexpr size_t kMaxPayloadBytes = 16 * 1024 * 1024;
inline constexpr int kMaxDepth = 10000;

class RecordDecoder {
 public:
  RecordDecoder();
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  // Keys are the record's lower snake case names. Bind before the first Feed(); the
  // pointers must outlive Finish().
  void BindInt64(std::string_view key, int64_t* out);
  void BindOptionalInt64(std::string_view key, std::optional<int64_t>* out);
  // true or false; null makes it absent; any other type fails the body.
  void BindOptionalBool(std::string_view key, std::optional<bool>* out);
  // A string longer than `keep` bytes is cut to its first `keep` bytes, so a 1 GiB string
  // costs nothing; callers that accept exactly N bytes pass keep = N + 1 and treat a
  // result of more than N bytes as too long.
  void BindString(std::string_view key, std::string* out, size_t keep);
  // As BindString; null or no member leaves it absent.
  void BindOptionalString(std::string_view key, std::optional<std::string>* out, size_t keep);
  // An object is built into a BSON document while it is read (integer literals: int32,
  // else int64, else a decimal128 that holds every digit, else double; "-0" and the other
  // numbers: double; a repeated name keeps its last value). An array, string, number or
  // boolean, a number none of these can hold, or a member name holding U+0000 fails the
  // body. The document's memory is held in `reservation` (when given) while it grows, waiting
  // there for room.
  void BindPayload(std::string_view key, Payload* out,
                   MemoryBudget::Reservation* reservation = nullptr);

  // From now on a top-level member that no key matches fails the body, its name (cut after
  // 256 bytes) kept in `*name` when given (cleared again when the body is not well-formed).
  // Payload members are the payload's own.
  void RejectUnknownMembers(std::string* name = nullptr);

  // Returns true once the first value is complete or the body has failed: stop feeding.
  bool Feed(std::string_view piece);
  // Call at the end of the body or once Feed() returned true. Sets the bound fields only
  // when the result is kOk.
  DecodeStatus Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One read of a body: n == 0 without error is the end of the body.
struct ReadResult {
  size_t n = 0;
  bool error = false;
};
using ReadFn = std::function<ReadResult(char* buf, size_t cap)>;

// Feeds `decoder` from `read` until the value is complete or the body ends, then finishes.
// A read error fails the decoding.
DecodeStatus DecodeFrom(RecordDecoder& decoder, const ReadFn& read);

}  // namespace leaseq::json
