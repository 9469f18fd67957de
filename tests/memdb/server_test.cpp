#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "memdb/scram.h"
#include "support.h"

namespace memdb_test {
namespace {

int64_t IntField(const bson_t& doc, const char* path) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc) || !bson_iter_find_descendant(&it, path, &it)) return INT64_MIN;
  return bson_iter_as_int64(&it);
}

std::string StrField(const bson_t& doc, const char* path) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc) || !bson_iter_find_descendant(&it, path, &it) ||
      !BSON_ITER_HOLDS_UTF8(&it)) {
    return "<none>";
  }
  return bson_iter_utf8(&it, nullptr);
}

bool HasField(const bson_t& doc, const char* path) {
  bson_iter_t it;
  return bson_iter_init(&it, &doc) && bson_iter_find_descendant(&it, path, &it);
}

class MemdbServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(fixture_.error(), ""); }

  ClientPtr Authed(const std::string& options = "authMechanism=SCRAM-SHA-256") {
    return Connect(fixture_.port(), kPassword, options);
  }

  // Runs configureFailPoint on a fresh authenticated client.
  void FailPoint(const char* json) {
    ClientPtr admin = Authed();
    CommandResult r = RunCommand(admin.get(), "admin", json);
    ASSERT_TRUE(r.ok) << r.error.message;
  }

  ServerFixture fixture_;
};

TEST_F(MemdbServer, AuthenticatesWithEachMechanism) {
  for (const char* options : {"authMechanism=SCRAM-SHA-256", "authMechanism=SCRAM-SHA-1", ""}) {
    SCOPED_TRACE(options);
    ClientPtr client = Connect(fixture_.port(), kPassword, options);
    ASSERT_TRUE(client);
    // serverStatus needs an authenticated connection, unlike ping.
    CommandResult r = RunCommand(client.get(), "admin", R"({"serverStatus": 1})");
    EXPECT_TRUE(r.ok) << r.error.message;
    EXPECT_EQ(StrField(*r.reply, "version"), "5.0.0");
    EXPECT_GE(IntField(*r.reply, "connections.current"), 1);
  }
}

TEST_F(MemdbServer, WrongPasswordFailsAuthentication) {
  for (const char* options : {"authMechanism=SCRAM-SHA-256", "authMechanism=SCRAM-SHA-1", ""}) {
    SCOPED_TRACE(options);
    ClientPtr client = Connect(fixture_.port(), "not the password", options);
    CommandResult r = RunCommand(client.get(), "admin", R"({"ping": 1})");
    EXPECT_FALSE(r.ok);
    // The driver reports the server's AuthenticationFailed under its own code.
    EXPECT_EQ(r.error.code, static_cast<uint32_t>(MONGOC_ERROR_CLIENT_AUTHENTICATE));
    EXPECT_EQ(std::string(r.error.message), "Authentication failed.");
  }
}

