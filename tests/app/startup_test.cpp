// build/leaseq as a process: its start-up line and how it ends on bad settings.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/leaseq.h"
#include "support/loopback.h"
#include "support/memdb.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"
#include "support/tls_files.h"

namespace leaseq {
namespace {

using namespace std::chrono_literals;

const std::string kOwnPort = test::kOwnPortListen;

struct Exit {
  std::optional<int> status;
  std::string stderr_text;
};

std::unique_ptr<test::Child> Start(const std::vector<std::string>& vars) {
  std::vector<std::string> env = test::BaseEnvironment();
  env.insert(env.end(), vars.begin(), vars.end());
  std::string error;
  auto child = test::Child::Spawn(LEASEQ_BINARY_PATH, {}, env, &error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

// What follows the start-up line when the database cannot be reached: a line on the index,
// and the check of the database (in either order: both run at once).
constexpr char kNoIndex[] = "index queue_1_free_at_1 not created, serving without it: ";
constexpr char kNotReady[] = "database not ready at start: ";

// Whether the start-up line names a database on this machine's port 27017, where whatever
// runs beside the suite (scripts/dev's memdb, a MongoDB) may answer: then refusing the
// login is as good a reason as finding nobody.
bool LocalDatabase(const std::string& line) {
  for (const char* host : {"@localhost:27017/", "@127.0.0.1:27017/", "@[::1]:27017/"}) {
    if (line.find(host) != std::string::npos) return true;
  }
  return false;
}

// `text` is the start-up line `line`, then one line on the index with its reason and one
// naming why the database cannot be used.
void ExpectStartupLines(const std::string& text, const std::string& line) {
  ASSERT_EQ(text.rfind(line, 0), 0u) << text;
  std::istringstream rest(text.substr(line.size()));
  std::vector<std::string> lines;
  for (std::string l; std::getline(rest, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(text.back(), '\n');
  if (lines[0].rfind(kNotReady, 0) == 0) std::swap(lines[0], lines[1]);
  EXPECT_EQ(lines[0].rfind(kNoIndex, 0), 0u) << text;
  EXPECT_GT(lines[0].size(), sizeof kNoIndex);  // the reason
  const std::string reason = lines[1].substr(std::min(lines[1].size(), sizeof kNotReady - 1));
  EXPECT_EQ(lines[1].rfind(kNotReady, 0), 0u) << text;
  const bool answered =
      LocalDatabase(line) && (reason == "authentication failed" || reason == "ping failed");
  EXPECT_TRUE(reason == "server unreachable" || reason == "timed out" || answered) << text;
}

Exit RunLeaseq(const std::vector<std::string>& vars) {
  auto child = Start(vars);
  if (!child) return {};
  std::optional<int> status = child->Wait(60s);
  return {status, child->Stderr()};
}

// A password file of mode 0600 in the test's temporary directory.
class PasswordFile {
 public:
  explicit PasswordFile(const std::string& content) {
    const char* dir = std::getenv("TMPDIR");
    path_ =
        std::string(dir != nullptr && *dir ? dir : "/tmp") + "/leaseq-pw-" + test::RandomToken(10);
    std::ofstream(path_) << content;
    chmod(path_.c_str(), 0600);
  }
  ~PasswordFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The status of one request to `address`:`port` (a numeric address); -1 when nothing
// answers.
int Status(const std::string& address, uint16_t port, std::string_view method = "GET",
           std::string_view path = "/no/such/path", std::string_view headers = "",
           std::string_view body = "") {
  rawhttp::Client c;
  if (!c.Connect(address, port, 90)) return -1;
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" +
                        std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + std::string(body);
  if (!c.Send(request)) return -1;
  std::optional<rawhttp::Response> r = c.ReadResponse();
  return r ? r->status : -1;
}

// Whether something accepts connections on 127.0.0.1:1239.
bool Port1239Held() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool held = test::ConnectLoopback(fd, 1239) == 0;
  close(fd);
  return held;
}

// Settings no client can be opened with: exit 2 after the start-up line and one fatal
// line, and the password shows nowhere.
TEST(StartupTest, RefusedSettings) {
  struct Case {
    std::string password, host, prefix;
  } cases[] = {
      {"s3cret:pw", "", "error parsing uri: "},
      {"s3cret/pw", "", "error parsing uri: "},
      {"s3cret@pw", "", "error parsing uri: "},
      {"s3cret%zz", "", "error parsing uri: "},
      {"s3cret%4", "", "error parsing uri: "},
      {"s3cret\xffpw", "", "error parsing uri: "},
      {"s3cretpw", "db1?x=1", "error parsing uri: "},
      {"s3cretpw", "db1/?x=1", "error parsing uri: "},
      {"s3cretpw", "db1@db2", "error parsing uri: "},
      {"s3cretpw", "db1:5", "error parsing uri: "},
      {"s3cretpw", "[::1]:5", "error parsing uri: "},
      {"s3cretpw", "::1", "error parsing uri: "},
      {"s3cret\x01pw", "", "error preparing password: "},
      {"s3cret%01pw", "", "error preparing password: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env{"MONGO_PASSWORD=" + c.password};
    if (!c.host.empty()) env.push_back("MONGO_HOST=" + c.host);
    Exit e = RunLeaseq(env);
    SCOPED_TRACE(c.password + " @ " + c.host);
    EXPECT_EQ(e.status, 2);
    std::string host_part = c.host.empty() ? "localhost" : c.host;
    std::string line = "mongodb://mongo:***@" + host_part + ":27017/\n";
    ASSERT_EQ(e.stderr_text.rfind(line, 0), 0u) << e.stderr_text;
    std::string fatal = e.stderr_text.substr(line.size());
    EXPECT_EQ(fatal.rfind(c.prefix, 0), 0u) << fatal;
    EXPECT_EQ(fatal.find('\n'), fatal.size() - 1) << fatal;
    EXPECT_EQ(e.stderr_text.find("s3cret"), std::string::npos);
  }
}

// No password, or a password file that cannot be read: one line that names the file and
// why, exit 2, and no start-up line.
TEST(StartupTest, NoPasswordOrAnUnreadableFile) {
  PasswordFile empty("");
  PasswordFile newline_only("\n");
  PasswordFile large(std::string((64 << 10) + 1, 'a'));
  PasswordFile locked("s3cretLocked\n");
  chmod(locked.path().c_str(), 0);
  const std::string dir = std::filesystem::temp_directory_path().string();
  // Nobody writes to it: reading would wait for ever.
  const std::string fifo = dir + "/leaseq-pw-fifo-" + test::RandomToken(10);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  struct Case {
    std::string file, says;
  };
  std::vector<Case> cases = {
      {"/nonexistent/leaseq-password", "gives none"},
      {empty.path(), "gives none"},
      {newline_only.path(), "gives none"},
      {dir, "cannot be read: " + std::string(std::strerror(EISDIR))},
      {large.path(), "cannot be read: larger than 64 KiB"},
      {"/proc/self/mem", "cannot be read: " + std::string(std::strerror(EIO))},
      {fifo, "cannot be read: not a regular file"},
      {"/dev/zero", "cannot be read: not a regular file"},
      {"/dev/null", "cannot be read: not a regular file"},
  };
  if (geteuid() != 0) cases.push_back({locked.path(), std::strerror(EACCES)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Exit e = RunLeaseq({"MONGO_PASSWORD=", "MONGO_PASSWORD_FILE=" + c.file});
    EXPECT_EQ(e.status, 2);
    EXPECT_NE(e.stderr_text.find("MONGO_PASSWORD is unset or empty and MONGO_PASSWORD_FILE (" +
                                 c.file + ") " + c.says),
              std::string::npos)
        << e.stderr_text;
    EXPECT_EQ(e.stderr_text.find('\n'), e.stderr_text.size() - 1) << e.stderr_text;
    EXPECT_EQ(e.stderr_text.find("mongodb://"), std::string::npos);
    EXPECT_EQ(e.stderr_text.find("s3cret"), std::string::npos);
  }
  unlink(fifo.c_str());
}

// TLS settings that cannot be served with: one line naming the setting, its file and why,
// exit 2, before the database is touched (no start-up line).
TEST(StartupTest, RefusedTlsFiles) {
  const test::TempDir temp("leaseq-tls-");
  const std::string& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  std::string error;
  test::TlsCa ca;
  test::TlsPair one, two;
  ASSERT_TRUE(test::MakeTlsCa(dir, "startup", &ca, &error)) << error;
  ASSERT_TRUE(test::MakeTlsPair(dir, "one", ca, &one, &error)) << error;
  ASSERT_TRUE(test::MakeTlsPair(dir, "two", ca, &two, &error)) << error;
  const std::string garbage = dir + "/garbage.pem";
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n";
  const std::string encrypted = dir + "/encrypted.key";
  int status = 0;
  const std::string out = test::RunCommand(
      "openssl pkey -in " + one.key + " -aes256 -passout pass:secret -out " + encrypted, &status);
  ASSERT_EQ(status, 0) << out;
  const std::string huge = dir + "/huge.pem";
  std::ofstream(huge) << std::string((1 << 20) + 1, '#');
  const std::string missing = dir + "/missing.pem";
  const std::string no_such_file = std::strerror(ENOENT);

  const std::string cert = "LEASEQ_TLS_CERT_FILE=", key = "LEASEQ_TLS_KEY_FILE=",
                    client_ca = "LEASEQ_TLS_CLIENT_CA_FILE=";
  struct Case {
    std::vector<std::string> env;
    std::string line;  // the whole line, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {{cert + one.cert},
       "invalid LEASEQ_TLS_KEY_FILE \"\": expected a file name, as LEASEQ_TLS_CERT_FILE is set"},
      {{key + one.key},
       "invalid LEASEQ_TLS_CERT_FILE \"\": expected a file name, as LEASEQ_TLS_KEY_FILE is set"},
      {{client_ca + ca.cert},
       "invalid LEASEQ_TLS_CLIENT_CA_FILE \"" + ca.cert +
           "\": expected LEASEQ_TLS_CERT_FILE and LEASEQ_TLS_KEY_FILE beside it"},
      {{cert + missing, key + one.key},
       "invalid LEASEQ_TLS_CERT_FILE \"" + missing + "\": cannot be read: " + no_such_file},
      {{cert + one.cert, key + missing},
       "invalid LEASEQ_TLS_KEY_FILE \"" + missing + "\": cannot be read: " + no_such_file},
      {{cert + one.cert, key + one.key, client_ca + missing},
       "invalid LEASEQ_TLS_CLIENT_CA_FILE \"" + missing + "\": cannot be read: " + no_such_file},
      {{cert + dir, key + one.key},
       "invalid LEASEQ_TLS_CERT_FILE \"" + dir + "\": cannot be read: not a regular file"},
      {{cert + huge, key + one.key},
       "invalid LEASEQ_TLS_CERT_FILE \"" + huge + "\": cannot be read: larger than 1 MiB"},
      {{cert + one.cert, key + two.key},
       "invalid LEASEQ_TLS_KEY_FILE \"" + two.key + "\": the key does not match the certificate"},
      {{cert + garbage, key + one.key},
       "invalid LEASEQ_TLS_CERT_FILE \"" + garbage + "\": no usable PEM certificate: "},
      {{cert + one.cert, key + one.cert},
       "invalid LEASEQ_TLS_KEY_FILE \"" + one.cert + "\": no usable unencrypted PEM private key: "},
      {{cert + one.cert, key + encrypted},
       "invalid LEASEQ_TLS_KEY_FILE \"" + encrypted +
           "\": no usable unencrypted PEM private key: "},
      {{cert + one.cert, key + one.key, client_ca + garbage},
       "invalid LEASEQ_TLS_CLIENT_CA_FILE \"" + garbage + "\": no usable PEM certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> env = c.env;
    env.push_back("MONGO_PASSWORD=s3cret");
    env.push_back(kOwnPort);
    Exit e = RunLeaseq(env);
    EXPECT_EQ(e.status, 2);
    if (c.line.ends_with(": ")) {
      EXPECT_EQ(e.stderr_text.rfind(c.line, 0), 0u) << e.stderr_text;
      EXPECT_GT(e.stderr_text.size(), c.line.size() + 1) << "no reason given";
      EXPECT_EQ(e.stderr_text.find('\n'), e.stderr_text.size() - 1) << e.stderr_text;
    } else {
      EXPECT_EQ(e.stderr_text, c.line + "\n");
    }
  }
}

// MONGO_URI that no client can be opened with: its start-up line, masked, then one fatal
// line, exit 2.
TEST(StartupTest, RefusedMongoUri) {
  struct Case {
    std::string uri, line, prefix;
  } cases[] = {
      {"mongodb://mongo:s3cret@db1:99999/", "mongodb://mongo:***@db1:99999/",
       "error parsing uri: "},
      {"mongodb://mongo:s3/cret@db1/", "mongodb://mongo:***@db1/", "error parsing uri: "},
      {"mongodb://mongo:s3cret@pw@db1/", "mongodb://mongo:***@db1/", "error parsing uri: "},
      {"postgres://mongo:s3cret@db1/", "postgres://mongo:***@db1/", "error parsing uri: "},
      {"mongodb://mongo:s3cret%01@db1/", "mongodb://mongo:***@db1/", "error preparing password: "},
      {"mongodb+srv://mongo:s3cret@cluster0.example.invalid/",
       "mongodb+srv://mongo:***@cluster0.example.invalid/", "error opening client: "},
      // Writes the database would not acknowledge: a put would answer 202 for nothing.
      {"mongodb://mongo:s3cret@db1/?w=0", "mongodb://mongo:***@db1/?w=0",
       "error opening client: write concern w=0 is unacknowledged"},
      {"mongodb://mongo:s3cret@db1/?W=0&wtimeoutMS=5", "mongodb://mongo:***@db1/?W=0&wtimeoutMS=5",
       "error opening client: write concern w=0 is unacknowledged"},
      {"mongodb://mongo:s3cret@db1/?w=-1", "mongodb://mongo:***@db1/?w=-1",
       "error opening client: write concern w=-1 is unacknowledged"},
      {"mongodb://mongo:s3cret@db1/?safe=false", "mongodb://mongo:***@db1/?safe=false",
       "error opening client: write concern w=0 is unacknowledged"},
      {"mongodb://mongo:s3cret@db1/?w=0&journal=true", "mongodb://mongo:***@db1/?w=0&journal=true",
       "error parsing uri: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Exit e = RunLeaseq({"MONGO_URI=" + c.uri, kOwnPort});
    EXPECT_EQ(e.status, 2);
    ASSERT_EQ(e.stderr_text.rfind(c.line + "\n", 0), 0u) << e.stderr_text;
    std::string fatal = e.stderr_text.substr(c.line.size() + 1);
    EXPECT_EQ(fatal.rfind(c.prefix, 0), 0u) << fatal;
    EXPECT_EQ(fatal.find('\n'), fatal.size() - 1) << fatal;
    EXPECT_EQ(e.stderr_text.find("s3cret"), std::string::npos);
  }
}

// The start-up line for each form of the host setting; with no server to reach, one more
// line says that the index was not made. The service then serves until killed.
TEST(StartupTest, StartupLine) {
  PasswordFile file("s3cretFromFile\n");
  struct Case {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{}, "mongodb://mongo:***@localhost:27017/\n"},
      {{"MONGO_HOST="}, "mongodb://mongo:***@localhost:27017/\n"},
      {{"MONGO_HOST=db1"}, "mongodb://mongo:***@db1:27017/\n"},
      {{"MONGO_HOST=[::1]"}, "mongodb://mongo:***@[::1]:27017/\n"},
      {{"MONGO_PASSWORD=s3cretFromEnv", "MONGO_HOST=10.1.2.3"},
       "mongodb://mongo:***@10.1.2.3:27017/\n"},
      // MONGO_URI as it stands; MONGO_HOST and the password settings are not read.
      {{"MONGO_URI=mongodb://mongo:s3cretUri@db1:27017/"}, "mongodb://mongo:***@db1:27017/\n"},
      {{"MONGO_URI=mongodb://mongo:s3cretUri@db1,db2:27018,[::1]/?replicaSet=rs0&authSource=admin",
        "MONGO_HOST=ignored", "MONGO_PASSWORD=s3cretFromEnv", "MONGO_PASSWORD_FILE=/"},
       "mongodb://mongo:***@db1,db2:27018,[::1]/?replicaSet=rs0&authSource=admin\n"},
      {{"MONGO_URI=mongodb://mongo:s3cret%40Uri@db1/"
        "?tls=true&tlsCertificateKeyFilePassword=s3cretKey&appName=a"},
       "mongodb://mongo:***@db1/?tls=true&tlsCertificateKeyFilePassword=***&appName=a\n"},
      {{"MONGO_URI=mongodb://db1/?authMechanismProperties=AWS_SESSION_TOKEN:s3cretToken"},
       "mongodb://db1/?authMechanismProperties=***\n"},
  };
  for (auto& c : cases) {
    c.env.push_back("MONGO_PASSWORD_FILE=" + file.path());
    c.env.push_back(kOwnPort);
    auto child = Start(c.env);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->WaitForStderr(kNoIndex, 30s)) << child->Stderr();
    EXPECT_TRUE(child->WaitForStderr(kNotReady, 30s)) << child->Stderr();
    // Nothing else may follow: give a wrong extra line the chance to show.
    std::this_thread::sleep_for(200ms);
    child->Signal(SIGKILL);
    std::optional<int> status = child->Wait(30s);
    EXPECT_EQ(status, 128 + SIGKILL);
    ExpectStartupLines(child->Stderr(), c.line);
  }
}

// The service connects with MONGO_URI, whatever MONGO_HOST and MONGO_PASSWORD say, and the
// options it names win over the service's own: tls against a server without it fails the
// put and the take, each within the URI's 2 s wait for a server (the service's own is 30 s).
TEST(StartupTest, ConnectsWithMongoUri) {
  std::string error;
  auto db = test::MemdbInstance::Start(&error);
  ASSERT_NE(db, nullptr) << error;
  struct Case {
    std::string options;
    int put, take;
  } cases[] = {
      {"?appName=leaseq-test", 202, 200},
      {"?w=majority&journal=true", 202, 200},
      {"?tls=true&serverSelectionTimeoutMS=2000", 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto child = Start({"MONGO_URI=" + db->Uri() + c.options, "MONGO_HOST=192.0.2.1",
                        "MONGO_PASSWORD=wrong", kOwnPort});
    ASSERT_NE(child, nullptr);
    std::optional<uint16_t> port;
    for (auto guard = std::chrono::steady_clock::now() + 30s;
         !port && !child->Wait(0ms) && std::chrono::steady_clock::now() < guard;
         std::this_thread::sleep_for(10ms)) {
      port = test::ListeningPort(child->pid());
    }
    ASSERT_TRUE(port) << child->Stderr();
    const std::string queue = "queue: uri-" + test::RandomToken(8) + "\r\n";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Status("127.0.0.1", *port, "POST", "/api/v1/put", queue, R"({"payload":{}})"), c.put);
    EXPECT_EQ(Status("127.0.0.1", *port, "GET", "/api/v1/take", queue), c.take);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
    EXPECT_EQ(child->Stderr().find(db->password()), std::string::npos);
  }
}

// Without LEASEQ_LISTEN the router answers on port 1239, and the open-file soft limit has
// been raised to the hard limit for the many connections a server holds.
TEST(StartupTest, ServesOnPort1239) {
  std::string error;
  auto db = test::MemdbInstance::Start(&error);
  ASSERT_NE(db, nullptr) << error;
  // Started with a low soft limit, which it inherits, so that raising it shows.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Another program (a leaseq of scripts/dev, say) may hold the port for a while.
  std::unique_ptr<test::LeaseqProcess> leaseq;
  for (auto guard = std::chrono::steady_clock::now() + 30s;
       !leaseq && std::chrono::steady_clock::now() < guard; std::this_thread::sleep_for(500ms)) {
    leaseq = test::LeaseqProcess::StartOnDefaultPort(*db, &error);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  if (!leaseq && error.find("ended before serving") != std::string::npos && Port1239Held()) {
    GTEST_SKIP() << "another program holds port 1239";
  }
  ASSERT_NE(leaseq, nullptr) << error;

  EXPECT_EQ(Status("127.0.0.1", 1239), 404);

  std::ifstream limits("/proc/" + std::to_string(leaseq->process().pid()) + "/limits");
  std::string line;
  bool found = false;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(leaseq->process().Stderr(), "mongodb://mongo:***@" + db->host() + ":27017/\n");
}

// LEASEQ_LISTEN in each of its forms: the service serves there, and says nothing more
// than without it.
TEST(StartupTest, ListensWhereLeaseqListenSays) {
  std::string error;
  auto db = test::MemdbInstance::Start(&error);
  ASSERT_NE(db, nullptr) << error;
  struct Case {
    const char* listen;
    int family;
    const char* address;  // where a client reaches it
  } cases[] = {
      {"127.0.0.1:0", AF_INET, "127.0.0.1"}, {":0", AF_INET6, "::1"},
      {":0", AF_INET, "127.0.0.1"},          {"[::1]:0", AF_INET6, "::1"},
      {"localhost:0", AF_INET, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " from " + c.address);
    auto leaseq =
        test::LeaseqProcess::Start(*db, &error, {std::string("LEASEQ_LISTEN=") + c.listen});
    if (!leaseq && c.family == AF_INET6 && error.find("cannot listen") != std::string::npos) {
      continue;  // no IPv6 on this host
    }
    ASSERT_NE(leaseq, nullptr) << error;
    EXPECT_EQ(Status(c.address, leaseq->port()), 404);
    EXPECT_EQ(leaseq->process().Stderr(), "mongodb://mongo:***@" + db->host() + ":27017/\n");
  }
}

// A LEASEQ_LISTEN that is no address: one line that says so, exit 2, before connecting.
TEST(StartupTest, RefusesMalformedLeaseqListen) {
  for (const char* bad : {"1239", "127.0.0.1", "127.0.0.1:", ":70000", ":65536", ":12a", ":-1",
                          ":+80", ":123456", "::1:80", "[::1:80", "[::1]80", "[]:80", "[zz]:80",
                          "[127.0.0.1]:80", "a b:80", "a/b:80", "http://x:80"}) {
    SCOPED_TRACE(bad);
    Exit e = RunLeaseq({"MONGO_PASSWORD=s3cretpw", std::string("LEASEQ_LISTEN=") + bad});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.stderr_text, std::string("invalid LEASEQ_LISTEN \"") + bad +
                                 "\": expected \":PORT\", \"HOST:PORT\" or \"[IPv6]:PORT\" "
                                 "with PORT from 0 to 65535\n");
  }
}

// A limit that is no whole number in its range: one line that says so, exit 2.
TEST(StartupTest, RefusesMalformedLimits) {
  struct Case {
    const char* name;
    std::string expected;  // the line after the value
  } cases[] = {
      {"LEASEQ_DB_TIMEOUT_MS", "expected a whole number of milliseconds from 1 to 2147483647"},
      {"LEASEQ_MAX_CONNECTIONS", "expected a whole number from 1 to 10000000"},
      {"LEASEQ_IDLE_TIMEOUT_S", "expected a whole number from 1 to 31536000"},
      {"LEASEQ_PUT_MEMORY_MIB", "expected a whole number from 1 to 1048576"},
      {"LEASEQ_MAX_BODY_BYTES", "expected a whole number from 1 to 68719476736"},
      {"LEASEQ_QUEUE_METRICS_PERIOD_S", "expected a whole number from 1 to 86400"},
  };
  for (const Case& c : cases) {
    for (const char* bad : {"0", "-5", "1.5", "5s", "99999999999", " 10"}) {
      SCOPED_TRACE(std::string(c.name) + "=" + bad);
      Exit e = RunLeaseq({"MONGO_PASSWORD=s3cretpw", std::string(c.name) + "=" + bad});
      EXPECT_EQ(e.status, 2);
      EXPECT_EQ(e.stderr_text,
                std::string("invalid ") + c.name + " \"" + bad + "\": " + c.expected + "\n");
    }
  }
}

// A token file that cannot be read or holds a malformed line: one line that names the file
// (and the line), exit 2, before anything else is written; no token ever shows.
TEST(StartupTest, RefusesAnUnusableTokenFile) {
  const std::string hash(64, 'a');
  PasswordFile good("# ok\n" + hash + " put mail\n");
  PasswordFile bad_right(hash + " put mail\n\n" + hash + " push mail\n");
  PasswordFile token_instead("tok-s3cret put mail\n");
  PasswordFile large(std::string((16 << 20) + 1, '#'));
  const std::string dir = std::filesystem::temp_directory_path().string();
  struct Case {
    std::string file, line;
  } cases[] = {
      {"/nonexistent/leaseq-tokens",
       "cannot read the API tokens: LEASEQ_TOKENS_FILE "
       "(/nonexistent/leaseq-tokens) cannot be read: " +
           std::string(std::strerror(ENOENT))},
      {dir, "cannot read the API tokens: LEASEQ_TOKENS_FILE (" + dir +
                ") cannot be read: " + std::strerror(EISDIR)},
      {"/dev/null",
       "cannot read the API tokens: LEASEQ_TOKENS_FILE (/dev/null) cannot be read: not a "
       "regular file"},
      {large.path(), "cannot read the API tokens: LEASEQ_TOKENS_FILE (" + large.path() +
                         ") cannot be read: larger than 16384 KiB"},
      {bad_right.path(), "invalid LEASEQ_TOKENS_FILE (" + bad_right.path() +
                             ") line 3: unknown right \"push\" (expected put, work, admin or "
                             "metrics)"},
      {token_instead.path(), "invalid LEASEQ_TOKENS_FILE (" + token_instead.path() +
                                 ") line 1: the first field is not the SHA-256 of a token in "
                                 "lowercase hex (64 digits 0-9 a-f)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Exit e = RunLeaseq({"MONGO_PASSWORD=s3cretpw", kOwnPort, "LEASEQ_TOKENS_FILE=" + c.file});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.stderr_text, c.line + "\n");
  }
  // A good file gets as far as the database (which is not there), as without one.
  Exit e = RunLeaseq({"MONGO_PASSWORD=s3cretpw", "MONGO_HOST=127.0.0.1:1", kOwnPort,
                      "LEASEQ_TOKENS_FILE=" + good.path()});
  EXPECT_EQ(e.stderr_text.find("LEASEQ_TOKENS_FILE"), std::string::npos) << e.stderr_text;
}

// LEASEQ_CONSOLE takes 1 or 0 alone: a "true" that left the console off would look like
// a broken console.
TEST(StartupTest, RefusesMalformedConsoleSetting) {
  for (const char* bad : {"true", "yes", "2", " 1", "on"}) {
    SCOPED_TRACE(std::string("LEASEQ_CONSOLE=") + bad);
    Exit e = RunLeaseq({"MONGO_PASSWORD=s3cretpw", std::string("LEASEQ_CONSOLE=") + bad});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.stderr_text, std::string("invalid LEASEQ_CONSOLE \"") + bad +
                                 "\": expected 1 (served) or 0 (not served)\n");
  }
}

// 0 turns the per-queue gauges off; anything else that is no count is refused.
TEST(StartupTest, RefusesMalformedQueueMetricsMax) {
  for (const char* bad : {"-5", "1.5", "5s", "100001", " 10", "off"}) {
    SCOPED_TRACE(bad);
    Exit e = RunLeaseq({"MONGO_PASSWORD=s3cretpw", std::string("LEASEQ_QUEUE_METRICS_MAX=") + bad});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.stderr_text, std::string("invalid LEASEQ_QUEUE_METRICS_MAX \"") + bad +
                                 "\": expected 0 (no per-queue gauges) or a whole number from 1 "
                                 "to 100000\n");
  }
}

// The service as started: strict bodies and reasons only when set, pauses honoured, and
// the per-queue gauges on unless turned off.
TEST(StartupTest, AdministrationSettingsReachTheService) {
  std::string error;
  auto db = test::MemdbInstance::Start(&error);
  ASSERT_NE(db, nullptr) << error;
  auto call = [](uint16_t port, std::string_view path, std::string_view headers,
                 std::string_view body = "") {
    rawhttp::Client c;
    EXPECT_TRUE(c.Connect("127.0.0.1", port, 90));
    EXPECT_TRUE(c.Send(std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" +
                       std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + std::string(body)));
    return c.ReadResponse().value_or(rawhttp::Response{});
  };
  const std::string typo = R"({"payload":{},"seconds_to_exec":30})";
  struct Case {
    std::vector<std::string> env;
    int put;
    std::string refusal;  // the body of a 400
    bool gauges;
  } cases[] = {
      {{}, 202, "", true},
      {{"LEASEQ_STRICT_BODIES=1", "LEASEQ_ERROR_REASONS=1", "LEASEQ_QUEUE_METRICS_MAX=0"},
       400,
       R"({"error":"unknown_member","detail":"seconds_to_exec"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.put);
    std::vector<std::string> env = c.env;
    env.push_back("LEASEQ_QUEUE_METRICS_PERIOD_S=1");
    auto leaseq = test::LeaseqProcess::Start(*db, &error, env);
    ASSERT_NE(leaseq, nullptr) << error;
    const uint16_t port = leaseq->port();
    EXPECT_EQ(call(port, "/api/v1/put", "queue: typo\r\n", typo).status, c.put);
    rawhttp::Response refused = call(port, "/api/v1/put", "queue: typo\r\n", "{");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, c.refusal.empty() ? "" : R"({"error":"bad_request"})");
    if (!c.refusal.empty()) {
      EXPECT_EQ(call(port, "/api/v1/put", "queue: typo\r\n", typo).body, c.refusal);
    }

    ASSERT_EQ(
        call(port, "/api/v1/put", "queue: held\r\n", R"({"payload":{},"seconds_to_execute":60})")
            .status,
        202);
    EXPECT_EQ(call(port, "/api/v1/pause", "queue: held\r\n").status, 200);
    EXPECT_EQ(call(port, "/api/v1/take", "queue: held\r\n").body, R"({"task":null})");
    EXPECT_EQ(call(port, "/api/v1/resume", "queue: held\r\n").status, 200);
    EXPECT_NE(call(port, "/api/v1/take", "queue: held\r\n").body, R"({"task":null})");

    // The gauges come within a refresh or so; a generous guard, not a speed.
    bool shown = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         c.gauges && !shown && std::chrono::steady_clock::now() < until;) {
      shown =
          call(port, "/metrics", "").body.find(R"(leaseq_queue_leased_tasks{queue="held"} 1)") !=
          std::string::npos;
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(shown, c.gauges);
    EXPECT_EQ(call(port, "/metrics", "").body.find("leaseq_queue_gauges") != std::string::npos,
              c.gauges);
    // Each case counts from its own memdb state: the queue is left empty.
    ASSERT_EQ(
        call(port, "/api/v1/purge", "queue: held\r\n", R"({"what":"all","confirm":"held"})").status,
        200);
  }
}

// A well-formed LEASEQ_LISTEN that cannot be bound ends the process with status 0, as the
// default port does, and names the address and the reason.
TEST(StartupTest, LeaseqListenTakenEndsWithZeroAndSaysWhy) {
  uint16_t port = 0;
  const int fd = test::ListenOnLoopback(1, &port);
  ASSERT_GE(fd, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Exit e =
      RunLeaseq({"MONGO_PASSWORD=s3cretpw", "MONGO_HOST=127.0.0.1", "LEASEQ_LISTEN=" + listen});
  close(fd);
  EXPECT_EQ(e.status, 0);
  const std::string line = "mongodb://mongo:***@127.0.0.1:27017/\n";
  const std::string why = "cannot listen on " + listen + ": " + std::strerror(EADDRINUSE) + "\n";
  ASSERT_GT(e.stderr_text.size(), why.size());
  ASSERT_EQ(e.stderr_text.substr(e.stderr_text.size() - why.size()), why) << e.stderr_text;
  // Before it, the database that could not be reached for the index.
  ExpectStartupLines(e.stderr_text.substr(0, e.stderr_text.size() - why.size()), line);
}

// With a database that is there but refuses the login, libmongoc's threads are inside
// OpenSSL while the listener fails; ending must not pull OpenSSL out from under them.
TEST(StartupTest, ListenFailureWhileTheLoginIsRefusedEndsWithZero) {
  std::string error;
  auto db = test::MemdbInstance::Start(&error);
  ASSERT_NE(db, nullptr) << error;
  uint16_t port = 0;
  const int fd = test::ListenOnLoopback(1, &port);
  ASSERT_GE(fd, 0);
  const std::string listen = "LEASEQ_LISTEN=127.0.0.1:" + std::to_string(port);
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    Exit e = RunLeaseq({"MONGO_PASSWORD=not-the-password", "MONGO_HOST=" + db->host(), listen});
    EXPECT_EQ(e.status, 0) << e.stderr_text;
  }
  close(fd);
}

// libmongoc names its counters /dev/shm/mongoc-<pid> when it loads; the service, which
// ends by being killed, must not leave that name behind.
TEST(StartupTest, LeavesNoCounterFile) {
  // Whether this build of libmongoc makes one at all: load it here and look.
  void* lib = dlopen("libmongoc-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  if (access(("/dev/shm/mongoc-" + std::to_string(getpid())).c_str(), F_OK) != 0) {
    GTEST_SKIP() << "libmongoc keeps no counter file in /dev/shm here";
  }
  std::vector<std::string> env;
  for (const auto& e : test::BaseEnvironment()) {
    if (!e.starts_with("MONGOC_DISABLE_SHM=")) env.push_back(e);
  }
  env.push_back("MONGO_PASSWORD=s3cretpw");
  env.push_back("MONGO_HOST=127.0.0.1");
  env.push_back(test::kOwnPortListen);
  std::string error;
  auto child = test::Child::Spawn(LEASEQ_BINARY_PATH, {}, env, &error);
  ASSERT_NE(child, nullptr) << error;
  ASSERT_TRUE(child->WaitForStderr("\n", 30s)) << child->Stderr();
  std::string name = "/dev/shm/mongoc-" + std::to_string(child->pid());
  // Connect drops the name right after the start-up line; allow it a moment.
  auto guard = std::chrono::steady_clock::now() + 10s;
  while (access(name.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(access(name.c_str(), F_OK), 0) << name;
  child->Signal(SIGKILL);
  child->Wait(30s);
  EXPECT_NE(access(name.c_str(), F_OK), 0) << name;
}

TEST(StartupTest, Port1239TakenEndsWithZero) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int off = 0, on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(1239);
  bool held = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
  int bind_error = errno;
  // Held by someone else does as well; only a free port would spoil the test.
  ASSERT_TRUE(held || bind_error == EADDRINUSE) << std::strerror(bind_error);
  Exit e = RunLeaseq({"MONGO_PASSWORD=s3cretpw", "MONGO_HOST=127.0.0.1"});
  close(fd);
  EXPECT_EQ(e.status, 0);
  ExpectStartupLines(e.stderr_text, "mongodb://mongo:***@127.0.0.1:27017/\n");
}

}  // namespace
}  // namespace leaseq
