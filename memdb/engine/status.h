// Errors as the server reports them: MongoDB's numeric code and a message.
#pragma once

#include <bson/bson.h>

#include "bson/owned.h"
#include "status/status.h"

namespace memdb {

// MongoDB's error codes that the engine reports. Codes without a name in the
// server's table are reported with codeName "Location<N>", as the server does.
namespace code {
inline constexpr int kInternalError = 1;
inline constexpr int kBadValue = 2;
inline constexpr int kFailedToParse = 9;
inline constexpr int kUnauthorized = 13;
inline constexpr int kTypeMismatch = 14;
inline constexpr int kOverflow = 15;
inline constexpr int kInvalidLength = 16;
inline constexpr int kIllegalOperation = 20;
inline constexpr int kNamespaceNotFound = 26;
inline constexpr int kIndexNotFound = 27;
inline constexpr int kPathNotViable = 28;
inline constexpr int kConflictingUpdateOperators = 40;
inline constexpr int kCursorNotFound = 43;
inline constexpr int kCommandNotFound = 59;
inline constexpr int kDollarPrefixedFieldName = 52;
inline constexpr int kInvalidIdField = 53;
inline constexpr int kNotSingleValueField = 54;
inline constexpr int kEmptyFieldName = 56;
inline constexpr int kImmutableField = 66;
inline constexpr int kCannotCreateIndex = 67;
inline constexpr int kInvalidOptions = 72;
inline constexpr int kInvalidNamespace = 73;
inline constexpr int kIndexOptionsConflict = 85;
inline constexpr int kIndexKeySpecsConflict = 86;
inline constexpr int kInvalidPipelineOperator = 168;
inline constexpr int kCannotIndexParallelArrays = 171;
inline constexpr int kInvalidIndexSpecificationOption = 197;
inline constexpr int kConversionFailure = 241;
inline constexpr int kCursorInUse = 292;
inline constexpr int kBSONObjectTooLarge = 10334;
inline constexpr int kDuplicateKey = 11000;
inline constexpr int kUpdateTooLarge = 17419;
inline constexpr int kProjectionPathCollision = 31249;
inline constexpr int kProjectionPathCollisionPrefix = 31250;
inline constexpr int kProjectionInclusionInExclusion = 31253;
inline constexpr int kProjectionExclusionInInclusion = 31254;
inline constexpr int kIdlMissingField = 40414;
inline constexpr int kIdlUnknownField = 40415;
inline constexpr int kIdlBadValue = 51024;
}  // namespace code

// The engine's outcomes are Status::Database(code, message), with a duplicate key's
// {keyPattern, keyValue} attached through WithDetails.
using leaseq::Status;

// {ok: 0.0, errmsg, code, codeName, ...details}
leaseq::BsonPtr StatusReply(const Status& status);

}  // namespace memdb
