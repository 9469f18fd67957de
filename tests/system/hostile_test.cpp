// Hostile input over the network against the running service: huge streamed bodies, many
// idle connections, slow clients, malformed and pipelined requests, and queue names that
// look like query operators.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/bson_fields.h"
#include "support/mongo.h"
#include "support/temp_dir.h"
#include "support/tls_files.h"
#include "system/service.h"

namespace leaseq::systest {
namespace {

using namespace std::chrono_literals;

// Fixture for the cases that share one running service. Its lookup reads the database directly
// through db_, so a test can check what was really stored and not only what the service answered.
class Hostile : public SharedService {
 protected:
  // A failed query is recorded as a test failure of its own, so a caller that expects no tasks
  // cannot pass just because the lookup returned nothing.
  std::vector<leaseq::BsonPtr> Tasks(const std::string& queue) {
    std::string error;
    auto docs = db_->FindQueue(queue, &error);
    EXPECT_TRUE(error.empty()) << error;
    return docs;
  }
};

// Folds every outcome into one string that callers compare with the exact JSON body. Failures are
// put in angle brackets, such as "<500>", which can never equal a JSON answer and which show the
// status when the comparison fails.
std::string TakeBody(rawhttp::Client& c, const std::string& queue) {
  auto r = Call(c, "/api/v1/take", queue, "");
  if (!r) return "<no response>";
  if (r->status != 200) return "<" + std::to_string(r->status) + ">";
  return r->body;
}

// put, take and finish on a fresh connection; empty when all three answered as they should.
std::string Cycle(const std::string& queue) {
  // A new connection each time makes this a check that newcomers are still accepted, not only that
  // an open connection still works.
  auto c = Connect();
  if (!c) return "cannot connect";
  auto put = Call(*c, "/api/v1/put", queue, R"({"payload":{"n":1}})");
  if (!put || put->status != 202) return "put failed";
  std::string body = TakeBody(*c, queue);
  boost::json::error_code ec;
  auto v = boost::json::parse(body, ec);
  // A null task, the answer for a queue with nothing to take, is reported here together with the
  // body. The id finished below is whichever one take handed out, so on a queue with other free
  // tasks it need not be the one just put.
  if (ec || !v.is_object() || !v.at("task").is_object()) return "take answered " + body;
  std::string id(v.at("task").at("id").as_string());
  auto fin = Call(*c, "/api/v1/finish", std::nullopt, R"({"id":")" + id + R"("})");
  if (!fin || fin->status != 202) return "finish failed";
  return "";
}

TEST_F(Hostile, OpenFileLimitIsRaisedToTheHardLimit) {
  // Reads the limits of the service process, not those of the test.
  std::ifstream in("/proc/" + std::to_string(service_->pid()) + "/limits");
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The limit's name contains spaces, so it is cut off before splitting on whitespace; the soft
    // and hard columns come next. They are compared as text, which also works for "unlimited".
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard);
    found = true;
  }
  // Without this, a limits file lacking the line would pass with nothing compared.
  EXPECT_TRUE(found);
}

