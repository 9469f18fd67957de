// Parses one wire message as memdb would. A message is refused, or it carries a sound
// command document, and framing that command again as OP_MSG must parse back to the same
// bytes (document sequences, folded in as arrays, may push it past the nesting bound).
#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "memdb/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  memdb::MsgHeader header;
  bool header_ok = size >= memdb::kHeaderSize && memdb::ParseHeader(bytes.first(16), &header);

  memdb::ParseResult r = memdb::ParseMessage(bytes);
  if (!r.ok()) return 0;
  if (!header_ok) abort();
  if (r.message.refusal.code != 0) {
    if (r.message.refusal.errmsg.empty()) abort();
    return 0;
  }
  if (!r.message.command) abort();
  const bson_t* cmd = r.message.command.get();
  if (!bson_validate(cmd, BSON_VALIDATE_NONE, nullptr)) abort();

  std::vector<uint8_t> framed = memdb::EncodeOpMsg(7, 0, *cmd);
  memdb::ParseResult again = memdb::ParseMessage(framed);
  if (again.ok() && again.message.refusal.errmsg.find("nesting depth") != std::string::npos) {
    return 0;
  }
  if (!again.ok() || again.message.refusal.code != 0 || !again.message.command) abort();
  const bson_t* cmd2 = again.message.command.get();
  if (cmd2->len != cmd->len || memcmp(bson_get_data(cmd2), bson_get_data(cmd), cmd->len) != 0)
    abort();
  return 0;
}
