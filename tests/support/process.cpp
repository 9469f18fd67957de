#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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
  // leaseq makes itself undumpable, which closes its /proc/<pid>/fd and environ to anyone
  // but root; the tests read both.
  if (geteuid() != 0) env.emplace_back("LEASEQ_ALLOW_CORE_DUMPS=1");
  return env;
}

bool NamesVariable(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return true;
  }
  return false;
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

  // fork rather than posix_spawn: the child must die with the test (PR_SET_PDEATHSIG), or a
  // crashed test would leave a server running that also holds ctest's output pipe open.
  // Between fork and exec only async-signal-safe calls.
  const pid_t parent = getpid();
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::unique_ptr<Child> child(new Child());
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execve(path.c_str(), argv.data(), envp.data());
    static constexpr char kFailed[] = "exec failed\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
    _exit(127);
  }
  const int fork_errno = errno;
  if (devnull >= 0) close(devnull);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    child->pid_ = -1;
    *error = "fork for " + path + ": " + std::strerror(fork_errno);
    return nullptr;
  }
  child->pid_ = pid;
  child->stderr_fd_ = fds[0];
  child->reader_ = std::thread([c = child.get(), fd = fds[0]] { c->ReadLoop(fd); });
  return child;
}

Child::~Child() {
  // Once reaped, the group id may name someone else's processes: signal only before.
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    reap(true);
  }
  HoldStderr(false);
  if (reader_.joinable()) reader_.join();
}

void Child::ReadLoop(int fd) {
  char buf[4096];
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return !hold_; });
    }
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

void Child::HoldStderr(bool hold, int pipe_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pipe_bytes > 0 && stderr_fd_ >= 0 && !eof_) fcntl(stderr_fd_, F_SETPIPE_SZ, pipe_bytes);
  hold_ = hold;
  cv_.notify_all();
}

std::string Child::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(-pid_, sig);
}

}  // namespace leaseq::test
