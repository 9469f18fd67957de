// Reply documents in the shape a MongoDB server sends them.
#pragma once

#include <string>
#include <string_view>

#include "bson/owned.h"

namespace memdb {

// Server error codes memdb uses, with MongoDB's numbers and names.
enum class ErrorCode : int {
  kBadValue = 2,
  kUnauthorized = 13,
  kTypeMismatch = 14,
  kAuthenticationFailed = 18,
  kCursorNotFound = 43,
  kCommandNotFound = 59,
  kFailedToParse = 9,
  kNamespaceNotFound = 26,
  kInvalidLength = 16,
  kBSONObjectTooLarge = 10334,
  kDuplicateKey = 11000,
  kProtocolError = 17,
  kOverflow = 15,
  kMechanismUnavailable = 334,
  kUnsupportedOpQuery = 352,
  kNoDbArgument = 40571,
};

// MongoDB's name for an error code; "Location<N>" for a code without one, as the
// server reports those.
std::string CodeName(int code);

// {ok: 0.0, errmsg: msg, code: N, codeName: "..."}
leaseq::BsonPtr ErrorReply(int code, std::string_view msg);
inline leaseq::BsonPtr ErrorReply(ErrorCode code, std::string_view msg) {
  return ErrorReply(static_cast<int>(code), msg);
}

// {ok: 1.0}
leaseq::BsonPtr OkReply();

}  // namespace memdb