TEST_F(MemdbServer, PasswordIsSaslPreparedForSha256Only) {
  // U+00AD (soft hyphen) maps to nothing under SASLprep, so "pass\u00ADword" and
  // "password" are one password for SCRAM-SHA-256; SCRAM-SHA-1 uses the bytes as given.
  memdb::Server server("pass\xC2\xADword");
  ASSERT_EQ(server.Listen("127.0.0.1", 0), "");
  server.Start();
  {
    ClientPtr sha256 = Connect(server.Port(), "password", "authMechanism=SCRAM-SHA-256");
    CommandResult r = RunCommand(sha256.get(), "admin", R"({"serverStatus": 1})");
    EXPECT_TRUE(r.ok) << r.error.message;
    ClientPtr sha1 = Connect(server.Port(), "password", "authMechanism=SCRAM-SHA-1");
    r = RunCommand(sha1.get(), "admin", R"({"serverStatus": 1})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(std::string(r.error.message), "Authentication failed.");
  }
  server.Stop();
}

TEST_F(MemdbServer, HandshakeAnswersSpeculativeScramAndMechanisms) {
  RawConnection raw(fixture_.port());
  ASSERT_TRUE(raw.connected());
  // The client-first message of SCRAM-SHA-256 with the nonce "abc".
  std::string start = memdb::Base64Encode("n,,n=mongo,r=abc");
  std::string hello = R"({"hello": 1, "saslSupportedMechs": "admin.mongo", "$db": "admin",
      "speculativeAuthenticate": {"saslStart": 1, "mechanism": "SCRAM-SHA-256", "db": "admin",
        "payload": {"$binary": {"base64": ")" +
                      start + R"(", "subType": "00"}}}})";
  ASSERT_TRUE(raw.Send(OpMsg(7, hello.c_str())));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.response_to, 7);
  const bson_t& doc = *reply->command;
  EXPECT_EQ(IntField(doc, "maxWireVersion"), 13) << Json(doc);
  EXPECT_EQ(IntField(doc, "maxBsonObjectSize"), 16777216);
  EXPECT_EQ(IntField(doc, "maxMessageSizeBytes"), 48000000);
  EXPECT_EQ(IntField(doc, "maxWriteBatchSize"), 100000);
  EXPECT_EQ(IntField(doc, "logicalSessionTimeoutMinutes"), 30);
  EXPECT_TRUE(HasField(doc, "isWritablePrimary"));
  EXPECT_NE(Json(doc).find(R"("saslSupportedMechs" : [ "SCRAM-SHA-1", "SCRAM-SHA-256" ])"),
            std::string::npos)
      << Json(doc);
  EXPECT_EQ(IntField(doc, "speculativeAuthenticate.conversationId"), 1) << Json(doc);

  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, &doc) &&
              bson_iter_find_descendant(&it, "speculativeAuthenticate.payload", &it) &&
              BSON_ITER_HOLDS_BINARY(&it));
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&it, nullptr, &len, &data);
  std::string server_first(reinterpret_cast<const char*>(data), len);
  // The server's nonce extends the client's, then salt and the iteration count.
  EXPECT_EQ(server_first.rfind("r=abc", 0), 0u) << server_first;
  EXPECT_NE(server_first.find(",s="), std::string::npos);
  EXPECT_NE(server_first.find(",i=15000"), std::string::npos);
}

TEST_F(MemdbServer, LegacyHandshakeOverOpQuery) {
  RawConnection raw(fixture_.port());
  std::vector<uint8_t> msg;
  PutInt32(msg, 0);
  PutInt32(msg, 3);
  PutInt32(msg, 0);
  PutInt32(msg, memdb::kOpQuery);
  PutInt32(msg, 0);
  const char ns[] = "admin.$cmd";
  msg.insert(msg.end(), ns, ns + sizeof ns);
  PutInt32(msg, 0);
  PutInt32(msg, -1);
  PutDoc(msg, *FromJson(R"({"isMaster": 1, "helloOk": true})"));
  FixLength(msg);
  ASSERT_TRUE(raw.Send(msg));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.op_code, memdb::kOpReply);
  EXPECT_EQ(reply->header.response_to, 3);
  ASSERT_TRUE(reply->command);
  EXPECT_NE(Json(*reply->command).find(R"("ismaster" : true)"), std::string::npos)
      << Json(*reply->command);
  EXPECT_NE(Json(*reply->command).find(R"("helloOk" : true)"), std::string::npos);
}

TEST_F(MemdbServer, CommandsBeforeAuthentication) {
  RawConnection raw(fixture_.port());
  struct Case {
    const char* command;
    int code;  // 0: answered with ok 1
    const char* errmsg;
  } cases[] = {
      {R"({"ping": 1, "$db": "admin"})", 0, ""},
      {R"({"buildInfo": 1, "$db": "admin"})", 0, ""},
      {R"({"endSessions": [], "$db": "admin"})", 0, ""},
      {R"({"serverStatus": 1, "$db": "admin"})", 13,
       "command serverStatus requires authentication"},
      {R"({"configureFailPoint": "failCommand", "mode": "off", "$db": "admin"})", 13,
       "command configureFailPoint requires authentication"},
      {R"({"frobnicate": 1, "$db": "admin"})", 59, "no such command: 'frobnicate'"},
      {R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "$db": "admin",
            "payload": {"$binary": {"base64": "biwsbj1ub2JvZHkscj14", "subType": "00"}}})",
       18, "Authentication failed."},  // n,,n=nobody,r=x
      {R"({"saslStart": 1, "mechanism": "PLAIN", "payload": "", "$db": "admin"})", 334,
       "Received authentication for mechanism PLAIN which is unknown or not enabled"},
      {R"({"saslContinue": 1, "conversationId": 1, "payload": "", "$db": "admin"})", 17,
       "No SASL session state found"},
  };
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(raw.Send(OpMsg(++id, c.command)));
    std::optional<memdb::Message> reply = raw.Receive();
    ASSERT_TRUE(reply);
    const bson_t& doc = *reply->command;
    if (c.code == 0) {
      EXPECT_EQ(IntField(doc, "ok"), 1) << Json(doc);
    } else {
      EXPECT_EQ(IntField(doc, "ok"), 0) << Json(doc);
      EXPECT_EQ(IntField(doc, "code"), c.code) << Json(doc);
      EXPECT_EQ(StrField(doc, "errmsg"), c.errmsg);
    }
  }
}

