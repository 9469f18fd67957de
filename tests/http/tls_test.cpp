// The server over TLS, in process: many connections at once sending bodies that handlers
// read, answers streamed larger than the socket takes, deferred answers completed from
// other threads; every read and write of one connection through its one OpenSSL state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/tls.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/tls_files.h"
#include "test_server.h"

namespace leaseq::http {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
};

// A blocking HTTPS client of one connection.
class TlsClient {
 public:
  TlsClient() = default;
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool Connect(uint16_t port, const std::string& ca) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A small window, so that long answers wait on the server for room.
    int small = 8192;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (test::ConnectLoopback(fd_, port) != 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr || SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) != 1) {
      return false;
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    const bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next final answer (a "100 Continue" before it is skipped); nullopt on a close or
  // an error first.
  std::optional<Answer> Read() {
    for (;;) {
      std::optional<std::string> head = Until("\r\n\r\n");
      if (!head || head->size() < 12) return std::nullopt;
      Answer a;
      a.status = std::atoi(head->c_str() + 9);
      if (a.status == 100) continue;
      if (head->find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
        for (;;) {
          std::optional<std::string> size = Until("\r\n");
          if (!size) return std::nullopt;
          const size_t n = std::strtoul(size->c_str(), nullptr, 16);
          std::optional<std::string> piece = Exactly(n + 2);
          if (!piece) return std::nullopt;
          if (n == 0) return a;
          a.body.append(*piece, 0, n);
        }
      }
      const size_t at = head->find("\r\nContent-Length: ");
      if (at == std::string::npos) return std::nullopt;
      std::optional<std::string> body = Exactly(std::strtoul(head->c_str() + at + 18, nullptr, 10));
      if (!body) return std::nullopt;
      a.body = *body;
      return a;
    }
  }

 private:
  bool Fill() {
    char buf[16384];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  std::optional<std::string> Until(std::string_view end) {
    size_t at;
    while ((at = in_.find(end)) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = in_.substr(0, at + end.size());
    in_.erase(0, at + end.size());
    return out;
  }
  std::optional<std::string> Exactly(size_t n) {
    while (in_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = in_.substr(0, n);
    in_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
};

// A CA and a server pair for 127.0.0.1, made once for the file and removed at its end.
struct Files {
  Files() {
    std::string error;
    EXPECT_TRUE(!dir.path().empty() && test::MakeTlsCa(dir.path(), "http", &ca, &error) &&
                test::MakeTlsPair(dir.path(), "server", ca, &server, &error))
        << error;
  }
  const test::TempDir dir{"leaseq-http-tls-"};
  test::TlsCa ca;
  test::TlsPair server;
};

const Files& TestFiles() {
  static const Files kFiles;
  return kFiles;
}

// The byte at `i` of every streamed answer: a pattern a lost or repeated piece breaks.
char PatternAt(size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = PatternAt(i);
  return s;
}

// Clients at once, each on one connection: a body of 100 KiB (more than the server reads
// before the handler runs) with and without "Expect: 100-continue", answered with the
// body's size and a streamed 1 MiB, read through a small window.
TEST(TlsServerTest, BodiesAndStreamedAnswersOnManyConnectionsAtOnce) {
  constexpr int kClients = 12;
  constexpr int kRequests = 6;
  constexpr size_t kBody = 100 << 10;
  constexpr size_t kAnswer = 1 << 20;
  TestServer server([](ResponseWriter& w, Request& r) {
    size_t got = 0;
    char buf[8192];
    for (;;) {
      const BodyChunk c = r.ReadBody(buf, sizeof buf);
      got += c.n;
      if (c.error || c.n == 0) break;
    }
    w.SetHeader("X-Body", std::to_string(got));
    for (size_t at = 0; at < kAnswer; at += 65536) {
      std::string piece(65536, '\0');
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = PatternAt(at + i);
      if (!w.Write(piece)) return;
    }
  });
  ASSERT_NO_FATAL_FAILURE(server.StartTls(TestFiles().server.cert, TestFiles().server.key));
  const std::string expected = Pattern(kAnswer);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      TlsClient client;
      if (!client.Connect(server.Port(), TestFiles().ca.cert)) return;
      for (int i = 0; i < kRequests; ++i) {
        const bool expect = (c + i) % 2 == 0;
        std::string req =
            "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody) + "\r\n" +
            (expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
        if (!client.Send(req) || !client.Send(std::string(kBody, 'b'))) return;
        std::optional<Answer> a = client.Read();
        if (!a || a->status != 200 || a->body != expected) return;
      }
      good++;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients);
}

// Answers deferred by their handlers and completed, streamed, from another thread, on
// connections that also send their next request before the answer.
TEST(TlsServerTest, DeferredAnswersCompletedFromAnotherThread) {
  constexpr int kClients = 8;
  constexpr int kRequests = 10;
  constexpr size_t kAnswer = 300 << 10;
  std::mutex mu;
  std::vector<std::shared_ptr<Deferred>> waiting;
  std::atomic<bool> done{false};
  TestServer server([&](ResponseWriter&, Request& r) {
    std::shared_ptr<Deferred> d = r.Defer();
    std::lock_guard lock(mu);
    waiting.push_back(std::move(d));
  });
  ASSERT_NO_FATAL_FAILURE(server.StartTls(TestFiles().server.cert, TestFiles().server.key));
  std::thread resumer([&] {
    while (!done) {
      std::vector<std::shared_ptr<Deferred>> now;
      {
        std::lock_guard lock(mu);
        now.swap(waiting);
      }
      for (auto& d : now) {
        d->Resume([](ResponseWriter& w, Request&) {
          w.Write(Pattern(kAnswer));
          return true;
        });
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string expected = Pattern(kAnswer);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      TlsClient client;
      if (!client.Connect(server.Port(), TestFiles().ca.cert)) return;
      // Two requests in flight at a time: the second is in before the first is answered.
      const std::string get = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
      if (!client.Send(get)) return;
      for (int i = 0; i < kRequests; ++i) {
        if (i + 1 < kRequests && !client.Send(get)) return;
        std::optional<Answer> a = client.Read();
        if (!a || a->status != 200 || a->body != expected) return;
      }
      good++;
    });
  }
  for (std::thread& t : clients) t.join();
  done = true;
  resumer.join();
  EXPECT_EQ(good.load(), kClients);
}

}  // namespace
}  // namespace leaseq::http
