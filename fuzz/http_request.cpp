// Sends arbitrary bytes to an in-process server as one connection, closes the sending
// side and reads everything back. The server must neither crash nor hang on any input, and
// whatever it answers must be HTTP responses.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "http/router.h"
#include "http/server.h"

namespace {

using leaseq::http::BodyChunk;
using leaseq::http::Request;
using leaseq::http::ResponseWriter;

// Reads the body to its end, the way put and finish do, and answers with its length.
void Echo(ResponseWriter& w, Request& r) {
  char buf[4096];
  size_t total = 0;
  for (;;) {
    BodyChunk c = r.ReadBody(buf, sizeof buf);
    if (c.error) {
      w.WriteHeader(400);
      return;
    }
    if (c.n == 0) break;
    total += c.n;
  }
  if (auto q = r.Header("queue")) w.SetHeader("X-Queue", *q);
  w.Write(std::to_string(total));
}

uint16_t StartServer() {
  auto* router = new leaseq::http::Router;
  router->Handle("/put", Echo);
  router->Handle("/a b/c", Echo);
  auto* server = new leaseq::http::Server(
      [router](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); });
  server->SetErrorLog([](std::string_view) {});
  if (!server->Listen("127.0.0.1:0").ok()) {
    fprintf(stderr, "fuzz_http_request: cannot listen\n");
    abort();
  }
  // Never stopped: the process ends with the fuzzer.
  std::thread([server] { server->Serve(); }).detach();
  return server->Port();
}

// After connect() was interrupted: waits for it to finish and tells whether it worked.
bool Connected(int fd) {
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = poll(&p, 1, 10000);
  } while (n < 0 && errno == EINTR);
  int err = 0;
  socklen_t len = sizeof err;
  if (n != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  errno = err;
  return err == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t kPort = StartServer();

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's SIGALRM (for -timeout) may interrupt connect, which then goes on by itself.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && !Connected(fd)) {
    fprintf(stderr, "fuzz_http_request: connect: %s\n", strerror(errno));
    abort();
  }
  // This side closes first; a reset instead of TIME_WAIT keeps ephemeral ports free over
  // millions of runs.
  linger no_linger{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  // A hang guard only: a server that saw the end of the input must answer and close.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // The server may close early (431, 400): a failed send is expected then.
  for (size_t at = 0; at < size;) {
    ssize_t n = send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);

  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        fprintf(stderr, "fuzz_http_request: no end of answer after 10 s\n");
        abort();
      }
      break;  // reset by the server
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!reply.empty() && reply.rfind("HTTP/1.", 0) != 0) abort();
  return 0;
}
