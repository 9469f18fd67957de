#include "support/leaseq.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace leaseq::test {
namespace {

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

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
    if (accepts(kPort)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "leaseq did not listen on port 1239: " + p->process_->Stderr();
  return nullptr;
}

}  // namespace leaseq::test
