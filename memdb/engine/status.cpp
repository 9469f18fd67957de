#include "memdb/engine/status.h"

#include "memdb/reply.h"

namespace memdb {

leaseq::BsonPtr StatusReply(const Status& status) { return ErrorReply(status.code, status.msg); }

}  // namespace memdb