TEST_F(Hostile, QueueNamesThatLookLikeOperatorsMatchOnlyThemselves) {
  const std::vector<std::string> names = {
      "$ne", R"({"$gt":""})", R"({"$ne":null})", "$where", "$regex", ".*", "plain"};
  auto c = Connect();
  ASSERT_TRUE(c);
  // All tasks are stored before the first take, so a name read as an operator would have other
  // queues' tasks to match. Each payload repeats its queue's name to show whose task came back.
  for (const std::string& name : names) {
    // Serializing escapes the quotes in names such as {"$gt":""}, which pasted in as they are
    // would break the JSON.
    std::string payload = boost::json::serialize(boost::json::object{{"q", name}});
    auto r =
        Call(*c, "/api/v1/put", name, R"({"seconds_to_execute":60,"payload":)" + payload + "}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << name;
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto docs = Tasks(name);
    ASSERT_EQ(docs.size(), 1u) << "stored under another name";
    std::string body = TakeBody(*c, name);
    boost::json::error_code ec;
    auto v = boost::json::parse(body, ec);
    ASSERT_FALSE(ec) << body;
    ASSERT_TRUE(v.at("task").is_object()) << body;
    EXPECT_EQ(v.at("task").at("payload").at("q").as_string(), name);
    // The first take leased this queue's only task for 60 seconds, so a second take must find
    // nothing, although tasks of later names are still free.
    EXPECT_EQ(TakeBody(*c, name), R"({"task":null})");
  }
  if (!HasFailure()) {
    Figure("hostile: " + std::to_string(names.size()) +
           " queue names shaped like query operators each matched only their own task");
  }
}

TEST_F(Hostile, MalformedRequestsAreRefusedAndThePipelineIsKept) {
  const std::string queue = "malformed-" + test::RandomToken(6);
  // 1 MiB plus 4 KiB (1048576 + 4096), so this one header value is over 1 MiB by itself.
  const std::string big(1052672, 'a');
  // When closed is false the request is expected to succeed as a take on an empty queue, and its
  // body is checked instead of the connection's end.
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    bool closed;
  };
  // The two oversized heads and the one of just over 1000000 bytes bracket the limit from both
  // sides. In the last case a correct 3-byte chunk comes first, so the bad size is met when part
  // of the body has already been read.
  const std::vector<Case> cases = {
      {"request line without target", "GET\r\nHost: x\r\n\r\n", 400, true},
      {"header without colon", "GET /api/v1/take HTTP/1.1\r\nHost: x\r\nqueue\r\n\r\n", 400, true},
      {"HTTP/1.1 without Host", "GET /api/v1/take HTTP/1.1\r\n\r\n", 400, true},
      {"one header over the head limit",
       "GET /api/v1/take HTTP/1.1\r\nHost: x\r\nX-Flood: " + big + "\r\n\r\n", 431, true},
      {"many headers over the head limit",
       [] {
         std::string r = "GET /api/v1/take HTTP/1.1\r\nHost: x\r\n";
         // Each header is short; only their sum passes the limit. The loop ends at the first size
         // of 1100000 bytes or more.
         while (r.size() < 1100000)
           r += "X-Flood: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
         return r + "\r\n";
       }(),
       431, true},
      {"a head just under the limit is served",
       "GET /api/v1/take HTTP/1.1\r\nHost: x\r\nqueue: " + queue +
           "\r\nX-Big: " + std::string(1000000, 'b') + "\r\n\r\n",
       200, false},
      {"invalid chunk size",
       "POST /api/v1/put HTTP/1.1\r\nHost: x\r\nqueue: " + queue +
           "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400, true},
      {"invalid chunk size after a chunk",
       "POST /api/v1/put HTTP/1.1\r\nHost: x\r\nqueue: " + queue +
           "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\nXYZ\r\n",
       400, true},
  };
  // Every case needs its own connection, since most of them end with the server closing it.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Connect();
    ASSERT_TRUE(c);
    c->Send(k.bytes);  // the server may close before it has read everything
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.closed) {
      EXPECT_TRUE(c->PeerClosed());
    } else {
      EXPECT_EQ(r->body, R"({"task":null})");
    }
  }
  EXPECT_EQ(Tasks(queue).size(), 0u) << "a refused request stored a task";

  // A valid chunked put, then take and finish, all in one write on one connection.
  auto c = Connect();
  ASSERT_TRUE(c);
  // Chunk sizes are hexadecimal: b is the 11 bytes of {"payload": and 8 is {"a":1}}, so the JSON
  // is split between a key and its value. The finish is sent before the take's answer is known, so
  // it cannot name the task taken and carries a fixed id.
  ASSERT_TRUE(c->Send(
      "POST /api/v1/put HTTP/1.1\r\nHost: x\r\nqueue: " + queue +
      "\r\nTransfer-Encoding: chunked\r\n\r\n"
      "b\r\n{\"payload\":\r\n8\r\n{\"a\":1}}\r\n0\r\n\r\n" +
      Request("GET", "/api/v1/take", queue, "") +
      Request("POST", "/api/v1/finish", std::nullopt, R"({"id":"000000000000000000000000"})")));
  // HTTP/1.1 answers pipelined requests in the order they were sent, so the reads map to put, take
  // and finish. The payload in the take's body shows that the put had completed before the take
  // ran.
  auto put = c->ReadResponse();
  auto take = c->ReadResponse();
  auto fin = c->ReadResponse();
  ASSERT_TRUE(put && take && fin);
  EXPECT_EQ(put->status, 202);
  EXPECT_EQ(take->status, 200);
  EXPECT_NE(take->body.find(R"("payload":{"a":1})"), std::string::npos) << take->body;
  EXPECT_EQ(fin->status, 202);
  if (!HasFailure()) {
    Figure("hostile: " + std::to_string(cases.size()) +
           " malformed or oversized requests answered as specified, nothing stored; a "
           "pipelined chunked put, take and finish answered in order");
  }
}

