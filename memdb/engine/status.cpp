#include "status.h"

namespace memdb {

std::string CodeNameOf(int c) {
  switch (c) {
    case code::kInternalError:
      return "InternalError";
    case code::kBadValue:
      return "BadValue";
    case code::kFailedToParse:
      return "FailedToParse";
    case code::kUnauthorized:
      return "Unauthorized";
    case code::kTypeMismatch:
      return "TypeMismatch";
    case code::kOverflow:
      return "Overflow";
    case code::kInvalidLength:
      return "InvalidLength";
    case code::kNamespaceNotFound:
      return "NamespaceNotFound";
    case code::kPathNotViable:
      return "PathNotViable";
    case code::kConflictingUpdateOperators:
      return "ConflictingUpdateOperators";
    case code::kCursorNotFound:
      return "CursorNotFound";
    case code::kCommandNotFound:
      return "CommandNotFound";
    case code::kDollarPrefixedFieldName:
      return "DollarPrefixedFieldName";
    case code::kInvalidIdField:
      return "InvalidIdField";
    case code::kNotSingleValueField:
      return "NotSingleValueField";
    case code::kEmptyFieldName:
      return "EmptyFieldName";
    case code::kImmutableField:
      return "ImmutableField";
    case code::kInvalidNamespace:
      return "InvalidNamespace";
    case code::kBSONObjectTooLarge:
      return "BSONObjectTooLarge";
    case code::kDuplicateKey:
      return "DuplicateKey";
  }
  return "Location" + std::to_string(c);
}

lq::BsonPtr StatusReply(const Status& status) {
  lq::BsonPtr reply = lq::NewBson();
  BSON_APPEND_DOUBLE(reply.get(), "ok", 0.0);
  bson_append_utf8(reply.get(), "errmsg", -1, status.msg.data(),
                   static_cast<int>(status.msg.size()));
  BSON_APPEND_INT32(reply.get(), "code", status.code);
  std::string name = CodeNameOf(status.code);
  bson_append_utf8(reply.get(), "codeName", -1, name.data(), static_cast<int>(name.size()));
  return reply;
}

}  // namespace memdb
