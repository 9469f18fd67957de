// A child process for tests: spawned in a process group of its own with a given
// environment, standard error captured, and killed with its whole group when the
// handle goes, so nothing outlives a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace leaseq::test {

// "K=V" entries: PATH and HOME from this process plus the sanitizer settings, and
// MONGOC_DISABLE_SHM=1, so a child sees only what a test gives it on top.
std::vector<std::string> BaseEnvironment();

// Whether `env` ("K=V" entries) sets `name`; the first entry of a name is the one a child
// sees.
bool NamesVariable(const std::vector<std::string>& env, std::string_view name);

class Child {
 public:
  // Starts `path` with `args` (argv[1..]) and exactly `env`, standard output on /dev/null.
  // Null with `error` set when it cannot be spawned; an exec failure shows as exit 127.
  // The child is killed when the spawning thread ends, so spawn from a thread that
  // outlives it (the test's own).
  static std::unique_ptr<Child> Spawn(const std::string& path, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env, std::string* error);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status, or 128 + signal number; none when it is still running after
  // `guard` (a hang guard, not a deadline a test relies on).
  std::optional<int> Wait(std::chrono::milliseconds guard);

  // Waits until standard error holds `text`. False when the child ends or `guard`
  // passes first.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds guard);

  // Everything written to standard error so far (all of it once Wait has returned).
  std::string Stderr() const;

  // Signals the whole process group.
  void Signal(int sig);

  // While held, standard error is not read: the pipe fills as a pipe nobody drains does.
  // `pipe_bytes` (when non-zero) shrinks the pipe first, so it fills sooner.
  void HoldStderr(bool hold, int pipe_bytes = 0);

 private:
  Child() = default;
  void ReadLoop(int fd);
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string stderr_;
  bool eof_ = false;
  bool hold_ = false;
  int stderr_fd_ = -1;  // owned by the reader thread
};

}  // namespace leaseq::test