TEST_F(Hostile, SlowClientsDoNotBlockOthers) {
  const std::string queue = "slow-" + test::RandomToken(6);
  const std::string body = R"({"payload":{"slow":true}})";
  const std::string put = Request("POST", "/api/v1/put", queue, body);
  // The offset of the first body byte, just past the blank line that ends the head.
  const size_t head_end = put.find("\r\n\r\n") + 4;
  constexpr int kSlow = 8;
  constexpr int kTrickled = 4;  // bytes sent a second apart before the rest goes at once
  // Counts the clients still sending single bytes. Each one leaves the count after about four
  // seconds, before it sends the rest of its request.
  std::atomic<int> trickling{kSlow};
  std::vector<std::future<int>> slow;
  for (int i = 0; i < kSlow; ++i) {
    // Half stall inside the head, half inside the body.
    size_t from = i % 2 == 0 ? 0 : head_end + 2;
    // The offset is copied because it belongs to one loop pass and the task outlives that pass. A
    // body-stalling client first sends the head and {", then p, a, y and l a second apart, then
    // the remainder. A failed connection or send gives -1 and a missing answer 0, neither of which
    // passes as 202.
    slow.push_back(std::async(std::launch::async, [&, from] {
      auto c = Connect();
      if (!c || !c->Send(put.substr(0, from))) return -1;
      for (int b = 0; b < kTrickled; ++b) {
        if (!c->Send(put.substr(from + b, 1))) return -1;
        std::this_thread::sleep_for(1s);
      }
      trickling--;
      if (!c->Send(put.substr(from + kTrickled))) return -1;
      auto r = c->ReadResponse();
      return r ? r->status : 0;
    }));
  }
  // By now each slow client should have sent two of its four single bytes, which leaves over two
  // seconds for the fast cycle to finish while all eight are still trickling.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Cycle(queue + "-fast"), "");
  EXPECT_EQ(trickling.load(), kSlow) << "other clients were served only after the slow ones";
  for (auto& f : slow) EXPECT_EQ(f.get(), 202);
  EXPECT_EQ(Tasks(queue).size(), static_cast<size_t>(kSlow));
  if (!HasFailure()) {
    Figure("hostile: " + std::to_string(kSlow) +
           " clients sending a byte a second; another client was served meanwhile");
  }
}

TEST_F(Hostile, TenThousandIdleConnectionsWhileOthersAreServed) {
  constexpr int kIdle = 10000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Each client socket takes a descriptor in the test process too, so the limit checked here is
  // the test's own. The extra 200 leave room for its other open files.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kIdle + 200) {
    GTEST_SKIP() << "the hard open-file limit " << lim.rlim_max << " is below " << kIdle + 200;
  }
  // Raising the soft limit up to the hard one needs no privilege. It stays raised for the rest of
  // this process.
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

  const std::string queue = "idle-" + test::RandomToken(6);
  std::vector<std::unique_ptr<rawhttp::Client>> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<rawhttp::Client>();
    ASSERT_TRUE(c->Connect(kAddress, Port(), 90)) << "connection " << i;
    // Every hundredth one has served a request and now idles as a kept-alive connection.
    if (i % 100 == 0) {
      ASSERT_EQ(TakeBody(*c, queue), R"({"task":null})") << "connection " << i;
    }
    idle.push_back(std::move(c));
  }
  EXPECT_EQ(Cycle(queue), "");
  // The oldest and the newest connections are still open and served.
  EXPECT_EQ(TakeBody(*idle.front(), queue), R"({"task":null})");
  // The newest connection, number 9999, is not one of the hundredths, so this is the first request
  // it ever sends.
  EXPECT_EQ(TakeBody(*idle.back(), queue), R"({"task":null})");
  Figure("hostile: " + std::to_string(kIdle) + " idle connections held; leaseq had " +
         std::to_string(ProcStatus(service_->pid(), "Threads")) + " threads and " +
         std::to_string(ProcStatus(service_->pid(), "VmRSS") / 1024) + " MiB resident");
  // Drops all the client sockets in one go; the cycle after it shows that the service copes with
  // the mass of closes.
  idle.clear();
  EXPECT_EQ(Cycle(queue), "");
}

