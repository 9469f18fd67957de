// Captures what this process writes to file descriptor 2 while the object lives. Spawn
// no child meanwhile: it would inherit the pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace leaseq::test {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();  // restores fd 2
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores fd 2 and returns every byte written meanwhile.
  std::string Finish();

  // Waits until the bytes so far hold `text`; false after `guard`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds guard);

 private:
  int saved_ = -1;
  int read_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string bytes_;
};

// Sends what this process writes to file descriptor 2 to /dev/null while the object
// lives, to keep thousands of diagnostic lines out of a test's log.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();  // restores fd 2
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

}  // namespace leaseq::test
