#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace leaseq::test {

std::vector<std::string> BaseEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    for (std::string_view keep :
         {"PATH=", "HOME=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "LSAN_OPTIONS="}) {
      if (kv.starts_with(keep)) env.emplace_back(kv);
    }
  }
  // Counter files that killed programs left in /dev/shm would make libmongoc in a child
  // with a recycled pid warn on standard error; without shared counters none is read.
  env.emplace_back("MONGOC_DISABLE_SHM=1");
  return env;
}

std::unique_ptr<Child> Child::Spawn(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::unique_ptr<Child> child(new Child());
  int rc = posix_spawn(&child->pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    child->pid_ = -1;
    *error = "spawn " + path + ": " + std::strerror(rc);
    return nullptr;
  }
  child->reader_ = std::thread([c = child.get(), fd = fds[0]] { c->readLoop(fd); });
  return child;
}

Child::~Child() {
  // Once reaped, the group id may name someone else's processes: signal only before.
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    reap(true);
  }
  if (reader_.joinable()) reader_.join();
}

void Child::readLoop(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      break;
    }
    stderr_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

bool Child::reap(bool block) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

std::optional<int> Child::Wait(std::chrono::milliseconds guard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pipe closes once nothing in the group holds it; wait for the last bytes.
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline + std::chrono::seconds(5), [this] { return eof_; });
  return status_;
}

bool Child::WaitForStderr(std::string_view text, std::chrono::milliseconds guard) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, guard, [&] {
    return stderr_.find(text) != std::string::npos || eof_;
  }) && stderr_.find(text) != std::string::npos;
}

std::string Child::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(-pid_, sig);
}

}  // namespace leaseq::test