// LEASEQ_MAX_CONNECTIONS and LEASEQ_IDLE_TIMEOUT_S: idle connections can no longer lock
// every other client out, and go away once idle.
TEST(HostileLimits, IdleConnectionsNeitherLockOthersOutNorStay) {
  constexpr int kMax = 20;
  std::string error;
  Service::Options options;
  options.extra_env = {"LEASEQ_MAX_CONNECTIONS=" + std::to_string(kMax), "LEASEQ_IDLE_TIMEOUT_S=1"};
  auto s = Service::Start(options, &error);
  ASSERT_TRUE(s) << error;
  const std::string queue = "limits-" + test::RandomToken(6);
  std::vector<std::unique_ptr<rawhttp::Client>> idle;
  // The answered take proves that the service itself has accepted each connection. A successful
  // connect alone could mean that it was still waiting in the kernel's backlog and not yet
  // counted.
  for (int i = 0; i < kMax; ++i) {
    idle.push_back(Connect());
    ASSERT_TRUE(idle.back());
    ASSERT_EQ(TakeBody(*idle.back(), queue), R"({"task":null})") << "connection " << i;
  }
  // One more is refused at once, not left waiting, and told why.
  auto extra = Connect();
  ASSERT_TRUE(extra);
  auto r = Call(*extra, "/api/v1/take", queue, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(extra->PeerClosed());
  // The idle ones are closed after a second; then others are served again (once the
  // server has let go of them: it waits a moment for each client to close its side).
  for (auto& c : idle) EXPECT_TRUE(c->PeerClosed());
  // Closes the clients' side, which the server is waiting for before it frees their places.
  idle.clear();
  std::string cycle = "not tried";
  // Up to 100 tries, 50 ms apart, so about five seconds of pauses. An empty string means success;
  // the starting text gets the loop going, and the last failure's reason is what the check below
  // prints.
  for (int i = 0; i < 100 && !cycle.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    cycle = Cycle(queue);
  }
  EXPECT_EQ(cycle, "");
  if (!HasFailure()) {
    Figure("hostile: with LEASEQ_MAX_CONNECTIONS=" + std::to_string(kMax) +
           " the next connection was answered 503 at once; with LEASEQ_IDLE_TIMEOUT_S=1 the " +
           std::to_string(kMax) + " idle ones were closed and others served again");
  }
}

// A service that serves TLS only, idle connections closed after a second, with the CA its
// certificate chains to.
struct TlsService {
  const test::TempDir dir{"leaseq-hostile-"};
  test::TlsCa ca;
  std::unique_ptr<Service> service;  // ends before its files go
};

std::unique_ptr<TlsService> StartTlsService(std::string* error,
                                            std::vector<std::string> extra_env = {}) {
  auto t = std::make_unique<TlsService>();
  if (t->dir.path().empty()) {
    *error = "mkdtemp failed";
    return nullptr;
  }
  test::TlsPair pair;
  if (!test::MakeTlsCa(t->dir.path(), "hostile", &t->ca, error) ||
      !test::MakeTlsPair(t->dir.path(), "server", t->ca, &pair, error)) {
    return nullptr;
  }
  Service::Options options;
  options.extra_env = {"LEASEQ_TLS_CERT_FILE=" + pair.cert, "LEASEQ_TLS_KEY_FILE=" + pair.key,
                       "LEASEQ_IDLE_TIMEOUT_S=1"};
  options.extra_env.insert(options.extra_env.end(), extra_env.begin(), extra_env.end());
  t->service = Service::Start(options, error);
  if (!t->service) return nullptr;
  return t;
}

// Whether the server closed `c` (an end or a reset) before the client's guard ran out;
// what it sent meanwhile goes to `got`.
bool ClosedByServer(rawhttp::Client& c, std::string& got) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    return n == 0 || errno == ECONNRESET;
  }
}

// One GET of /healthz with curl over TLS; "ok" when served.
std::string TlsHealth(const TlsService& t) {
  int status = 0;
  return test::RunCommand("curl -sS --max-time 60 --cacert " + t.ca.cert + " https://localhost:" +
                              std::to_string(t.service->port()) + "/healthz",
                          &status);
}

