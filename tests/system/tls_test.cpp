// The service over TLS with the clients people use (curl, Python's ssl module, openssl
// s_client): protocol versions, keep-alive and pipelined requests, a reader too slow for
// the answer, client certificates, and reloading the pair on SIGHUP.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/tls_files.h"
#include "system/service.h"

namespace leaseq::systest {
namespace {

using namespace std::chrono_literals;

// Certificates of two CAs, made once for the whole file and removed at its end: `one` and
// `two` sign a server pair and a client pair each.
struct Files {
  Files() {
    std::string error;
    const bool made = !dir.empty() && test::MakeTlsCa(dir, "one", &ca_one, &error) &&
                      test::MakeTlsCa(dir, "two", &ca_two, &error) &&
                      test::MakeTlsPair(dir, "server-one", ca_one, &server_one, &error) &&
                      test::MakeTlsPair(dir, "server-two", ca_two, &server_two, &error) &&
                      test::MakeTlsPair(dir, "client-one", ca_one, &client_one, &error) &&
                      test::MakeTlsPair(dir, "client-two", ca_two, &client_two, &error);
    EXPECT_TRUE(made) << error;
  }
  const test::TempDir temp{"leaseq-tls-"};
  const std::string dir = temp.path();
  test::TlsCa ca_one, ca_two;
  test::TlsPair server_one, server_two, client_one, client_two;
};

const Files& TestFiles() {
  static const Files kFiles;
  return kFiles;
}

void Copy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The service serving `pair` (copied to files of its own, which a test may replace).
std::unique_ptr<Service> StartTls(const test::TlsPair& pair, const std::string& name,
                                  std::vector<std::string> env, std::string* error) {
  const Files& f = TestFiles();
  Copy(pair.cert, f.dir + "/" + name + ".pem");
  Copy(pair.key, f.dir + "/" + name + ".key");
  env.push_back("LEASEQ_TLS_CERT_FILE=" + f.dir + "/" + name + ".pem");
  env.push_back("LEASEQ_TLS_KEY_FILE=" + f.dir + "/" + name + ".key");
  Service::Options options;
  options.extra_env = std::move(env);
  return Service::Start(options, error);
}

// curl's output for `args`, with -w's figures after it; `status` its exit status.
std::string Curl(const std::string& args, int* status) {
  return test::RunCommand("curl -sS --max-time 60 " + args, status);
}

std::string Url(const std::string& path) {
  return "https://localhost:" + std::to_string(Port()) + path;
}

// What `openssl s_client` shows for one GET of /healthz with `options`.
std::string SClient(const std::string& options, int* status) {
  return test::RunCommand(
      "printf 'GET /healthz HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
      "openssl s_client -connect 127.0.0.1:" +
          std::to_string(Port()) + " -servername localhost -ign_eof " + options,
      status);
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    service_ = StartTls(TestFiles().server_one, "suite", {}, &error).release();
    if (service_ == nullptr) start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(service_, nullptr) << *start_error_; }

  static inline Service* service_ = nullptr;
  static inline std::string* start_error_ = nullptr;
};

TEST_F(Tls, CurlRunsTheCycleOnOneConnection) {
  const std::string ca = " --cacert " + TestFiles().ca_one.cert + " ";
  const std::string queue = "tls-curl-" + test::RandomToken(6);
  int status = 0;
  std::string out =
      Curl(ca + "-H 'queue: " + queue + "' -d '{\"payload\":{\"n\":7}}' -w '%{http_code}' " +
               Url("/api/v1/put"),
           &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "202");
  // Two requests on one connection: curl reuses it, so it connects once.
  out = Curl(ca + "-X POST -H 'queue: " + queue + "' -w ' %{num_connects}\\n' " +
                 Url("/api/v1/take") + " " + Url("/healthz"),
             &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"("payload":{"n":7}})"), std::string::npos) << out;
  EXPECT_NE(out.find("} 1\nok 0\n"), std::string::npos) << out;

