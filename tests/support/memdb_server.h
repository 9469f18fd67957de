// For the memdb suites (tests/memdb, and the engine's driver test): an in-process server,
// libmongoc clients, and a raw socket that speaks single wire messages.
#pragma once

#include <arpa/inet.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "memdb/crc32c.h"
#include "memdb/server.h"
#include "memdb/wire.h"
#include "support/bson_json.h"
#include "support/loopback.h"

namespace memdb_test {

using leaseq::test::Bson;
using leaseq::test::RelaxedJson;

inline constexpr char kPassword[] = "correct horse battery";

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;

inline void InitDriver() {
  static bool once = [] {
    mongoc_init();
    // Keep warnings and errors; the driver's debug chatter only buries failures.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void* data) {
          if (level <= MONGOC_LOG_LEVEL_WARNING)
            mongoc_log_default_handler(level, domain, message, data);
        },
        nullptr);
    return true;
  }();
  (void)once;
}

// A client for 127.0.0.1:port; `options` is appended to the query string.
inline ClientPtr Connect(uint16_t port, const std::string& password,
                         const std::string& options = "") {
  InitDriver();
  std::string uri = "mongodb://mongo:" + password + "@127.0.0.1:" + std::to_string(port) +
                    "/?serverSelectionTimeoutMS=5000&connectTimeoutMS=5000";
  if (!options.empty()) uri += "&" + options;
  return ClientPtr(mongoc_client_new(uri.c_str()));
}

// Runs `json` as a command on `db`: the reply, and the driver's error (code 0 on success).
struct CommandResult {
  leaseq::BsonPtr reply;
  bson_error_t error{};
  bool ok = false;
};

inline CommandResult RunCommand(mongoc_client_t* client, const char* db, const char* json) {
  CommandResult r;
  leaseq::BsonPtr cmd = Bson(json);
  // The driver initialises `reply` itself, so it must be a stack bson_t.
  bson_t reply;
  r.ok = mongoc_client_command_simple(client, db, cmd.get(), nullptr, &reply, &r.error);
  r.reply = leaseq::BsonCopy(&reply);
  bson_destroy(&reply);
  return r;
}

// A Server on 127.0.0.1 with an ephemeral port, serving in the background.
class ServerFixture {
 public:
  ServerFixture() : server_(kPassword) {
    const leaseq::Status listening = server_.Listen("127.0.0.1", 0);
    error_ = std::string(listening.message());
    if (listening.ok()) server_.Start();
  }
  ~ServerFixture() { server_.Stop(); }
  const std::string& error() const { return error_; }
  uint16_t port() const { return server_.Port(); }
  memdb::Server& server() { return server_; }

 private:
  memdb::Server server_;
  std::string error_;
};

// Little-endian helpers for hand-built messages.
inline void PutInt32(std::vector<uint8_t>& out, int32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
inline void PutDoc(std::vector<uint8_t>& out, const bson_t& doc) {
  const uint8_t* d = bson_get_data(&doc);
  out.insert(out.end(), d, d + doc.len);
}
inline void FixLength(std::vector<uint8_t>& msg) {
  uint32_t len = static_cast<uint32_t>(msg.size());
  for (int i = 0; i < 4; ++i) msg[i] = static_cast<uint8_t>(len >> (8 * i));
}

// Header with a placeholder length, then the OP_MSG flags.
inline std::vector<uint8_t> OpMsgStart(int32_t request_id, uint32_t flags) {
  std::vector<uint8_t> msg;
  PutInt32(msg, 0);
  PutInt32(msg, request_id);
  PutInt32(msg, 0);
  PutInt32(msg, memdb::kOpMsg);
  PutInt32(msg, static_cast<int32_t>(flags));
  return msg;
}

// An OP_MSG with one body section, optionally with a (correct) checksum.
inline std::vector<uint8_t> OpMsg(int32_t request_id, const char* json, uint32_t flags = 0) {
  std::vector<uint8_t> msg = OpMsgStart(request_id, flags);
  msg.push_back(0);
  PutDoc(msg, *Bson(json));
  if (flags & memdb::kChecksumPresent) {
    PutInt32(msg, 0);
    FixLength(msg);
    uint32_t crc = memdb::Crc32c(std::span<const uint8_t>(msg.data(), msg.size() - 4));
    msg.erase(msg.end() - 4, msg.end());
    PutInt32(msg, static_cast<int32_t>(crc));
  }
  FixLength(msg);
  return msg;
}

// A plain TCP connection for exchanging single messages.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{30, 0};  // hang guard only
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (leaseq::test::ConnectLoopback(fd_, port) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  bool Send(const std::vector<uint8_t>& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The next whole message, or nullopt when the server closed the connection.
  std::optional<memdb::Message> Receive() {
    std::vector<uint8_t> buf(memdb::kHeaderSize);
    if (!ReadExactly(buf.data(), buf.size())) return std::nullopt;
    memdb::MsgHeader header;
    if (!memdb::ParseHeader(buf, &header)) return std::nullopt;
    buf.resize(static_cast<size_t>(header.length));
    if (!ReadExactly(buf.data() + memdb::kHeaderSize, buf.size() - memdb::kHeaderSize)) {
      return std::nullopt;
    }
    if (header.op_code == memdb::kOpReply) {
      // flags, cursorID, startingFrom, numberReturned, then the document.
      constexpr size_t kDocAt = memdb::kHeaderSize + 20;
      memdb::Message m;
      m.header = header;
      m.flags = buf[memdb::kHeaderSize];
      m.command = leaseq::BsonFromData(buf.data() + kDocAt, buf.size() - kDocAt);
      return m;
    }
    memdb::ParseResult r = memdb::ParseMessage(buf);
    if (!r.ok()) return std::nullopt;
    return std::move(r.message);
  }

  // True when the server has closed the connection (EOF before any byte).
  bool ClosedByPeer() {
    uint8_t b;
    return recv(fd_, &b, 1, 0) == 0;
  }

 private:
  bool ReadExactly(uint8_t* out, size_t len) {
    size_t got = 0;
    while (got < len) {
      ssize_t n = recv(fd_, out + got, len - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
};

}  // namespace memdb_test
