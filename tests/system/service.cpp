/*
 * Brings up a database process and then a leaseq process pointed at it, and gives tests the means
 * to reach that leaseq over HTTP. Start builds the environment once and keeps it, so that
 * SpawnLeaseq can launch the same configuration again for RestartLeaseq. The port is not chosen
 * here but found by watching the child's sockets, then published in one process-wide variable that
 * Connect and WaitForPort read. A later launch therefore redirects both helpers, whichever Service
 * object the caller holds.
 */
#include "system/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

namespace leaseq::systest {
namespace {

std::atomic<uint16_t> last_port{0};

}  // namespace

uint16_t Port() { return last_port.load(); }

std::unique_ptr<Service> Service::Start(const Options& options, std::string* error) {
  std::unique_ptr<Service> s(new Service());
  s->db_ = test::MemdbInstance::Start(error, options.memdb_args);
  if (!s->db_) return nullptr;

  if (s->work_dir_.path().empty()) {
    *error = "mkdtemp failed";
    return nullptr;
  }

  std::vector<std::string> env = test::BaseEnvironment();
  env.push_back("MONGO_HOST=" + (options.host.empty() ? s->db_->host() : options.host));
  const std::string& password =
      options.wrong_password.empty() ? s->db_->password() : options.wrong_password;
  if (options.password_in_env) {
    env.push_back("MONGO_PASSWORD=" + password);
  } else {
    s->password_file_ = s->work_dir_.path() + "/mongo-password";
    // O_EXCL makes the open fail if the name exists, so the 0600 mode, which applies only on
    // creation, is sure to take effect.
    int fd = open(s->password_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::string line = password + "\n";
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      *error = "cannot write the password file";
      if (fd >= 0) close(fd);
      return nullptr;
    }
    close(fd);
    env.push_back("MONGO_PASSWORD_FILE=" + s->password_file_);
  }
  for (const std::string& e : options.extra_env) env.push_back(e);
  // A caller that sets LEASEQ_LISTEN in extra_env keeps its own value; the default is added only
  // when it does not.
  if (!test::NamesVariable(options.extra_env, "LEASEQ_LISTEN")) env.push_back(test::kOwnPortListen);

  s->env_ = std::move(env);
  if (!s->SpawnLeaseq(error)) return nullptr;
  return s;
}

// The exec replaces the shell without changing the pid, so leaseq_->pid() and signals refer to
// leaseq itself. The paths travel as $1 and $2, which spares them from shell parsing.
bool Service::SpawnLeaseq(std::string* error) {
  // leaseq has no argument for its directory: start it through a shell that changes there,
  // so anything it might write lands where the secrets test looks.
  leaseq_ = test::Child::Spawn(
      "/bin/sh", {"-c", "cd \"$1\" && exec \"$2\"", "sh", work_dir_.path(), LEASEQ_BINARY_PATH},
      env_, error);
  if (!leaseq_) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<uint16_t> port = test::ListeningPort(leaseq_->pid())) {
      port_ = *port;
      last_port = *port;
      return true;
    }
    // This wait is also the pause between polls: up to 20 ms while leaseq runs, cut short when it
    // exits, so a failed start need not use up the 60 s.
    if (leaseq_->Wait(std::chrono::milliseconds(20))) break;  // it ended
  }
  *error = "leaseq did not listen; its standard error: " + leaseq_->Stderr();
  return false;
}

// Only leaseq is replaced: the database keeps running, and connections opened before the restart
// belong to the old process.
bool Service::RestartLeaseq(int signal, std::string* error) {
  leaseq_->Signal(signal);
  if (!leaseq_->Wait(std::chrono::seconds(60))) {
    *error = "leaseq did not end";
    return false;
  }
  return SpawnLeaseq(error);
}

// leaseq goes first, so it does not outlive its database.
Service::~Service() {
  leaseq_.reset();  // kills its process group
  db_.reset();
}

bool WaitForPort(std::chrono::milliseconds guard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < deadline) {
    rawhttp::Client c;
    if (c.Connect(kAddress, Port())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<rawhttp::Client> Connect() {
  auto c = std::make_unique<rawhttp::Client>();
  // Guard above the client's 30 s server selection wait, so a 500 after it still arrives.
  if (!c->Connect(kAddress, Port(), 90)) return nullptr;
  return c;
}

// A nullopt queue omits the header, while an empty one still sends it; an empty body gives
// "Content-Length: 0".
std::string Request(std::string_view method, std::string_view path,
                    std::optional<std::string_view> queue, std::string_view body) {
  std::string r;
  r.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: leaseq\r\n");
  if (queue) r.append("queue: ").append(*queue).append("\r\n");
  r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  r.append(body);
  return r;
}

std::optional<rawhttp::Response> Call(rawhttp::Client& c, std::string_view path,
                                      std::optional<std::string_view> queue, std::string_view body,
                                      std::string_view method) {
  if (!c.Send(Request(method, path, queue, body))) return std::nullopt;
  // A HEAD response has no body even if it states a Content-Length, so the reader must know the
  // method.
  return c.ReadResponse(method == "HEAD");
}

void Figure(const std::string& line) {
  std::cout << line << std::endl;
  if (const char* path = std::getenv("LEASEQ_FIGURES_FILE"); path != nullptr && *path) {
    std::ofstream(path, std::ios::app) << line << "\n";
  }
}

}  // namespace leaseq::systest