  // Not this server's CA, or plain HTTP: no answer.
  out = Curl("--cacert " + TestFiles().ca_two.cert + " " + Url("/healthz"), &status);
  EXPECT_NE(status, 0) << out;
  out = Curl("http://127.0.0.1:" + std::to_string(Port()) + "/healthz", &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_EQ(out.find("ok"), std::string::npos) << out;
}

TEST_F(Tls, OnlyVersions12And13WithoutCompression) {
  const std::string ca = "-CAfile " + TestFiles().ca_one.cert;
  struct Case {
    std::string options;
    std::string version;  // empty: refused
  };
  // The client's own floor would refuse TLS 1.1 before the server could.
  const std::vector<Case> cases = {
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", ""},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", ""},
      {"-tls1_2", "TLSv1.2"},
      {"-tls1_3", "TLSv1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    int status = 0;
    const std::string out = SClient(ca + " " + c.options, &status);
    if (c.version.empty()) {
      EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
      EXPECT_EQ(out.find("HTTP/1.1"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("New, " + c.version + ","), std::string::npos) << out;
      EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
      EXPECT_NE(out.find("Compression: NONE"), std::string::npos) << out;
      EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
    }
  }
}

// ALPN: HTTP/1.1 is named when offered; a client offering only HTTP/2 is told nothing
// and served HTTP/1.1 all the same.
TEST_F(Tls, NamesHttp11ByAlpn) {
  const std::string ca = "-CAfile " + TestFiles().ca_one.cert;
  int status = 0;
  std::string out = SClient(ca + " -alpn h2,http/1.1", &status);
  EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  out = SClient(ca + " -alpn h2", &status);
  EXPECT_NE(out.find("No ALPN negotiated"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
}

TEST_F(Tls, RenegotiationIsRefused) {
  // "R" on a line of its own asks s_client to renegotiate; the server answers with the
  // no_renegotiation alert, and s_client gives up.
  int status = 0;
  const std::string out = test::RunCommand(
      "(printf 'R\\n'; sleep 1) | openssl s_client -connect 127.0.0.1:" + std::to_string(Port()) +
          " -tls1_2 -CAfile " + TestFiles().ca_one.cert,
      &status);
  EXPECT_NE(out.find("RENEGOTIATING"), std::string::npos) << out;
  EXPECT_NE(out.find("no renegotiation"), std::string::npos) << out;
}

// Python's ssl module, on one TLS 1.3 connection: a put of a 6 MiB payload, then a take of it
// pipelined with a health check in one write, read by a client whose small receive buffer
// makes the server wait for room many times.
constexpr char kPython[] = R"PY(
import json, socket, ssl, sys, time
port, ca, queue = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
raw.settimeout(60)
raw.connect(("127.0.0.1", port))
s = ctx.wrap_socket(raw, server_hostname="localhost")
buf = b""
def fill():
    global buf
    data = s.recv(65536)
    if not data:
        raise SystemExit("closed early")
    buf += data
def take(n):
    global buf
    while len(buf) < n:
        fill()
    out, buf = buf[:n], buf[n:]
    return out
def line():
    global buf
    while b"\r\n" not in buf:
        fill()
    out, _, buf = buf.partition(b"\r\n")
    return out
def response():
    status = int(line().split()[1])
    headers = {}
    while True:
        l = line()
        if not l:
            break
        k, _, v = l.partition(b":")
        headers[k.strip().lower()] = v.strip()
    if b"content-length" in headers:
        return status, take(int(headers[b"content-length"]))
    body = b""
    while True:
        n = int(line(), 16)
        if n == 0:
            line()
            return status, body
        body += take(n)
        line()
def request(path, body=b""):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nqueue: " + queue.encode() +
            b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
blob = "x" * (6 << 20)
s.sendall(request(b"/api/v1/put", json.dumps({"payload": {"blob": blob}}).encode()))
assert response()[0] == 202
s.sendall(request(b"/api/v1/take") + b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
time.sleep(0.5)
status, body = response()
assert status == 200, status
assert json.loads(body)["task"]["payload"]["blob"] == blob, "payload differs"
assert response() == (200, b"ok")
print("version", s.version())
)PY";

TEST_F(Tls, PythonPipelinesAndReadsALargeAnswerSlowly) {
  const std::string script = TestFiles().dir + "/client.py";
  std::ofstream(script) << kPython;
  int status = 0;
  const std::string out =
      test::RunCommand("python3 " + script + " " + std::to_string(Port()) + " " +
                           TestFiles().ca_one.cert + " tls-py-" + test::RandomToken(6),
                       &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "version TLSv1.3\n");
}

// A waiting take whose TLS client sends close_notify and leaves ends its wait, as one whose
// plain client leaves does: it must not claim a task for nobody.
TEST_F(Tls, WaitingTakeEndsWhenItsClientLeaves) {
  const std::string ca = "--cacert " + TestFiles().ca_one.cert + " ";
  const std::string queue = "tls-gone-" + test::RandomToken(6);
  int status = 0;
  // s_client sends close_notify and closes once its input ends.
  std::string out = test::RunCommand(
      "printf 'POST /api/v1/take HTTP/1.1\\r\\nHost: x\\r\\nqueue: " + queue +
          "\\r\\nwait: 60\\r\\nContent-Length: 0\\r\\n\\r\\n' | openssl s_client -connect "
          "127.0.0.1:" +
          std::to_string(Port()) + " -CAfile " + TestFiles().ca_one.cert,
      &status);
  ASSERT_EQ(status, 0) << out;
  // Well within the wait of 60 s: the server has seen the client go.
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    out = Curl(ca + Url("/metrics"), &status);
    ended = status == 0 && out.find("\nleaseq_waiting_takes 0\n") != std::string::npos;
  }
  EXPECT_TRUE(ended) << out;
  out = Curl(ca + "-H 'queue: " + queue + "' -d '{\"payload\":{\"n\":1}}' " + Url("/api/v1/put"),
             &status);
  ASSERT_EQ(status, 0) << out;
  out = Curl(ca + "-X POST -H 'queue: " + queue + "' " + Url("/api/v1/take"), &status);
  EXPECT_NE(out.find(R"("attempt":0)"), std::string::npos) << "the task went elsewhere: " << out;
}

// A certificate file of the server's certificate and the intermediate CA that signed it:
// both are sent, so that a client trusting only the root verifies the server.
TEST(TlsChain, TheIntermediateIsSent) {
  const Files& f = TestFiles();
  const std::string d = f.dir + "/chain-";
  int status = 0;
  const std::string ext = d + "ca.ext";
  std::ofstream(ext) << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
  test::TlsCa intermediate{d + "intermediate.pem", d + "intermediate.key"};
  std::string out = test::RunCommand(
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=intermediate"
      " -keyout " +
          intermediate.key + " -out " + d +
          "intermediate.csr && openssl x509 -req"
          " -days 2 -in " +
          d + "intermediate.csr -CA " + f.ca_one.cert + " -CAkey " + f.ca_one.key +
          " -CAcreateserial -extfile " + ext + " -out " + intermediate.cert,
      &status);
  ASSERT_EQ(status, 0) << out;
  std::string error;
  test::TlsPair leaf;
  ASSERT_TRUE(test::MakeTlsPair(f.dir, "chain-leaf", intermediate, &leaf, &error)) << error;
  test::TlsPair bundle{d + "bundle.pem", leaf.key};
  std::ofstream(bundle.cert) << ReadFile(leaf.cert) << ReadFile(intermediate.cert);
  auto s = StartTls(bundle, "chain", {}, &error);
  ASSERT_TRUE(s) << error;
  out = Curl("--cacert " + f.ca_one.cert + " " + Url("/healthz"), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok");
}

// With LEASEQ_TLS_CLIENT_CA_FILE, only clients with a certificate of that CA are served.
TEST(TlsClientCertificates, RequiredAndVerified) {
  const Files& f = TestFiles();
  std::string error;
  auto s =
      StartTls(f.server_one, "clients", {"LEASEQ_TLS_CLIENT_CA_FILE=" + f.ca_one.cert}, &error);
  ASSERT_TRUE(s) << error;
  struct Case {
    std::string name;
    std::string options;
    bool served;
  };
  const std::vector<Case> cases = {
      {"no certificate, 1.3", "-tls1_3", false},
      {"no certificate, 1.2", "-tls1_2", false},
      {"another CA's", "-cert " + f.client_two.cert + " -key " + f.client_two.key, false},
      {"the CA's, 1.3", "-tls1_3 -cert " + f.client_one.cert + " -key " + f.client_one.key, true},
      {"the CA's, 1.2", "-tls1_2 -cert " + f.client_one.cert + " -key " + f.client_one.key, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    const std::string out = SClient("-CAfile " + f.ca_one.cert + " " + c.options, &status);
    EXPECT_EQ(out.find("HTTP/1.1 200 OK") != std::string::npos, c.served) << out;
  }
  int status = 0;
  std::string out = Curl("--cacert " + f.ca_one.cert + " --cert " + f.client_one.cert + " --key " +
                             f.client_one.key + " " + Url("/healthz"),
                         &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok");
  out = Curl("--cacert " + f.ca_one.cert + " " + Url("/healthz"), &status);
  EXPECT_NE(status, 0) << out;
}

// SIGHUP reads the pair again: new connections get the new one, and a pair that cannot be
// used leaves the one before in use.
TEST(TlsReload, SighupSwapsThePairAndKeepsItWhenTheNewOneIsBad) {
  const Files& f = TestFiles();
  std::string error;
  auto s = StartTls(f.server_one, "reload", {}, &error);
  ASSERT_TRUE(s) << error;
  const std::string one = "--cacert " + f.ca_one.cert + " ",
                    two = "--cacert " + f.ca_two.cert + " ";
  int status = 0;
  std::string out = Curl(one + Url("/healthz"), &status);
  ASSERT_EQ(status, 0) << out;

  Copy(f.server_two.cert, f.dir + "/reload.pem");
  Copy(f.server_two.key, f.dir + "/reload.key");
  s->leaseq().Signal(SIGHUP);
  const std::string reloaded = "TLS certificate and key reloaded from LEASEQ_TLS_CERT_FILE (" +
                               f.dir + "/reload.pem) and LEASEQ_TLS_KEY_FILE (" + f.dir +
                               "/reload.key)\n";
  ASSERT_TRUE(s->leaseq().WaitForStderr(reloaded, 60s)) << s->leaseq().Stderr();
  out = Curl(two + Url("/healthz"), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok");
  out = Curl(one + Url("/healthz"), &status);
  EXPECT_NE(status, 0) << "still the first pair: " << out;

  // The key of another certificate: refused, and the second pair stays.
  Copy(f.server_one.key, f.dir + "/reload.key");
  s->leaseq().Signal(SIGHUP);
  const std::string failure =
      "TLS certificate and key not reloaded, those read before stay in "
      "use: invalid LEASEQ_TLS_KEY_FILE \"" +
      f.dir + "/reload.key\": the key does not match the certificate\n";
  ASSERT_TRUE(s->leaseq().WaitForStderr(failure, 60s)) << s->leaseq().Stderr();
  out = Curl(two + Url("/healthz"), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok");
}

// With a token file too, one SIGHUP reads the tokens and the pair again.
TEST(TlsReload, OneSighupReloadsTokensAndThePair) {
  const Files& f = TestFiles();
  const std::string tokens = f.dir + "/tokens";
  std::ofstream(tokens) << "# nobody yet\n";
  std::string error;
  auto s = StartTls(f.server_one, "both", {"LEASEQ_TOKENS_FILE=" + tokens}, &error);
  ASSERT_TRUE(s) << error;
  s->leaseq().Signal(SIGHUP);
  ASSERT_TRUE(s->leaseq().WaitForStderr("TLS certificate and key reloaded from", 60s))
      << s->leaseq().Stderr();
  ASSERT_TRUE(
      s->leaseq().WaitForStderr("tokens reloaded from LEASEQ_TOKENS_FILE (" + tokens + ")\n", 60s))
      << s->leaseq().Stderr();
  int status = 0;
  const std::string out = Curl("--cacert " + f.ca_one.cert + " " + Url("/healthz"), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok");
}

// Without anything to reload, SIGHUP ends the process as it always did.
TEST(TlsReload, WithoutTlsSighupEndsTheProcess) {
  std::string error;
  auto s = Service::Start(&error);
  ASSERT_TRUE(s) << error;
  s->leaseq().Signal(SIGHUP);
  EXPECT_EQ(s->leaseq().Wait(60s), 128 + SIGHUP);
}

}  // namespace
}  // namespace leaseq::systest
