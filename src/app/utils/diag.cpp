/*
 * Writes text to a descriptor in two ways. The bounded path takes the lock, polls for room, then
 * writes, putting a count of earlier losses first; the blocking path goes straight to the write
 * loop, without lock, poll or counters. A poll without room sets a stalled flag, which makes later
 * callers try once without waiting until a poll finds room again.
 */
#include "app/utils/diag.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace leaseq {
namespace {

using Clock = std::chrono::steady_clock;

// False when the descriptor failed; nowhere is left to report that.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: 4 of 10 bytes leaves 6 for the next round.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool DiagnosticWriter::WaitWritable(Clock::time_point deadline) const {
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of giving up early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{fd_, POLLOUT, 0};
    // Clamped because a negative timeout would make poll wait forever; 0 checks once.
    int r = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r > 0) return (pfd.revents & POLLOUT) != 0;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Always false: counts the lines of `text` as dropped.
bool DiagnosticWriter::Dropping(std::string_view text) {
  const auto n = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n') +
                                       (!text.empty() && text.back() != '\n' ? 1 : 0));
  unreported_ += n;
  dropped_ += n;
  return false;
}

bool DiagnosticWriter::Write(std::string_view lines) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (!stalled_) {
    lock.lock();  // behind a writer that waits, for at most its bound
  } else if (!lock.try_lock()) {
    return Dropping(lines);
  }
  const Clock::time_point deadline = stalled_ ? Clock::now() : Clock::now() + bound_;
  if (!WaitWritable(deadline)) {
    stalled_ = true;
    return Dropping(lines);
  }
  stalled_ = false;
  std::string text;
  const uint64_t unreported = unreported_;
  if (unreported > 0) {
    if (wrote_) text.push_back('\n');
    text.append(std::to_string(unreported)).append(" diagnostic lines dropped\n");
  }
  text.append(lines);
  if (!WriteAll(fd_, text)) return Dropping(lines);
  // Subtracts instead of zeroing, since callers that fail try_lock add without the lock: 3
  // announced and 2 added meanwhile leaves 2.
  unreported_ -= unreported;
  wrote_ = true;
  return true;
}

uint64_t DiagnosticWriter::Dropped() const { return dropped_; }

DiagnosticWriter& Diagnostics() {
  static DiagnosticWriter writer(STDERR_FILENO, kDiagnosticWait);
  return writer;
}

void WriteDiagnosticBlocking(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace leaseq