TEST_F(MemdbServer, UnknownCommandAfterAuthentication) {
  ClientPtr client = Authed();
  CommandResult r = RunCommand(client.get(), "admin", R"({"frobnicate": 1})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.code, 59u);
  EXPECT_EQ(std::string(r.error.message), "no such command: 'frobnicate'");
  r = RunCommand(client.get(), "admin", R"({"buildInfo": 1})");
  EXPECT_TRUE(r.ok);
  EXPECT_NE(Json(*r.reply).find(R"("versionArray" : [ 5, 0, 0, 0 ])"), std::string::npos)
      << Json(*r.reply);
}

TEST_F(MemdbServer, FailPointModes) {
  ClientPtr client = Authed();
  auto ping = [&] { return RunCommand(client.get(), "admin", R"({"ping": 1})"); };
  auto expect_failure = [&](const CommandResult& r) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.code, 8u);
    EXPECT_EQ(std::string(r.error.message), "Failing command via 'failCommand' failpoint");
  };

  FailPoint(R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
                "data": {"failCommands": ["ping"], "errorCode": 8}})");
  expect_failure(ping());
  expect_failure(ping());
  EXPECT_TRUE(RunCommand(client.get(), "admin", R"({"buildInfo": 1})").ok) << "not listed";

  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 2},
                "data": {"failCommands": ["ping"], "errorCode": 8}})");
  expect_failure(ping());
  expect_failure(ping());
  EXPECT_TRUE(ping().ok) << "the third ping is past the count";

  FailPoint(R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
                "data": {"failCommands": ["ping"], "errorCode": 8}})");
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": "off"})");
  EXPECT_TRUE(ping().ok);
}

TEST_F(MemdbServer, FailPointSparesHandshakeAndAuthentication) {
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
                "data": {"failCommands": ["hello", "isMaster", "saslStart", "saslContinue",
                                          "configureFailPoint", "ping"],
                         "errorCode": 8}})");
  // A new client still connects and authenticates; only ping is failed.
  ClientPtr client = Authed();
  CommandResult r = RunCommand(client.get(), "admin", R"({"ping": 1})");
  EXPECT_EQ(r.error.code, 8u) << r.error.message;
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": "off"})");
  EXPECT_TRUE(RunCommand(client.get(), "admin", R"({"ping": 1})").ok);
}

TEST_F(MemdbServer, FailPointClosesConnectionAndClientRecovers) {
  ClientPtr client = Authed();
  ASSERT_TRUE(RunCommand(client.get(), "admin", R"({"ping": 1})").ok);
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["ping"], "closeConnection": true}})");
  CommandResult r = RunCommand(client.get(), "admin", R"({"ping": 1})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << r.error.message;
  r = RunCommand(client.get(), "admin", R"({"ping": 1})");
  EXPECT_TRUE(r.ok) << r.error.message;
}

TEST_F(MemdbServer, FailPointBlocksThenProceedsOrFails) {
  ClientPtr client = Authed();
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["ping"], "blockConnection": true,
                         "blockTimeMS": 50}})");
  CommandResult r = RunCommand(client.get(), "admin", R"({"ping": 1})");
  EXPECT_TRUE(r.ok) << r.error.message;

  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["ping"], "blockConnection": true,
                         "blockTimeMS": 50, "errorCode": 8}})");
  r = RunCommand(client.get(), "admin", R"({"ping": 1})");
  EXPECT_EQ(r.error.code, 8u) << r.error.message;
}

TEST_F(MemdbServer, FailPointAppliesOnlyToItsAppName) {
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
                "data": {"failCommands": ["ping"], "errorCode": 8, "appName": "victim"}})");
  ClientPtr other = Authed("appname=bystander");
  ClientPtr victim = Authed("appname=victim");
  EXPECT_TRUE(RunCommand(other.get(), "admin", R"({"ping": 1})").ok);
  EXPECT_EQ(RunCommand(victim.get(), "admin", R"({"ping": 1})").error.code, 8u);
}