// A real ClientHello, from Python's ssl module over memory: what a client sends first.
std::string ClientHello() {
  int status = 0;
  const std::string hello = test::RunCommand(
      "python3 -c 'import ssl,sys\n"
      "c=ssl.create_default_context(); c.check_hostname=False; c.verify_mode=ssl.CERT_NONE\n"
      "o=ssl.MemoryBIO(); s=c.wrap_bio(ssl.MemoryBIO(), o)\n"
      "try: s.do_handshake()\n"
      "except ssl.SSLWantReadError: pass\n"
      "sys.stdout.buffer.write(o.read())'",
      &status);
  EXPECT_EQ(status, 0) << hello;
  EXPECT_GT(hello.size(), 100u);
  EXPECT_EQ(hello[0], '\x16') << "not a handshake record";
  return hello;
}

// What is no TLS, or TLS that stops, costs its own connection only: the server closes it
// (at once, or after the idle timeout), answers nothing in HTTP, and serves the next client.
TEST(HostileTls, BadHandshakesCostOneConnection) {
  std::string error;
  auto t = StartTlsService(&error);
  ASSERT_TRUE(t) << error;
  const std::string hello = ClientHello();
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919 + 13) % 256);
  struct Case {
    const char* name;
    std::string bytes;
    bool shut_write;  // the client ends its side after the bytes
  };
  const std::vector<Case> cases = {
      {"garbage", garbage, false},
      {"plain HTTP", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"plain HTTP, then the end", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"half a ClientHello, then silence", hello.substr(0, hello.size() / 2), false},
      {"half a ClientHello, then the end", hello.substr(0, hello.size() / 2), true},
      {"a whole ClientHello, then silence", hello, false},
      {"a record header, then silence", "\x16\x03\x01", false},
      {"nothing at all", "", false},
      {"an SSLv2-style hello", std::string("\x80\x2e\x01\x00\x02\x00\x15", 7) + "xxxx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rawhttp::Client raw;
    ASSERT_TRUE(raw.Connect(kAddress, t->service->port(), 30));
    ASSERT_TRUE(raw.Send(c.bytes));
    if (c.shut_write) raw.ShutdownWrite();
    std::string got;
    EXPECT_TRUE(ClosedByServer(raw, got)) << "still open after the client's guard";
    EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
    EXPECT_EQ(TlsHealth(*t), "ok");
  }
  if (!HasFailure()) {
    Figure("hostile: " + std::to_string(cases.size()) +
           " bad or stalled TLS handshakes each closed their own connection; TLS served after "
           "each");
  }
}

// Slow handshakes are waited for by the I/O threads, not a thread each: many at once leave
// the thread count as it was and the service answering, and the idle timeout ends them.
TEST(HostileTls, ManySlowHandshakesHoldNoThreadAndTimeOut) {
  constexpr int kSlow = 400;
  std::string error;
  auto t = StartTlsService(&error);
  ASSERT_TRUE(t) << error;
  const std::string hello = ClientHello();
  ASSERT_EQ(TlsHealth(*t), "ok");
  const long threads_before = ProcStatus(t->service->pid(), "Threads");
  std::vector<rawhttp::Client> slow(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    ASSERT_TRUE(slow[i].Connect(kAddress, t->service->port(), 30)) << i;
    // Half of them stall inside their ClientHello, half after it, awaiting the server's.
    ASSERT_TRUE(slow[i].Send(i % 2 == 0 ? hello.substr(0, 40) : hello)) << i;
  }
  EXPECT_EQ(TlsHealth(*t), "ok");
  const long threads_during = ProcStatus(t->service->pid(), "Threads");
  // A few may start as work comes (the handler pool grows on demand); not one a connection.
  EXPECT_LT(threads_during, threads_before + 16);
  int closed = 0;
  for (rawhttp::Client& c : slow) {
    std::string got;
    closed += ClosedByServer(c, got) ? 1 : 0;
  }
  EXPECT_EQ(closed, kSlow);
  EXPECT_EQ(TlsHealth(*t), "ok");
  if (!HasFailure()) {
    Figure("hostile: " + std::to_string(kSlow) + " stalled TLS handshakes: threads " +
           std::to_string(threads_before) + " -> " + std::to_string(threads_during) +
           ", all closed by the idle timeout, TLS served meanwhile");
  }
}

