// Sockets on a free loopback port, for stand-ins and for services that must come back on
// the port they had.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace leaseq::test {

inline sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// connect() of `fd` to 127.0.0.1:`port`, and its result.
inline int ConnectLoopback(int fd, uint16_t port) {
  const sockaddr_in addr = LoopbackAddress(port);
  return connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// A TCP socket bound to a port of the kernel's choosing on 127.0.0.1, which goes to `port`;
// -1 when there is none.
inline int BindLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// The same socket listening, with room for `backlog` connections not yet accepted.
inline int ListenOnLoopback(int backlog, uint16_t* port) {
  const int fd = BindLoopback(port);
  if (fd >= 0 && listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace leaseq::test
