#include "memdb/engine/status.h"

#include "memdb/reply.h"

namespace memdb {

leaseq::BsonPtr StatusReply(const Status& status) {
  leaseq::BsonPtr reply = ErrorReply(status.code, status.msg);
  if (status.details) bson_concat(reply.get(), status.details.get());
  return reply;
}

}  // namespace memdb