// Past LEASEQ_MAX_CONNECTIONS an HTTPS client is closed at once, without the plain 503 it
// could not read; once a place is free, it is served again.
TEST(HostileTls, ConnectionsPastTheLimitAreClosedWithoutPlainText) {
  std::string error;
  auto t = StartTlsService(&error, {"LEASEQ_MAX_CONNECTIONS=2"});
  ASSERT_TRUE(t) << error;
  const std::string hello = ClientHello();
  std::vector<rawhttp::Client> held(2);
  for (rawhttp::Client& c : held) {
    ASSERT_TRUE(c.Connect(kAddress, t->service->port(), 30));
    ASSERT_TRUE(c.Send(hello));
    ASSERT_TRUE(c.WaitFor("\x16\x03"));  // the server's hello: the place is taken
  }
  rawhttp::Client extra;
  ASSERT_TRUE(extra.Connect(kAddress, t->service->port(), 30));
  ASSERT_TRUE(extra.Send(hello));
  std::string got;
  EXPECT_TRUE(ClosedByServer(extra, got));
  EXPECT_EQ(got, "");
  held.clear();
  std::string health;
  for (int i = 0; i < 100 && health != "ok"; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    health = TlsHealth(*t);
  }
  EXPECT_EQ(health, "ok");
}

// Streams `total` bytes made of `head`, `fill` repeated, and `tail`, with Content-Length.
class Streamer {
 public:
  // Rounds down to whole fills, so the body can be up to one fill shorter than total. For 15 MiB
  // with 44 bytes of head and tail and a 4096-byte fill, reps_ is 3839 and size() is 15724588,
  // which is 4052 under. The fill must not be empty and total must be at least head plus tail,
  // since the subtraction is unsigned.
  Streamer(std::string head, std::string fill, std::string tail, size_t total)
      : head_(std::move(head)), fill_(std::move(fill)), tail_(std::move(tail)) {
    reps_ = (total - head_.size() - tail_.size()) / fill_.size();
  }
  // The exact length, not the requested total. Content-Length is built from it, so it must match
  // what SendTo writes byte for byte, or the server would wait for more or take the surplus for
  // another request.
  size_t size() const { return head_.size() + reps_ * fill_.size() + tail_.size(); }

  bool SendTo(rawhttp::Client& c, const std::string& queue) const {
    std::string req = "POST /api/v1/put HTTP/1.1\r\nHost: x\r\nqueue: " + queue +
                      "\r\nContent-Length: " + std::to_string(size()) + "\r\n\r\n" + head_;
    if (!c.Send(req)) return false;
    std::string block;
    // Fills are grouped into blocks of about 1 MiB, so even a body of gibibytes costs the test
    // little memory. A fill of 4096 bytes gives 256 per block; one larger than 1 MiB is sent
    // singly.
    const size_t per_block = std::max<size_t>(1, (1 << 20) / fill_.size());
    for (size_t i = 0; i < per_block; ++i) block += fill_;
    for (size_t sent = 0; sent < reps_; sent += per_block) {
      // The last block is cut to the fills that remain: 3839 fills go out as 14 blocks of 256 and
      // one of 255.
      size_t n = std::min(per_block, reps_ - sent);
      if (!c.Send(std::string_view(block).substr(0, n * fill_.size()))) return false;
    }
    return c.Send(tail_);
  }

 private:
  std::string head_, fill_, tail_;
  size_t reps_ = 0;
};

