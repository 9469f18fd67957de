/*
 * Checks a memdb server running inside the test process, from handshake and login to fail points,
 * message framing and size limits. Two kinds of client talk to it: the MongoDB C driver, through
 * Connect and RunCommand, shows what an application would see, while RawConnection sends bytes
 * built by hand, so that a test can break the protocol in ways the driver would not. The SCRAM
 * helpers in the second half compute the client's side of a login, and AuthenticateRaw uses them
 * to log in a raw connection for the later size tests. Fail points belong to the server, not to a
 * connection: one client sets them and another feels them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>
#include <string>
#include <thread>

#include "memdb/scram.h"
#include "support/bson_fields.h"
#include "support/memdb_server.h"
#include "support/proc.h"

namespace memdb_test {
namespace {

using leaseq::test::HasField;
using leaseq::test::IntField;
using leaseq::test::StrField;

// GoogleTest builds a new object of this class for each TEST_F, so each test has its own fixture_.
// A fail point left on, or a server stopped by the test itself, therefore cannot reach the next
// test.
class MemdbServer : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a server that did not start is
  // reported once, with its error, and not as a string of failed connections.
  void SetUp() override { ASSERT_EQ(fixture_.error(), ""); }

  // The argument replaces the default options and is not added to them: Authed("appname=victim")
  // names no mechanism and leaves that choice to the driver.
  ClientPtr Authed(const std::string& options = "authMechanism=SCRAM-SHA-256") {
    return Connect(fixture_.port(), kPassword, options);
  }

  // Runs configureFailPoint on a fresh authenticated client.
  void FailPoint(const char* json) {
    // The client lives only for this call, so the connection under test is not the one that
    // configures. An ASSERT failing in this helper returns from the helper alone; the calling test
    // would go on.
    ClientPtr admin = Authed();
    CommandResult r = RunCommand(admin.get(), "admin", json);
    ASSERT_TRUE(r.ok) << r.error.message;
  }

  ServerFixture fixture_;
};

TEST_F(MemdbServer, AuthenticatesWithEachMechanism) {
  // With the empty options the driver picks the mechanism itself from what the handshake offers,
  // so the third case covers negotiation and the first two a fixed choice.
  for (const char* options : {"authMechanism=SCRAM-SHA-256", "authMechanism=SCRAM-SHA-1", ""}) {
    SCOPED_TRACE(options);
    ClientPtr client = Connect(fixture_.port(), kPassword, options);
    ASSERT_TRUE(client);
    // serverStatus needs an authenticated connection, unlike ping.
    CommandResult r = RunCommand(client.get(), "admin", R"({"serverStatus": 1})");
    EXPECT_TRUE(r.ok) << r.error.message;
    EXPECT_EQ(StrField(*r.reply, "version"), "5.0.0");
    // A lower bound, because only the asking connection is sure to be counted; a driver or an
    // earlier round of the loop may have others open.
    EXPECT_GE(IntField(*r.reply, "connections.current"), 1);
  }
}

TEST_F(MemdbServer, WrongCredentialsFailAuthentication) {
  // The last case has the right password and the wrong database, so it shows that a user is looked
  // up by database as well as by name.
  struct Case {
    const char* password;
    const char* options;
  } cases[] = {
      {"not the password", "authMechanism=SCRAM-SHA-256"},
      {"not the password", "authMechanism=SCRAM-SHA-1"},
      {"not the password", ""},
      {kPassword, "authSource=queues"},  // the user lives in "admin" only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ClientPtr client = Connect(fixture_.port(), c.password, c.options);
    // The server answers ping without a login, so a failure here comes from the authentication the
    // driver performs before it sends the command.
    CommandResult r = RunCommand(client.get(), "admin", R"({"ping": 1})");
    EXPECT_FALSE(r.ok);
    // The driver reports the server's AuthenticationFailed under its own code.
    EXPECT_EQ(r.error.code, static_cast<uint32_t>(MONGOC_ERROR_CLIENT_AUTHENTICATE));
    // The text is the same for a wrong password and for an unknown user, so the answer does not
    // tell which of the two it was.
    EXPECT_EQ(std::string(r.error.message), "Authentication failed.");
  }
}

TEST_F(MemdbServer, PasswordIsSaslPreparedForSha256Only) {
  // U+00AD (soft hyphen) maps to nothing under SASLprep, so "pass\u00ADword" and
  // "password" are one password for SCRAM-SHA-256; SCRAM-SHA-1 uses the bytes as given.
  memdb::Server server("pass\xC2\xADword");
  // This test needs a password of its own and so a second server beside the fixture's. Port 0 lets
  // the system pick a free port, which is why Port() is read only after Listen.
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();
  {
    // Both clients send the plain "password". It matches the prepared form of the server's
    // password under SCRAM-SHA-256, but under SCRAM-SHA-1 the two extra bytes of the soft hyphen
    // make it a different one.
    ClientPtr sha256 = Connect(server.Port(), "password", "authMechanism=SCRAM-SHA-256");
    CommandResult r = RunCommand(sha256.get(), "admin", R"({"serverStatus": 1})");
    EXPECT_TRUE(r.ok) << r.error.message;
    ClientPtr sha1 = Connect(server.Port(), "password", "authMechanism=SCRAM-SHA-1");
    r = RunCommand(sha1.get(), "admin", R"({"serverStatus": 1})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(std::string(r.error.message), "Authentication failed.");
  }
  // The block above ends first, so both clients are gone before their server stops.
  server.Stop();
}

TEST_F(MemdbServer, HandshakeAnswersSpeculativeScramAndMechanisms) {
  RawConnection raw(fixture_.port());
  ASSERT_TRUE(raw.connected());
  // The client-first message of SCRAM-SHA-256 with the nonce "abc".
  std::string start = memdb::Base64Encode("n,,n=mongo,r=abc");
  // The user is named as database.user in saslSupportedMechs, and the client-first message goes
  // along as extended JSON binary. One request thus asks for the limits, the mechanisms and the
  // first SCRAM reply.
  std::string hello = R"({"hello": 1, "saslSupportedMechs": "admin.mongo", "$db": "admin",
      "speculativeAuthenticate": {"saslStart": 1, "mechanism": "SCRAM-SHA-256", "db": "admin",
        "payload": {"$binary": {"base64": ")" +
                      start + R"(", "subType": "00"}}}})";
  ASSERT_TRUE(raw.Send(OpMsg(7, hello.c_str())));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  // A reply carries the id of its request, 7 here. The raw tests rely on this to tell which
  // message was answered.
  EXPECT_EQ(reply->header.response_to, 7);
  const bson_t& doc = *reply->command;
  EXPECT_EQ(IntField(doc, "maxWireVersion"), 13) << RelaxedJson(doc);
  EXPECT_EQ(IntField(doc, "maxBsonObjectSize"), 16777216);
  EXPECT_EQ(IntField(doc, "maxMessageSizeBytes"), 48000000);
  EXPECT_EQ(IntField(doc, "maxWriteBatchSize"), 100000);
  EXPECT_EQ(IntField(doc, "logicalSessionTimeoutMinutes"), 30);
  EXPECT_TRUE(HasField(doc, "isWritablePrimary"));
  // The search text follows libbson's JSON layout, with spaces around the colon and inside the
  // brackets, and it fixes the order of the two mechanisms too.
  EXPECT_NE(RelaxedJson(doc).find(R"("saslSupportedMechs" : [ "SCRAM-SHA-1", "SCRAM-SHA-256" ])"),
            std::string::npos)
      << RelaxedJson(doc);
  EXPECT_EQ(IntField(doc, "speculativeAuthenticate.conversationId"), 1) << RelaxedJson(doc);

  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, &doc) &&
              bson_iter_find_descendant(&it, "speculativeAuthenticate.payload", &it) &&
              BSON_ITER_HOLDS_BINARY(&it));
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&it, nullptr, &len, &data);
  // The iterator hands out a pointer into the reply document, without a terminating NUL, so the
  // text is copied by its length.
  std::string server_first(reinterpret_cast<const char*>(data), len);
  // The server's nonce extends the client's, then salt and the iteration count.
  EXPECT_EQ(server_first.rfind("r=abc", 0), 0u) << server_first;
  EXPECT_NE(server_first.find(",s="), std::string::npos);
  EXPECT_NE(server_first.find(",i=15000"), std::string::npos);
}

TEST_F(MemdbServer, LegacyHandshakeOverOpQuery) {
  RawConnection raw(fixture_.port());
  std::vector<uint8_t> msg;
  // OP_QUERY is laid out by hand: the header's length, request id 3, response-to and opcode, then
  // flags, namespace, skip, return count and the document. The length starts as 0 because it is
  // known only at the end, when FixLength is called.
  PutInt32(msg, 0);
  PutInt32(msg, 3);
  PutInt32(msg, 0);
  PutInt32(msg, memdb::kOpQuery);
  PutInt32(msg, 0);
  const char ns[] = "admin.$cmd";
  // sizeof counts the terminating NUL, which the wire format needs after the namespace:
  // "admin.$cmd" goes out as 11 bytes.
  msg.insert(msg.end(), ns, ns + sizeof ns);
  PutInt32(msg, 0);
  PutInt32(msg, -1);
  PutDoc(msg, *Bson(R"({"isMaster": 1, "helloOk": true})"));
  FixLength(msg);
  ASSERT_TRUE(raw.Send(msg));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.op_code, memdb::kOpReply);
  EXPECT_EQ(reply->header.response_to, 3);
  ASSERT_TRUE(reply->command);
  // The legacy command is answered with its own field name, "ismaster", where the hello test above
  // finds "isWritablePrimary".
  EXPECT_NE(RelaxedJson(*reply->command).find(R"("ismaster" : true)"), std::string::npos)
      << RelaxedJson(*reply->command);
  EXPECT_NE(RelaxedJson(*reply->command).find(R"("helloOk" : true)"), std::string::npos);
}

TEST_F(MemdbServer, CommandsBeforeAuthentication) {
  RawConnection raw(fixture_.port());
  // All cases share one connection that never logs in, so a refused command must leave it open for
  // the next. The order matters at the end: saslContinue finds no session only if the failed
  // saslStart before it left none behind.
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
      EXPECT_EQ(IntField(doc, "ok"), 1) << RelaxedJson(doc);
    } else {
      EXPECT_EQ(IntField(doc, "ok"), 0) << RelaxedJson(doc);
      EXPECT_EQ(IntField(doc, "code"), c.code) << RelaxedJson(doc);
      // Code and text are both compared, since the driver hands both on to its callers.
      EXPECT_EQ(StrField(doc, "errmsg"), c.errmsg);
    }
  }
}

TEST_F(MemdbServer, UnknownCommandAfterAuthentication) {
  ClientPtr client = Authed();
  // An unknown command gets code 59 here as it does before login, and the buildInfo that follows
  // shows that the client is still usable after the error.
  CommandResult r = RunCommand(client.get(), "admin", R"({"frobnicate": 1})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.code, 59u);
  EXPECT_EQ(std::string(r.error.message), "no such command: 'frobnicate'");
  r = RunCommand(client.get(), "admin", R"({"buildInfo": 1})");
  EXPECT_TRUE(r.ok);
  EXPECT_NE(RelaxedJson(*r.reply).find(R"("versionArray" : [ 5, 0, 0, 0 ])"), std::string::npos)
      << RelaxedJson(*r.reply);
}

TEST_F(MemdbServer, FailPointModes) {
  ClientPtr client = Authed();
  // Each ping goes through the one long-lived client, while FailPoint configures through clients
  // of its own, so the setting has to cross connections to be seen.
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

  // Replaces the alwaysOn setting without an "off" in between. With times 2, the first two pings
  // use up the count and the third succeeds.
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 2},
                "data": {"failCommands": ["ping"], "errorCode": 8}})");
  expect_failure(ping());
  expect_failure(ping());
  EXPECT_TRUE(ping().ok) << "the third ping is past the count";

  FailPoint(R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
                "data": {"failCommands": ["ping"], "errorCode": 8}})");
  // No ping is sent between the two calls, so the success below is due to "off" and not to a
  // used-up count.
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
  // FailPoint logs in with a new client and sends configureFailPoint, and the active point lists
  // all of these commands. It could not be switched off if the server did not exempt them.
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": "off"})");
  EXPECT_TRUE(RunCommand(client.get(), "admin", R"({"ping": 1})").ok);
}

TEST_F(MemdbServer, FailPointClosesConnectionAndClientRecovers) {
  ClientPtr client = Authed();
  // Makes sure the connection is open and logged in, so that the failing ping below loses a
  // working connection rather than failing to get one.
  ASSERT_TRUE(RunCommand(client.get(), "admin", R"({"ping": 1})").ok);
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["ping"], "closeConnection": true}})");
  CommandResult r = RunCommand(client.get(), "admin", R"({"ping": 1})");
  EXPECT_FALSE(r.ok);
  // The server sends no error document in this case, so the driver reports a stream error of its
  // own and not a server code.
  EXPECT_EQ(r.error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << r.error.message;
  // The same client object has to reconnect and log in again by itself. The count of 1 is used up,
  // so nothing stops this ping.
  r = RunCommand(client.get(), "admin", R"({"ping": 1})");
  EXPECT_TRUE(r.ok) << r.error.message;
}

TEST_F(MemdbServer, FailPointBlocksThenProceedsOrFails) {
  ClientPtr client = Authed();
  // Without an errorCode a blocked command is only delayed and then runs as usual; with one, as in
  // the second half, it fails after the delay. The results are checked, not the time taken.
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
  // The driver sends the appname option in its handshake, and the fail point is matched against
  // that name. Both clients send the same ping, so the name alone decides which one fails.
  ClientPtr other = Authed("appname=bystander");
  ClientPtr victim = Authed("appname=victim");
  EXPECT_TRUE(RunCommand(other.get(), "admin", R"({"ping": 1})").ok);
  EXPECT_EQ(RunCommand(victim.get(), "admin", R"({"ping": 1})").error.code, 8u);
}

TEST_F(MemdbServer, FailPointRefusesWhatItDoesNotSupport) {
  ClientPtr client = Authed();
  // The client is logged in throughout, so code 13 in the last case comes from using a database
  // other than admin. The cases with code 2 are settings refused as a whole: an unknown mode, an
  // unsupported field, a block without a time, another point's name.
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
  // kMoreToCome tells the server that the sender expects no answer. The second ping makes that
  // testable without waiting for a timeout: had the first been answered, its reply would arrive
  // before the one to id 2.
  ASSERT_TRUE(raw.Send(OpMsg(1, R"({"ping": 1, "$db": "admin"})", memdb::kMoreToCome)));
  ASSERT_TRUE(raw.Send(OpMsg(2, R"({"ping": 1, "$db": "admin"})")));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.response_to, 2);
}

// Messages are framed by their lengths whatever the receives bring: several in one send,
// one cut in the middle of its header, one larger than a receive's chunk.
TEST_F(MemdbServer, MessagesSentTogetherOrInPiecesAreEachAnswered) {
  RawConnection raw(fixture_.port());
  std::vector<uint8_t> bytes;
  for (int32_t id = 1; id <= 3; ++id) {
    std::vector<uint8_t> m = OpMsg(id, R"({"ping": 1, "$db": "admin"})");
    bytes.insert(bytes.end(), m.begin(), m.end());
  }
  const std::string padding(10000, 'x');
  const std::string big = R"({"ping": 1, "pad": ")" + padding + R"(", "$db": "admin"})";
  std::vector<uint8_t> m = OpMsg(4, big.c_str());
  bytes.insert(bytes.end(), m.begin(), m.end());
  // The first three whole and 9 bytes of the fourth's header; its rest a moment later.
  const size_t cut = bytes.size() - m.size() + 9;
  // The cut falls inside the 16-byte header of the fourth message, after its length, its request
  // id and one byte of the third field. The server then knows how long the message is but does not
  // yet have a whole header.
  ASSERT_TRUE(raw.Send(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)));
  // The three replies are read before the rest is sent, so the server must answer complete
  // messages while a partial one is still waiting.
  for (int32_t id = 1; id <= 3; ++id) {
    std::optional<memdb::Message> reply = raw.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.response_to, id);
  }
  // Gives the server time to take in the fragment by itself; without the pause both parts could
  // arrive in one receive and the split would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(raw.Send(std::vector<uint8_t>(bytes.begin() + cut, bytes.end())));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.response_to, 4);
}

TEST_F(MemdbServer, ChecksummedMessages) {
  RawConnection raw(fixture_.port());
  ASSERT_TRUE(raw.Send(OpMsg(1, R"({"ping": 1, "$db": "admin"})", memdb::kChecksumPresent)));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(IntField(*reply->command, "ok"), 1);

  std::vector<uint8_t> bad = OpMsg(2, R"({"ping": 1, "$db": "admin"})", memdb::kChecksumPresent);
  // The checksum is the last field of the message, so this damages only the checksum and leaves a
  // valid ping. Such a message gets no error reply: the connection is closed.
  bad.back() ^= 0xff;
  ASSERT_TRUE(raw.Send(bad));
  EXPECT_TRUE(raw.ClosedByPeer());
}

TEST_F(MemdbServer, MalformedOrOversizedMessageClosesTheConnection) {
  {
    RawConnection raw(fixture_.port());
    // Only the header is sent, so the server must decide from the announced length, without
    // waiting for a body that never comes.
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
    // The flags follow the header in little-endian order, so this index is their lowest byte. The
    // length stays correct, and the flag alone is what the server objects to.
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
  // Without "$db" the server cannot tell which database is meant, but the framing is intact, so it
  // answers with an error and the same connection serves the rest of this test.
  ASSERT_TRUE(raw.Send(OpMsg(1, R"({"ping": 1})")));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(IntField(*reply->command, "code"), 40571) << RelaxedJson(*reply->command);

  std::vector<uint8_t> msg;
  PutInt32(msg, 0);
  PutInt32(msg, 2);
  PutInt32(msg, 0);
  // This is a legacy query on an ordinary collection, not on "$cmd". It is refused in the legacy
  // manner, with a failure flag in the reply and the text under "$err".
  PutInt32(msg, memdb::kOpQuery);
  PutInt32(msg, 0);
  const char ns[] = "queues.tasks";
  msg.insert(msg.end(), ns, ns + sizeof ns);
  PutInt32(msg, 0);
  PutInt32(msg, 1);
  PutDoc(msg, *Bson(R"({"queue": "mail"})"));
  FixLength(msg);
  ASSERT_TRUE(raw.Send(msg));
  reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->flags & memdb::kQueryFailure, static_cast<uint32_t>(memdb::kQueryFailure));
  EXPECT_TRUE(HasField(*reply->command, "$err")) << RelaxedJson(*reply->command);

  // Nesting past the limit is answered, not dropped: a driver would otherwise take
  // one bad document for a broken server.
  leaseq::BsonPtr nested = leaseq::NewBson();
  // Each round wraps the document in one more array. Starting from one empty level, kMaxBsonDepth
  // rounds give kMaxBsonDepth + 1 levels, and the command document around them adds another.
  // bson_append_array copies the child, so the old one can be freed when nested is reassigned.
  for (int i = 0; i < memdb::kMaxBsonDepth; ++i) {
    leaseq::BsonPtr outer = leaseq::NewBson();
    bson_append_array(outer.get(), "0", 1, nested.get());
    nested = std::move(outer);
  }
  leaseq::BsonPtr deep = Bson(R"({"ping": 1, "$db": "admin"})");
  bson_append_array(deep.get(), "x", 1, nested.get());
  // OpMsg takes JSON text, so for a document built in memory the message is put together here: the
  // start, a 0 byte for the section kind, the document, and then the length.
  std::vector<uint8_t> deep_msg = OpMsgStart(3, 0);
  deep_msg.push_back(0);
  PutDoc(deep_msg, *deep);
  FixLength(deep_msg);
  ASSERT_TRUE(raw.Send(deep_msg));
  reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(IntField(*reply->command, "code"), 15) << RelaxedJson(*reply->command);
  EXPECT_EQ(StrField(*reply->command, "codeName"), "Overflow");
}

TEST_F(MemdbServer, StopClosesOpenConnections) {
  RawConnection raw(fixture_.port());
  ASSERT_TRUE(raw.Send(OpMsg(1, R"({"ping": 1, "$db": "admin"})")));
  // Waiting for the reply proves that the server has accepted and served this connection, so Stop
  // has a live connection to close.
  ASSERT_TRUE(raw.Receive());
  fixture_.server().Stop();
  EXPECT_TRUE(raw.ClosedByPeer());
  fixture_.server().Stop();  // idempotent
}

TEST_F(MemdbServer, StopEndsACommandStalledByTheFailPoint) {
  // 86400000 ms is 24 * 60 * 60 * 1000, one day, so the test can end in time only if Stop breaks
  // off the wait.
  const char* stall = R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
                          "data": {"failCommands": ["ping"], "blockConnection": true,
                                   "blockTimeMS": 86400000}})";
  ClientPtr admin = Authed();
  ASSERT_TRUE(RunCommand(admin.get(), "admin", stall).ok);
  RawConnection raw(fixture_.port());
  ASSERT_TRUE(raw.Send(OpMsg(1, R"({"ping": 1, "$db": "admin"})")));
  // Reconfiguring reports how often the point was entered since the last time.
  for (int i = 0; i < 3000; ++i) {  // hang guard only
    // Sends the same setting again, which reads the counter and keeps the point armed in case the
    // ping has not arrived yet. A count above 0 means the ping has entered the stall, and only
    // then does Stop meet the situation under test. The guard gives up after about 3000 * 10 ms,
    // or 30 seconds.
    CommandResult r = RunCommand(admin.get(), "admin", stall);
    if (IntField(*r.reply, "count") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  admin.reset();
  fixture_.server().Stop();  // returns although the ping is stalled for a day
  // The stalled ping must end without an answer; a reply here would mean that it had been carried
  // out after all.
  EXPECT_FALSE(raw.Receive());
}

// The client side of SCRAM-SHA-256, to drive the exchange step by step.
std::vector<uint8_t> Hmac256(const std::vector<uint8_t>& key, const std::string& data) {
  // A SHA-256 digest is 32 bytes and HMAC writes straight into the buffer, so it needs its full
  // size beforehand.
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// Builds the client-final message from the server's challenge and stores in server_signature the
// answer an honest server must give. PBKDF2 turns password, salt and iteration count into the
// salted password, from which both the client's proof and the server's signature are derived. The
// password is used as it is, without SASLprep, so callers need one that SASLprep would not change.
std::string ClientFinal(const std::string& client_first_bare, const std::string& server_first,
                        const std::string& password, std::string* server_signature) {
  std::string nonce, salt;
  int iterations = 0;
  // Walks the comma-separated parts. In "r=abcX,s=AA==,i=15000" the first comma is at 6, so the
  // next part starts at 7 and the last at 14. There find returns npos, substr takes the rest, and
  // setting at to npos ends the loop.
  for (size_t at = 0; at < server_first.size();) {
    size_t comma = server_first.find(',', at);
    std::string part = server_first.substr(at, comma - at);
    // The value is cut off after the two-character prefix and not at the last "=", because a
    // base64 salt may itself end in "=".
    if (part.rfind("r=", 0) == 0) nonce = part.substr(2);
    if (part.rfind("s=", 0) == 0) salt = memdb::Base64Decode(part.substr(2)).value_or("");
    if (part.rfind("i=", 0) == 0) iterations = std::stoi(part.substr(2));
    at = comma == std::string::npos ? comma : comma + 1;
  }
  std::vector<uint8_t> salted(32);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), 32, salted.data());
  std::vector<uint8_t> client_key = Hmac256(salted, "Client Key");
  std::vector<uint8_t> stored(32);
  SHA256(client_key.data(), client_key.size(), stored.data());
  // "biws" is base64 for "n,,", the header sent in front of the client-first message. The server
  // compares the two, so a caller that starts with another header cannot use this function.
  std::string without_proof = "c=biws,r=" + nonce;
  // Both sides sign this same text, joined from the messages exactly as they were sent; one
  // differing byte makes the proof fail.
  std::string auth = client_first_bare + "," + server_first + "," + without_proof;
  std::vector<uint8_t> signature = Hmac256(stored, auth);
  std::string proof(32, '\0');
  // The XOR hides the client key. A server holding only the stored key computes the same
  // signature, XORs it away, and checks that the hash of the result is the stored key.
  for (size_t i = 0; i < 32; ++i) proof[i] = static_cast<char>(client_key[i] ^ signature[i]);
  std::vector<uint8_t> server_sig = Hmac256(Hmac256(salted, "Server Key"), auth);
  *server_signature = "v=" + memdb::Base64Encode(std::string(server_sig.begin(), server_sig.end()));
  return without_proof + ",p=" + memdb::Base64Encode(proof);
}

std::string Binary(const std::string& bytes) {
  return R"({"$binary": {"base64": ")" + memdb::Base64Encode(bytes) + R"(", "subType": "00"}})";
}

std::string PayloadOf(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, "payload") || !BSON_ITER_HOLDS_BINARY(&it)) return "<none>";
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&it, nullptr, &len, &data);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Runs the login message by message, first in its two valid forms and then with one part of the
// client-final message altered at a time.
TEST_F(MemdbServer, ScramConversationStepByStep) {
  enum class Tamper { kNone, kProof, kNonce, kChannelBinding };
  struct Case {
    const char* name;
    bool skip_empty_exchange;
    Tamper tamper;
  } cases[] = {
      {"with the final empty step", false, Tamper::kNone},
      {"skipping the empty step", true, Tamper::kNone},
      {"wrong proof", true, Tamper::kProof},
      {"nonce not the server's", true, Tamper::kNonce},
      {"channel binding not the header sent", true, Tamper::kChannelBinding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so a login from an earlier case cannot make authenticated()
    // true in a later one.
    RawConnection raw(fixture_.port());
    int32_t id = 0;
    auto run = [&](const std::string& json) {
      EXPECT_TRUE(raw.Send(OpMsg(++id, json.c_str())));
      std::optional<memdb::Message> m = raw.Receive();
      // A closed connection yields an empty document instead of a null pointer, so the callers can
      // look up fields without a check and fail on the missing value.
      return m ? std::move(m->command) : leaseq::NewBson();
    };
    auto authenticated = [&] {
      // serverStatus serves as the probe because it is refused before login, whereas ping would be
      // answered either way.
      return IntField(*run(R"({"serverStatus": 1, "$db": "admin"})"), "ok") == 1;
    };

    const std::string first_bare = "n=mongo,r=fyko+d2lbbFgONRv9qkxdawL";
    std::string options =
        c.skip_empty_exchange ? R"(, "options": {"skipEmptyExchange": true})" : "";
    leaseq::BsonPtr start =
        run(R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "$db": "admin", "payload": )" +
            Binary("n,," + first_bare) + options + "}");
    ASSERT_EQ(IntField(*start, "ok"), 1) << RelaxedJson(*start);
    EXPECT_EQ(IntField(*start, "done"), 0);
    std::string server_first = PayloadOf(*start);

    std::string expected_signature;
    std::string final_message =
        ClientFinal(first_bare, server_first, kPassword, &expected_signature);
    // The 32-byte proof is 44 base64 characters with one "=" at the end. The last character before
    // the "=" has two unused bits, so a change there might decode to the same proof; five from the
    // end, each bit counts. Should the change leave the base64 alphabet, as "A" to "@" does, the
    // message must be refused just the same.
    if (c.tamper == Tamper::kProof) final_message[final_message.size() - 5] ^= 1;
    if (c.tamper == Tamper::kNonce) {
      // The nonce ends in a random character: change it to one it surely is not.
      char& last = final_message[final_message.find(",p=") - 1];
      // Picks a replacement that differs from whatever the character was, so the nonce is changed
      // in each run although the server chooses it at random.
      last = last == 'Q' ? 'R' : 'Q';
    }
    if (c.tamper == Tamper::kChannelBinding) final_message.replace(0, 6, "c=eSws");  // "y,,"
    leaseq::BsonPtr cont =
        run(R"({"saslContinue": 1, "conversationId": 1, "$db": "admin", "payload": )" +
            Binary(final_message) + "}");
    if (c.tamper != Tamper::kNone) {
      EXPECT_EQ(IntField(*cont, "code"), 18) << RelaxedJson(*cont);
      EXPECT_EQ(StrField(*cont, "errmsg"), "Authentication failed.");
      // The refused login leaves the connection open, so the probe gets an answer, and that answer
      // must still be a refusal.
      EXPECT_FALSE(authenticated());
      continue;
    }
    ASSERT_EQ(IntField(*cont, "ok"), 1) << RelaxedJson(*cont);
    EXPECT_EQ(PayloadOf(*cont), expected_signature) << "server proves it knows the password";
    // Unless the client asked to skip it, the server's signature comes with done false, and one
    // more saslContinue with an empty payload is needed before the connection counts as logged in.
    if (!c.skip_empty_exchange) {
      EXPECT_EQ(IntField(*cont, "done"), 0);
      EXPECT_FALSE(authenticated()) << "not before the exchange is done";
      cont = run(R"({"saslContinue": 1, "conversationId": 1, "$db": "admin", "payload": )" +
                 Binary("") + "}");
      ASSERT_EQ(IntField(*cont, "ok"), 1) << RelaxedJson(*cont);
    }
    EXPECT_EQ(IntField(*cont, "done"), 1);
    EXPECT_TRUE(authenticated());
  }
}

// Authenticates `raw` with SCRAM-SHA-256 in one round trip past the start; false on failure.
bool AuthenticateRaw(RawConnection& raw) {
  // A fixed client nonce will do here, because the server adds its own part to it for each
  // conversation.
  const std::string first_bare = "n=mongo,r=rOprNGfwEbeRWgbNEkqO";
  std::string start = R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "$db": "admin",
                          "options": {"skipEmptyExchange": true}, "payload": )" +
                      Binary("n,," + first_bare) + "}";
  if (!raw.Send(OpMsg(1, start.c_str()))) return false;
  std::optional<memdb::Message> first = raw.Receive();
  if (!first) return false;
  std::string signature;
  std::string cont =
      R"({"saslContinue": 1, "conversationId": 1, "$db": "admin", "payload": )" +
      Binary(ClientFinal(first_bare, PayloadOf(*first->command), kPassword, &signature)) + "}";
  if (!raw.Send(OpMsg(2, cont.c_str()))) return false;
  std::optional<memdb::Message> done = raw.Receive();
  // A refusal has no "done" of 1, so a failed login and a lost connection both come back as false.
  return done && IntField(*done->command, "done") == 1;
}

// A header announcing `length` bytes of OP_MSG.
std::vector<uint8_t> HeaderOnly(int32_t length) {
  // The length in a header includes the header itself: HeaderOnly(65536) promises 65520 more
  // bytes, which the caller may send later or leave out.
  std::vector<uint8_t> header;
  PutInt32(header, length);
  PutInt32(header, 1);
  PutInt32(header, 0);
  PutInt32(header, memdb::kOpMsg);
  return header;
}

TEST_F(MemdbServer, BeforeAuthenticationOnlySmallMessagesAreRead) {
  struct Case {
    const char* name;
    int32_t length;
    bool closed;
  } cases[] = {
      {"64 KiB is the largest", 64 * 1024, false},
      {"one byte more", 64 * 1024 + 1, true},
      {"the authenticated limit", memdb::kMaxMessageSize, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(fixture_.port());
    ASSERT_TRUE(raw.Send(HeaderOnly(c.length)));
    if (c.closed) {
      EXPECT_TRUE(raw.ClosedByPeer());
      continue;
    }
    // A whole ping padded to the limit is answered.
    leaseq::BsonPtr ping = Bson(R"({"ping": 1, "$db": "admin"})");
    // Computes the padding that makes the message exactly c.length bytes: 16 for the header, 4 for
    // the flags, 1 for the section kind, the unpadded ping, and 10 for the new field (type 1,
    // "pad" with NUL 4, string length 4, final NUL 1). The ping takes 30 bytes, so 65536 leaves
    // 65475 for the padding.
    std::string pad(static_cast<size_t>(c.length) - memdb::kHeaderSize - 4 - 1 - ping->len - 10,
                    'p');
    bson_append_utf8(ping.get(), "pad", -1, pad.data(), static_cast<int>(pad.size()));
    std::vector<uint8_t> body;
    PutInt32(body, 0);  // flags
    body.push_back(0);
    PutDoc(body, *ping);
    // Guards the arithmetic above: with one byte too few the server would wait for more, and with
    // one too many it would take the extra byte for the next message.
    ASSERT_EQ(memdb::kHeaderSize + body.size(), static_cast<size_t>(c.length));
    ASSERT_TRUE(raw.Send(body));
    std::optional<memdb::Message> reply = raw.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(IntField(*reply->command, "ok"), 1) << RelaxedJson(*reply->command);
  }
}

TEST_F(MemdbServer, AuthenticatedMessagesGrowOnlyWithTheBytesThatArrive) {
  // Each connection announces the largest message and sends a few bytes of it.
  constexpr int kConnections = 20;
  std::vector<std::unique_ptr<RawConnection>> raws;
  // The server runs in this very process, so the process's resident memory includes its receive
  // buffers. The value is taken before the first connection, so that growth is measured from
  // there.
  const long before = leaseq::test::ProcStatus(getpid(), "VmRSS");
  for (int i = 0; i < kConnections; ++i) {
    raws.push_back(std::make_unique<RawConnection>(fixture_.port()));
    ASSERT_TRUE(AuthenticateRaw(*raws.back())) << "connection " << i;
    std::vector<uint8_t> start = HeaderOnly(memdb::kMaxMessageSize);
    // These four zero bytes are the flags of the message, which makes them the first part of the
    // announced body.
    PutInt32(start, 0);
    ASSERT_TRUE(raws.back()->Send(start));
  }
  // Allocating the announced length shows within moments; growing with the data never
  // does. Half the announced total leaves room for sanitizer runtimes' own memory.
  constexpr long kLimitKib = kConnections * (memdb::kMaxMessageSize / 1024) / 2;
  long grown = 0;
  // Samples for up to 50 * 20 ms, one second, and stops early once the limit is reached. If
  // kMaxMessageSize is the 48000000 of the handshake, the limit is 20 * 46875 / 2 = 468750 KiB.
  for (int i = 0; i < 50 && grown < kLimitKib; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    grown = leaseq::test::ProcStatus(getpid(), "VmRSS") - before;
  }
  EXPECT_LT(grown, kLimitKib) << "kB resident after " << kConnections << " announced "
                              << memdb::kMaxMessageSize << "-byte messages";

  // A message that does arrive whole, in pieces, is still read and answered.
  RawConnection& raw = *raws.front();
  leaseq::BsonPtr ping = Bson(R"({"ping": 1, "$db": "admin"})");
  std::string pad(
      static_cast<size_t>(memdb::kMaxMessageSize) - memdb::kHeaderSize - 4 - 1 - ping->len - 10,
      'p');
  std::vector<uint8_t> body;
  body.push_back(0);
  leaseq::BsonPtr padded = Bson(R"({"ping": 1, "$db": "admin"})");
  bson_append_utf8(padded.get(), "pad", -1, pad.data(), static_cast<int>(pad.size()));
  PutDoc(body, *padded);
  ASSERT_EQ(memdb::kHeaderSize + 4 + body.size(), static_cast<size_t>(memdb::kMaxMessageSize));
  // Sends the body in pieces of 1 MiB, the last one shorter, so the server's buffer has to grow
  // many times before the message is complete.
  for (size_t at = 0; at < body.size(); at += 1 << 20) {
    ASSERT_TRUE(raw.Send(std::vector<uint8_t>(
        body.begin() + static_cast<std::ptrdiff_t>(at),
        body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), at + (1 << 20))))));
  }
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  // Larger than the largest document: refused with an answer, the connection kept.
  EXPECT_EQ(IntField(*reply->command, "code"), 10334) << RelaxedJson(*reply->command);
}

leaseq::BsonPtr DocumentOfSize(size_t size) {
  leaseq::BsonPtr doc = leaseq::NewBson();
  // The overhead is 13 bytes: document length 4, type 1, "s" with NUL 2, string length 4, string
  // NUL 1 and document end 1. A size of 17825792 gives 17825779 filler characters. The size must
  // be at least 13, since the unsigned subtraction would wrap below that.
  std::string filler(size - 4 - 1 - 2 - 4 - 1 - 1, 'x');  // {"s": "xx..."}
  bson_append_utf8(doc.get(), "s", -1, filler.data(), static_cast<int>(filler.size()));
  return doc;
}

TEST_F(MemdbServer, DocumentSizeLimits) {
  // The driver allows a command 16 KiB over the maxBsonObjectSize of the handshake and
  // refuses larger documents itself.
  ClientPtr client = Authed();
  mongoc_collection_t* coll = mongoc_client_get_collection(client.get(), "queues", "tasks");
  // 17 MiB is 17825792 bytes, well over the driver's bound of 16777216 + 16384 = 16793600, so the
  // driver refuses the document itself.
  leaseq::BsonPtr big = DocumentOfSize(17 * 1024 * 1024);
  ASSERT_EQ(big->len, 17u * 1024 * 1024);
  bson_error_t error;
  EXPECT_FALSE(mongoc_collection_insert_one(coll, big.get(), nullptr, nullptr, &error));
  EXPECT_NE(std::string(error.message).find("max is 16777216"), std::string::npos) << error.message;
  // The collection handle refers to its client, so it is released while the client still exists.
  mongoc_collection_destroy(coll);

  // A client that sends one anyway gets the server's refusal, and keeps its connection.
  RawConnection raw(fixture_.port());
  ASSERT_TRUE(AuthenticateRaw(raw));
  std::vector<uint8_t> msg = OpMsgStart(1, 0);
  msg.push_back(0);
  PutDoc(msg, *Bson(R"({"insert": "tasks", "$db": "queues"})"));
  // A 1 byte starts a document sequence, the section in which drivers send the documents of an
  // insert. The oversized document thus arrives outside the command body, and its size has to be
  // checked there too.
  msg.push_back(1);
  leaseq::BsonPtr over = DocumentOfSize(memdb::kMaxInternalBsonSize + 1);
  // The section's size counts its own 4 bytes, the name with its NUL (10 for "documents") and the
  // document, but not the kind byte before it.
  PutInt32(msg, static_cast<int32_t>(4 + sizeof "documents" + over->len));
  const char id[] = "documents";
  msg.insert(msg.end(), id, id + sizeof id);
  PutDoc(msg, *over);
  FixLength(msg);
  ASSERT_TRUE(raw.Send(msg));
  std::optional<memdb::Message> reply = raw.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(IntField(*reply->command, "code"), 10334) << RelaxedJson(*reply->command);
  EXPECT_EQ(StrField(*reply->command, "codeName"), "BSONObjectTooLarge");
  // A ping on the same connection shows that the server read the refused message to its end;
  // leftover bytes would be taken for the next header.
  ASSERT_TRUE(raw.Send(OpMsg(2, R"({"ping": 1, "$db": "admin"})")));
  EXPECT_TRUE(raw.Receive());
}

}  // namespace
}  // namespace memdb_test
