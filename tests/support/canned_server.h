// A stand-in HTTP server for clients under test: it answers with bytes given in advance.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace leaseq::test {

// Listens on a free loopback port, takes one connection and answers each request on it,
// read up to the end of its head, with the next of `replies`; then closes it.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> replies) {
    fd_ = ListenOnLoopback(4, &port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this, replies = std::move(replies)] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      for (const std::string& reply : replies) {
        while (in.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          received_.append(buf, static_cast<size_t>(n));
        }
        in.erase(0, in.find("\r\n\r\n") + 4);
        if (write(c, reply.data(), reply.size()) < 0) break;
      }
      close(c);
    });
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;
  ~CannedServer() {
    shutdown(fd_, SHUT_RDWR);  // wakes an accept that nobody came to
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  uint16_t port() const { return port_; }

  // Every byte the connection sent, once it has been answered (waits for that).
  const std::string& Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

}  // namespace leaseq::test
