/*
 * Redirects file descriptor 2 and puts it back. The capture swaps in a pipe that a thread drains
 * into a buffer, so writers do not block on a full pipe; the mutex guards that buffer, and each
 * new chunk wakes WaitFor. The quiet variant needs no thread.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace leaseq::test {

StderrCapture::StderrCapture() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // Pushes out text buffered earlier, so it reaches the old target and not the capture.
  std::fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // Leaves descriptor 2 as the only write end here, which the end-of-file in Finish depends on.
  close(fds[1]);
  read_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(read_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      bytes_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  });
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
  // A saved_ of -1 marks a finished capture, so the destructor can call this again after an
  // explicit Finish.
  if (saved_ >= 0) {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);  // drops the pipe's last write end: the reader sees EOF
    close(saved_);
    saved_ = -1;
    reader_.join();
    close(read_);
  }
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

bool StderrCapture::WaitFor(std::string_view text, std::chrono::milliseconds guard) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, guard, [&] { return bytes_.find(text) != std::string::npos; });
}

QuietStderr::QuietStderr() : saved_(dup(STDERR_FILENO)) {
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(devnull, STDERR_FILENO);
  close(devnull);
}

QuietStderr::~QuietStderr() {
  dup2(saved_, STDERR_FILENO);
  close(saved_);
}

}  // namespace leaseq::test
