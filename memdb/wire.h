// The MongoDB wire format as memdb speaks it: parsing one whole message into a
// command document, and framing replies. Pure functions over bytes: no sockets,
// no state, so the parser can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "memdb/bson_check.h"
#include "status/status.h"

namespace memdb {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpCompressed = 2012;
constexpr int32_t kOpMsg = 2013;

constexpr int32_t kHeaderSize = 16;
constexpr int32_t kMaxMessageSize = 48000000;
constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
// Commands may exceed the user document limit by this much (room for the command's
// own fields); no single document of a message may be larger.
constexpr int32_t kMaxInternalBsonSize = kMaxBsonObjectSize + 16 * 1024;

// OP_MSG flag bits.
constexpr uint32_t kChecksumPresent = 1u << 0;
constexpr uint32_t kMoreToCome = 1u << 1;
constexpr uint32_t kExhaustAllowed = 1u << 16;

// OP_REPLY response flag.
constexpr int32_t kQueryFailure = 1 << 1;

struct MsgHeader {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

// Decodes the 16 header bytes. Fails (returns false) when the announced length is
// below the header size or above kMaxMessageSize; the caller then drops the peer.
bool ParseHeader(std::span<const uint8_t> bytes, MsgHeader* header);

struct Message {
  MsgHeader header;
  uint32_t flags = 0;       // OP_MSG flag bits, or OP_QUERY flags
  std::string ns;           // OP_QUERY only: the full collection name, e.g. "admin.$cmd"
  leaseq::BsonPtr command;  // the command; OP_MSG document sequences appended as arrays
  // Set (code non-zero) when the message is well-formed but must be answered with
  // this error instead of being run: a document over kMaxInternalBsonSize, or one
  // nested deeper than kMaxBsonDepth (`command` is then null).
  struct Refusal {
    int code = 0;
    std::string errmsg;
  } refusal;
};

struct ParseResult {
  Message message;
  leaseq::Status status;  // InvalidArgument: why the message is malformed
  bool ok() const { return status.ok(); }
};

// Parses one complete message (header included). Every malformation, unsupported
// opcode or unknown required flag is an error; a caller closes the connection on it.
ParseResult ParseMessage(std::span<const uint8_t> bytes);

// An OP_MSG with flags 0 and one body section.
std::vector<uint8_t> EncodeOpMsg(int32_t request_id, int32_t response_to, const bson_t& body);

// An OP_REPLY carrying exactly one document.
std::vector<uint8_t> EncodeOpReply(int32_t request_id, int32_t response_to, int32_t flags,
                                   const bson_t& doc);

}  // namespace memdb
