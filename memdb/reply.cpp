#include "reply.h"

namespace memdb {

std::string_view CodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kBadValue:
      return "BadValue";
    case ErrorCode::kUnauthorized:
      return "Unauthorized";
    case ErrorCode::kTypeMismatch:
      return "TypeMismatch";
    case ErrorCode::kAuthenticationFailed:
      return "AuthenticationFailed";
    case ErrorCode::kCursorNotFound:
      return "CursorNotFound";
    case ErrorCode::kCommandNotFound:
      return "CommandNotFound";
    case ErrorCode::kFailedToParse:
      return "FailedToParse";
    case ErrorCode::kNamespaceNotFound:
      return "NamespaceNotFound";
    case ErrorCode::kInvalidLength:
      return "InvalidLength";
    case ErrorCode::kBSONObjectTooLarge:
      return "BSONObjectTooLarge";
    case ErrorCode::kDuplicateKey:
      return "DuplicateKey";
    case ErrorCode::kProtocolError:
      return "ProtocolError";
    case ErrorCode::kOverflow:
      return "Overflow";
    case ErrorCode::kMechanismUnavailable:
      return "MechanismUnavailable";
    case ErrorCode::kUnsupportedOpQuery:
      return "UnsupportedOpQueryCommand";
    case ErrorCode::kNoDbArgument:
      return "Location40571";
  }
  return "UnknownError";
}

lq::BsonPtr ErrorReply(ErrorCode code, std::string_view msg) {
  lq::BsonPtr reply = lq::NewBson();
  BSON_APPEND_DOUBLE(reply.get(), "ok", 0.0);
  bson_append_utf8(reply.get(), "errmsg", -1, msg.data(), static_cast<int>(msg.size()));
  BSON_APPEND_INT32(reply.get(), "code", static_cast<int>(code));
  std::string_view name = CodeName(code);
  bson_append_utf8(reply.get(), "codeName", -1, name.data(), static_cast<int>(name.size()));
  return reply;
}

lq::BsonPtr OkReply() {
  lq::BsonPtr reply = lq::NewBson();
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

}  // namespace memdb
