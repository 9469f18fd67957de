#include "app/utils/diag.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace leaseq {
namespace {

using Clock = std::chrono::steady_clock;

void WriteBlocking(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

DiagnosticWriter::DiagnosticWriter(int fd, std::chrono::milliseconds bound)
    : fd_(fd), bound_(bound) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;  // send(MSG_DONTWAIT) needs no descriptor of its own
    nonblocking_fd_ = fd;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // O_NONBLOCK on `fd` itself would change the file for everyone sharing it (a
    // supervisor, a terminal); a fresh open of the same pipe or device has flags of its own.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    nonblocking_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
}

DiagnosticWriter::~DiagnosticWriter() {
  if (nonblocking_fd_ >= 0 && !socket_) ::close(nonblocking_fd_);
}

bool DiagnosticWriter::WaitWritable(Clock::time_point deadline) const {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{nonblocking_fd_, POLLOUT, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Writes all of `text` or, when nothing of it went out, reports kFull. A line begun is
// finished (up to `deadline`) rather than left torn for the next writer.
DiagnosticWriter::Result DiagnosticWriter::TryWrite(std::string_view text,
                                                    Clock::time_point deadline) {
  bool begun = false;
  while (!text.empty()) {
    ssize_t n = socket_ ? ::send(nonblocking_fd_, text.data(), text.size(), MSG_DONTWAIT)
                        : ::write(nonblocking_fd_, text.data(), text.size());
    if (n > 0) {
      begun = true;
      last_ = text[static_cast<size_t>(n) - 1];
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!begun) return Result::kFull;
      if (WaitWritable(deadline)) continue;
    }
    return Result::kFailed;
  }
  return Result::kWritten;
}

bool DiagnosticWriter::Write(std::string_view line) {
  if (nonblocking_fd_ < 0) {
    WriteBlocking(fd_, line);
    return true;
  }
  const Clock::time_point deadline = Clock::now() + bound_;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      Result r = Result::kWritten;
      if (unreported_ > 0) {
        std::string notice = last_ == '\n' ? "" : "\n";
        notice += std::to_string(unreported_) + " diagnostic lines dropped\n";
        r = TryWrite(notice, deadline);
        if (r == Result::kWritten) unreported_ = 0;
      }
      if (r == Result::kWritten) r = TryWrite(line, deadline);
      if (r == Result::kWritten) {
        stalled_ = false;
        return true;
      }
      // Once one caller has waited out the bound, the others drop at once until a write
      // goes through again.
      if (r == Result::kFailed || stalled_ || Clock::now() >= deadline) {
        if (r == Result::kFull) stalled_ = true;
        ++unreported_;
        ++dropped_;
        return false;
      }
    }
    if (!WaitWritable(deadline)) {
      std::lock_guard lock(mu_);
      stalled_ = true;
      ++unreported_;
      ++dropped_;
      return false;
    }
  }
}

void DiagnosticWriter::Drop() {
  std::lock_guard lock(mu_);
  ++unreported_;
  ++dropped_;
}

uint64_t DiagnosticWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

DiagnosticWriter& Diagnostics() {
  static DiagnosticWriter writer(STDERR_FILENO, kDiagnosticWait);
  return writer;
}

void WriteDiagnosticBlocking(std::string_view text) { WriteBlocking(STDERR_FILENO, text); }

}  // namespace leaseq
