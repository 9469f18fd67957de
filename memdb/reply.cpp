/*
 * Builds the success and error documents that answer commands, and turns numeric error codes into
 * the names that go with them. ErrorReply() takes its codeName from CodeName(), which looks the
 * code up in a constant table and makes a name out of the number when the table has none. No state
 * is kept between calls.
 */
#include "memdb/reply.h"

namespace memdb {

namespace {

struct NamedCode {
  int code;
  const char* name;
};

// CodeName() scans this from the top, so the order carries no meaning, but a repeated code would
// hide its later entry.
constexpr NamedCode kNames[] = {
    {1, "InternalError"},
    {2, "BadValue"},
    {9, "FailedToParse"},
    {13, "Unauthorized"},
    {14, "TypeMismatch"},
    {15, "Overflow"},
    {16, "InvalidLength"},
    {17, "ProtocolError"},
    {18, "AuthenticationFailed"},
    {20, "IllegalOperation"},
    {26, "NamespaceNotFound"},
    {27, "IndexNotFound"},
    {28, "PathNotViable"},
    {40, "ConflictingUpdateOperators"},
    {43, "CursorNotFound"},
    {52, "DollarPrefixedFieldName"},
    {53, "InvalidIdField"},
    {54, "NotSingleValueField"},
    {56, "EmptyFieldName"},
    {59, "CommandNotFound"},
    {66, "ImmutableField"},
    {67, "CannotCreateIndex"},
    {72, "InvalidOptions"},
    {73, "InvalidNamespace"},
    {85, "IndexOptionsConflict"},
    {86, "IndexKeySpecsConflict"},
    {168, "InvalidPipelineOperator"},
    {171, "CannotIndexParallelArrays"},
    {197, "InvalidIndexSpecificationOption"},
    {241, "ConversionFailure"},
    {292, "CursorInUse"},
    {334, "MechanismUnavailable"},
    {352, "UnsupportedOpQueryCommand"},
    {10334, "BSONObjectTooLarge"},
    {11000, "DuplicateKey"},
};

}  // namespace

std::string CodeName(int code) {
  for (const NamedCode& n : kNames) {
    if (n.code == code) return n.name;
  }
  // For example, 40571 is not in the table and becomes "Location40571".
  return "Location" + std::to_string(code);
}

leaseq::BsonPtr ErrorReply(int code, std::string_view msg) {
  leaseq::BsonPtr reply = leaseq::NewBson();
  BSON_APPEND_DOUBLE(reply.get(), "ok", 0.0);
  // The length is passed along because a string_view need not end in a NUL byte.
  bson_append_utf8(reply.get(), "errmsg", -1, msg.data(), static_cast<int>(msg.size()));
  BSON_APPEND_INT32(reply.get(), "code", code);
  const std::string name = CodeName(code);
  bson_append_utf8(reply.get(), "codeName", -1, name.data(), static_cast<int>(name.size()));
  return reply;
}

leaseq::BsonPtr OkReply() {
  leaseq::BsonPtr reply = leaseq::NewBson();
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

}  // namespace memdb
