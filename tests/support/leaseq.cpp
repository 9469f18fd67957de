#include "support/leaseq.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace leaseq::test {

std::unique_ptr<LeaseqProcess> LeaseqProcess::Start(const MemdbInstance& db, std::string* error,
                                                    const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = BaseEnvironment();
  env.push_back("MONGO_HOST=" + db.host());
  env.push_back("MONGO_PASSWORD=" + db.password());
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::unique_ptr<LeaseqProcess> p(new LeaseqProcess());
  p->process_ = Child::Spawn(LEASEQ_BINARY_PATH, {}, env, error);
  if (!p->process_) return nullptr;
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < guard) {
    if (p->process_->Wait(std::chrono::milliseconds(0))) {
      *error = "leaseq ended before serving: " + p->process_->Stderr();
      return nullptr;
    }
    // Not just any listener: another suite on this machine may hold the port meanwhile.
    if (ListensOn(p->process_->pid(), kPort)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "leaseq did not listen on port 1239: " + p->process_->Stderr();
  return nullptr;
}

bool ListensOn(pid_t pid, uint16_t port) {
  std::set<std::string> sockets;
  std::error_code ec;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >>
          inode;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted &&
          sockets.count(inode)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace leaseq::test
