// build/leaseq with LEASEQ_TOKENS_FILE: SIGHUP reads the file again, revoking and adding
// tokens, and a file that cannot be used then keeps the tokens in use; without the file
// SIGHUP ends the process as it always did. LEASEQ_MAX_BODY_BYTES reaches the server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "system/service.h"

namespace leaseq::systest {
namespace {

using namespace std::chrono_literals;

// Runs a leaseq service for each test and checks it from outside, through HTTP statuses, stderr
// text, the exit code and the queue's rows. The token tests write a file of SHA-256 digests, while
// requests carry the plain token, so a put succeeds only if the server hashes it to a listed
// digest. Each reload follows one order: change the file, send SIGHUP, wait for the stderr line,
// then probe with puts. The body limit test sends one body that fits and two that don't, then
// checks metrics and stored messages.
std::string Sha256Hex(std::string_view text) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : d) hex += {kHex[c >> 4], kHex[c & 15]};
  return hex;
}

// The status of a put to queue "mail" as `token`, on a connection of its own.
int PutAs(const std::string& token, const std::string& body = "{}") {
  // -1 stands for a failed connect, send or read, so it can't be mistaken for an HTTP status.
  std::unique_ptr<rawhttp::Client> c = Connect();
  if (!c) return -1;
  const std::string req =
      "POST /api/v1/put HTTP/1.1\r\nHost: t\r\nqueue: mail\r\n"
      "Authorization: Bearer " +
      token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!c->Send(req)) return -1;
  std::optional<rawhttp::Response> r = c->ReadResponse();
  return r ? r->status : -1;
}

void Write(const std::string& path, const std::string& text) {
  const std::string next = path + ".new";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(next) << text;
  std::filesystem::rename(next, path);  // whole, as an editor or a deployment writes it
}

TEST(TokensReload, SighupRevokesAndAddsAndABadFileKeepsTheTokensInUse) {
  const std::string path =
      std::filesystem::temp_directory_path().string() + "/leaseq-tokens-" + test::RandomToken(10);
  Write(path, Sha256Hex("tok-kept") + " put mail\n" + Sha256Hex("tok-revoked") + " put *\n");
  Service::Options options;
  options.extra_env = {"LEASEQ_TOKENS_FILE=" + path};
  std::string error;
  auto s = Service::Start(options, &error);
  ASSERT_NE(s, nullptr) << error;
  EXPECT_EQ(PutAs("tok-kept"), 202);
  EXPECT_EQ(PutAs("tok-revoked"), 202);
  EXPECT_EQ(PutAs("tok-added"), 401);

  Write(path, Sha256Hex("tok-kept") + " put mail\n" + Sha256Hex("tok-added") + " put mail\n");
  s->leaseq().Signal(SIGHUP);
  const std::string reloaded = "tokens reloaded from LEASEQ_TOKENS_FILE (" + path + ")\n";
  // Puts sent before this line appears could still be judged by the old tokens.
  ASSERT_TRUE(s->leaseq().WaitForStderr(reloaded, 30s)) << s->leaseq().Stderr();
  EXPECT_EQ(PutAs("tok-kept"), 202);
  EXPECT_EQ(PutAs("tok-revoked"), 401);
  EXPECT_EQ(PutAs("tok-added"), 202);

  const std::string kept = "tokens not reloaded, those read before stay in use: ";
  struct Case {
    const char* name;
    std::string said;
  } cases[] = {
      {"malformed", kept + "invalid LEASEQ_TOKENS_FILE (" + path +
                        ") line 2: expected \"SHA256HEX RIGHTS QUEUES\", found 1 field\n"},
      {"removed", kept + "cannot read the API tokens: LEASEQ_TOKENS_FILE (" + path +
                      ") cannot be read: " + std::strerror(ENOENT) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the malformed case's message names a line. The two messages differ, so output from the
    // first case can't satisfy the wait of the second.
    if (c.said.find("line 2") != std::string::npos) {
      Write(path, "# every token revoked, but for a slip\n" + Sha256Hex("tok-kept") + "\n");
    } else {
      std::filesystem::remove(path);
    }
    s->leaseq().Signal(SIGHUP);
    ASSERT_TRUE(s->leaseq().WaitForStderr(c.said, 30s)) << s->leaseq().Stderr();
    // These statuses match the second file, not the first: a failed reload falls back to the last
    // good set.
    EXPECT_EQ(PutAs("tok-kept"), 202);
    EXPECT_EQ(PutAs("tok-added"), 202);
    EXPECT_EQ(PutAs("tok-revoked"), 401);
  }
  // Each reload said one line, and no token shows anywhere.
  const std::string text = s->leaseq().Stderr();
  // The path printed in the messages contains "tokens-", which doesn't match "tok-".
  EXPECT_EQ(text.find("tok-"), std::string::npos);
  EXPECT_EQ(text.find(reloaded + reloaded), std::string::npos);
}

TEST(TokensReload, WithoutTokensSighupEndsTheProcessAsBefore) {
  std::string error;
  auto s = Service::Start(&error);
  ASSERT_NE(s, nullptr) << error;
  s->leaseq().Signal(SIGHUP);
  // SIGHUP is 1, so this expects 129.
  EXPECT_EQ(s->leaseq().Wait(30s), 128 + SIGHUP);
}

TEST(MaxBodyBytes, RefusesLongerBodiesOfTheService) {
  Service::Options options;
  options.extra_env = {"LEASEQ_MAX_BODY_BYTES=64"};
  std::string error;
  auto s = Service::Start(options, &error);
  ASSERT_NE(s, nullptr) << error;
  std::unique_ptr<rawhttp::Client> c = Connect();
  ASSERT_TRUE(c);
  // 19 bytes, under the limit of 64; the next body is 17 + 64 + 3 = 84.
  const std::string fits = R"({"payload":{"a":1}})";
  std::optional<rawhttp::Response> r = Call(*c, "/api/v1/put", "mail", fits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  r = Call(*c, "/api/v1/put", "mail", R"({"payload":{"a":")" + std::string(64, 'x') + R"("}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->Header("Connection"), "close");
  // A chunked body is refused once it passes the limit, and counted as the client saw it.
  c = Connect();
  ASSERT_TRUE(c);
  // Chunk sizes are hex: 20 is 32 bytes (17 of JSON and 15 x), which still fits, and 40 adds 64
  // for a total of 96. No final zero chunk is sent, so the answer must come before the body ends.
  ASSERT_TRUE(
      c->Send("POST /api/v1/put HTTP/1.1\r\nHost: t\r\nqueue: mail\r\n"
              "Transfer-Encoding: chunked\r\n\r\n20\r\n{\"payload\":{\"a\":\"" +
              std::string(15, 'x') + "\r\n40\r\n" + std::string(64, 'x') + "\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(c->PeerClosed());
  c = Connect();
  ASSERT_TRUE(c);
  r = Call(*c, "/metrics", std::nullopt, "", "GET");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("leaseq_http_requests_total{route=\"/api/v1/put\",status=\"413\"} 1\n"),
            std::string::npos)
      << r->body;
  std::unique_ptr<test::TestClient> db = std::make_unique<test::TestClient>(s->db());
  // Only the 19-byte put left a message; neither refused body was stored.
  EXPECT_EQ(db->FindQueue("mail").size(), 1u);
}

}  // namespace
}  // namespace leaseq::systest