TEST_F(MemdbServer, FailPointRefusesWhatItDoesNotSupport) {
  ClientPtr client = Authed();
  struct Case {
    const char* db;
    const char* command;
    uint32_t code;
  } cases[] = {
      {"admin", R"({"configureFailPoint": "failCommand", "mode": {"skip": 1}})", 2},
      {"admin", R"({"configureFailPoint": "failCommand", "mode": "sometimes"})", 2},
      {"admin", R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
                    "data": {"failCommands": ["ping"], "errorLabels": ["x"]}})",
       2},
      {"admin", R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
                    "data": {"failCommands": ["ping"], "blockConnection": true}})",
       2},
      {"admin", R"({"configureFailPoint": "otherPoint", "mode": "alwaysOn"})", 2},
      {"queues", R"({"configureFailPoint": "failCommand", "mode": "off"})", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResult r = RunCommand(client.get(), c.db, c.command);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.code, c.code) << r.error.message;
  }
  // Nothing of the refused settings took effect.
  EXPECT_TRUE(RunCommand(client.get(), "admin", R"({"ping": 1})").ok);
}

TEST_F(MemdbServer, MoreToComeGetsNoReply) {
  RawConnection raw(fixture_.port());
  ASSERT_TRUE(raw.Send(OpMsg(1, R"({"ping": 1, "$db": "admin"})", memdb::kMoreToCome)));
  ASSERT_TRUE(raw.Send(OpMsg(2, R"({"ping": 1, "$db": "admin"})")));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.response_to, 2);
}

TEST_F(MemdbServer, ChecksummedMessages) {
  RawConnection raw(fixture_.port());
  ASSERT_TRUE(raw.Send(OpMsg(1, R"({"ping": 1, "$db": "admin"})", memdb::kChecksumPresent)));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(IntField(*reply->command, "ok"), 1);

  std::vector<uint8_t> bad = OpMsg(2, R"({"ping": 1, "$db": "admin"})", memdb::kChecksumPresent);
  bad.back() ^= 0xff;
  ASSERT_TRUE(raw.Send(bad));
  EXPECT_TRUE(raw.ClosedByPeer());
}

TEST_F(MemdbServer, MalformedOrOversizedMessageClosesTheConnection) {
  {
    RawConnection raw(fixture_.port());
    std::vector<uint8_t> header;
    PutInt32(header, memdb::kMaxMessageSize + 1);
    PutInt32(header, 1);
    PutInt32(header, 0);
    PutInt32(header, memdb::kOpMsg);
    ASSERT_TRUE(raw.Send(header));
    EXPECT_TRUE(raw.ClosedByPeer());
  }
  {
    RawConnection raw(fixture_.port());
    std::vector<uint8_t> msg = OpMsg(1, R"({"ping": 1, "$db": "admin"})");
    msg[memdb::kHeaderSize] |= 1 << 3;  // a required flag bit nobody defined
    ASSERT_TRUE(raw.Send(msg));
    EXPECT_TRUE(raw.ClosedByPeer());
  }
  // The server itself is unharmed.
  ClientPtr client = Authed();
  EXPECT_TRUE(RunCommand(client.get(), "admin", R"({"ping": 1})").ok);
}

TEST_F(MemdbServer, RequestsThatAreWellFormedButWrong) {
  RawConnection raw(fixture_.port());
  ASSERT_TRUE(raw.Send(OpMsg(1, R"({"ping": 1})")));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(IntField(*reply->command, "code"), 40571) << Json(*reply->command);

  std::vector<uint8_t> msg;
  PutInt32(msg, 0);
  PutInt32(msg, 2);
  PutInt32(msg, 0);
  PutInt32(msg, memdb::kOpQuery);
  PutInt32(msg, 0);
  const char ns[] = "queues.tasks";
  msg.insert(msg.end(), ns, ns + sizeof ns);
  PutInt32(msg, 0);
  PutInt32(msg, 1);
  PutDoc(msg, *FromJson(R"({"queue": "mail"})"));
  FixLength(msg);
  ASSERT_TRUE(raw.Send(msg));
  reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->flags & memdb::kQueryFailure, static_cast<uint32_t>(memdb::kQueryFailure));
  EXPECT_TRUE(HasField(*reply->command, "$err")) << Json(*reply->command);
}

TEST_F(MemdbServer, StopClosesOpenConnections) {
  RawConnection raw(fixture_.port());
  ASSERT_TRUE(raw.Send(OpMsg(1, R"({"ping": 1, "$db": "admin"})")));
  ASSERT_TRUE(raw.Receive());
  fixture_.server().Stop();
  EXPECT_TRUE(raw.ClosedByPeer());
  fixture_.server().Stop();  // idempotent
}

}  // namespace
}  // namespace memdb_test
