/*
 * Builds the error reply from code and message, then appends any details as further top-level
 * fields.
 */
#include "memdb/engine/status.h"

#include "memdb/reply.h"

namespace memdb {

leaseq::BsonPtr StatusReply(const Status& status) {
  leaseq::BsonPtr reply = ErrorReply(status.code(), status.message());
  if (status.details() != nullptr) bson_concat(reply.get(), status.details());
  return reply;
}

}  // namespace memdb