// Concurrent large puts hold no more memory than LEASEQ_PUT_MEMORY_MIB allows (the rest
// wait for room), all are stored, and the memory goes back once they are done.
TEST(HostileMemory, ConcurrentLargePutsStayWithinTheBoundAndGiveMemoryBack) {
  constexpr long kBoundMib = 128;
  constexpr int kPuts = 24;  // of 15 MiB each: nearly three times the bound together
  std::string error;
  Service::Options options;
  options.extra_env = {"LEASEQ_PUT_MEMORY_MIB=" + std::to_string(kBoundMib)};
  auto s = Service::Start(options, &error);
  ASSERT_TRUE(s) << error;
  const std::string queue = "large-" + test::RandomToken(6);
  EXPECT_EQ(Cycle(queue + "-warm"), "");  // the database client connected, as in service
  // Taken after the warm-up cycle, so the memory of connecting to the database is not charged to
  // the puts. The value is in kB.
  const long base = ProcStatus(s->pid(), "VmRSS");
  const Streamer body(R"({"payload":{"s":")", std::string(4096, 'x'),
                      R"("},"seconds_to_execute":60})", 15u << 20);
  std::vector<std::future<int>> puts;
  for (int i = 0; i < kPuts; ++i) {
    puts.push_back(std::async(std::launch::async, [&] {
      auto c = Connect();
      if (!c || !body.SendTo(*c, queue)) return -1;
      auto r = c->ReadResponse();
      return r ? r->status : 0;
    }));
  }
  int accepted = 0;
  // get() waits for each put, so once this loop ends all of them have finished and the peak below
  // covers the whole burst.
  for (auto& p : puts) accepted += p.get() == 202;
  // VmHWM is the highest resident size since the process started, so the peak is caught without
  // sampling during the puts.
  const long peak = ProcStatus(s->pid(), "VmHWM");
  // Leaves the service half a second to release memory before its resident size is read as idle.
  std::this_thread::sleep_for(500ms);
  const long idle = ProcStatus(s->pid(), "VmRSS");
  EXPECT_EQ(accepted, kPuts);
  test::TestClient db(s->db());
  std::string find_error;
  EXPECT_EQ(db.FindQueue(queue, &find_error).size(), static_cast<size_t>(kPuts)) << find_error;
  Figure("hostile: " + std::to_string(kPuts) +
         " puts of 15 MiB at once with LEASEQ_PUT_MEMORY_MIB=" + std::to_string(kBoundMib) +
         ": peak " + std::to_string((peak - base) / 1024) + " MiB above the " +
         std::to_string(base / 1024) + " MiB before, " + std::to_string(idle / 1024) +
         " MiB resident afterwards");
#ifndef LEASEQ_SANITIZED
  // The bound in kB plus 30 percent for everything besides the bodies: 128 * 1024 * 13 / 10 is
  // 170393 kB, about 166 MiB, against the 360 MiB that all bodies would take together. Multiplying
  // first keeps the integer division from losing the fraction.
  EXPECT_LE(peak - base, kBoundMib * 1024 * 13 / 10) << "kB above the start";
  EXPECT_LE(idle, 64 * 1024) << "kB resident once idle";
#endif
}

// Streaming 3 GiB takes a while on two cores: labelled slow.
class HostileSlow : public Hostile {};

TEST_F(HostileSlow, GibibyteBodiesKeepMemoryBounded) {
  const size_t mib = [] {
    const char* v = std::getenv("LEASEQ_HOSTILE_BODY_MIB");
    return v != nullptr && *v ? std::strtoul(v, nullptr, 10) : 1024ul;
  }();
  const size_t total = mib << 20;
  const std::string deep = std::string(5000, '[') + std::string(5000, ']') + ",";
  struct Case {
    const char* name;
    Streamer body;
    int64_t seconds;  // seconds_to_execute of the stored task
  };
  const std::vector<Case> cases = {
      {"whitespace inside a value",
       Streamer(R"({"payload":{"a":[1,)", std::string(4096, ' ') + "\t\r\n",
                R"(2]},"seconds_to_execute":11})", total),
       11},
      {"a long string",
       Streamer(R"({"note":")", std::string(4096, 'x'), R"(","seconds_to_execute":12})", total),
       12},
      {"deep nesting, many times over",
       Streamer(R"({"x":[)", deep, R"(0],"seconds_to_execute":13})", total), 13},
  };
  const std::string queue = "huge-" + test::RandomToken(6);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Connect();
    ASSERT_TRUE(c);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(k.body.SendTo(*c, queue));
    auto r = c->ReadResponse();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    const long hwm = ProcStatus(service_->pid(), "VmHWM");
    char line[256];
    std::snprintf(line, sizeof line,
                  "hostile: %zu MiB body (%s) answered %d in %.1f s; leaseq peak memory %ld kB",
                  k.body.size() >> 20, k.name, r->status, secs, hwm);
    Figure(line);
#ifndef LEASEQ_SANITIZED
    EXPECT_LT(hwm, 64 * 1024);
#endif
  }
  auto docs = Tasks(queue);
  ASSERT_EQ(docs.size(), cases.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(test::IntField(*docs[i], "seconds_to_execute"), cases[i].seconds);
  }
}

}  // namespace
}  // namespace leaseq::systest
