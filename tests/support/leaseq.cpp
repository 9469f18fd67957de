/*
 * Launches the service as a child process and waits until that very process listens. Both public
 * starters go through one private start, which polls every 10 ms for up to 30 seconds. Readiness
 * and port come from /proc: the socket inodes among the child's descriptors are matched against
 * the kernel's TCP tables, so neither a log line nor a trial connection is needed.
 */
#include "support/leaseq.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace leaseq::test {
namespace {

// The local ports of the listening TCP sockets that process `pid` holds.
std::vector<uint16_t> listeningPorts(pid_t pid) {
  std::set<std::string> sockets;
  std::error_code ec;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  // With the error code passed, an unreadable directory yields no entries, and a link that has
  // vanished yields an empty target, which fails the prefix test below.
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Cuts out the inode: "socket:[123]" has 12 characters, so 3 are taken from position 8, giving
    // "123".
    if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::vector<uint16_t> ports;
  // These tables cover other processes' sockets too, hence the inode check below.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >>
          inode;
      const size_t colon = local.rfind(':');
      // State 0A is a listening socket; connected ones of the same process are passed over.
      if (state == "0A" && colon != std::string::npos && sockets.count(inode)) {
        // The port is in hexadecimal after the last colon: 0100007F:04D7 gives 1239.
        ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
      }
    }
  }
  return ports;
}

}  // namespace

std::unique_ptr<LeaseqProcess> LeaseqProcess::Start(const MemdbInstance& db, std::string* error,
                                                    const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = extra_env;
  // A listen address given by the caller wins; it is still looked up through /proc, whatever its
  // port.
  if (!NamesVariable(env, "LEASEQ_LISTEN")) env.push_back(kOwnPortListen);
  return start(db, error, std::move(env), true);
}

std::unique_ptr<LeaseqProcess> LeaseqProcess::StartOnDefaultPort(
    const MemdbInstance& db, std::string* error, const std::vector<std::string>& extra_env) {
  return start(db, error, extra_env, false);
}

std::unique_ptr<LeaseqProcess> LeaseqProcess::start(const MemdbInstance& db, std::string* error,
                                                    std::vector<std::string> extra_env,
                                                    bool own_port) {
  std::vector<std::string> env = BaseEnvironment();
  env.push_back("MONGO_HOST=" + db.host());
  env.push_back("MONGO_PASSWORD=" + db.password());
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::unique_ptr<LeaseqProcess> p(new LeaseqProcess());
  p->process_ = Child::Spawn(LEASEQ_BINARY_PATH, {}, env, error);
  if (!p->process_) return nullptr;
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < guard) {
    // Checked on each round, so a child that dies early is reported with its stderr at once
    // instead of after the full 30 seconds.
    if (p->process_->Wait(std::chrono::milliseconds(0))) {
      *error = "leaseq ended before serving: " + p->process_->Stderr();
      return nullptr;
    }
    // Its own socket, not just any listener: another program may hold port 1239.
    if (own_port) {
      // The port was left to the kernel, so the first listening socket found tells which it is.
      if (std::optional<uint16_t> port = ListeningPort(p->process_->pid())) {
        p->port_ = *port;
        return p;
      }
    } else if (ListensOn(p->process_->pid(), kDefaultPort)) {
      p->port_ = kDefaultPort;
      return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "leaseq did not listen: " + p->process_->Stderr();
  return nullptr;
}

bool ListensOn(pid_t pid, uint16_t port) {
  for (uint16_t p : listeningPorts(pid)) {
    if (p == port) return true;
  }
  return false;
}

std::optional<uint16_t> ListeningPort(pid_t pid) {
  std::vector<uint16_t> ports = listeningPorts(pid);
  if (ports.empty()) return std::nullopt;
  // With several listeners this is the first in table order, IPv4 before IPv6.
  return ports.front();
}

}  // namespace leaseq::test
