// Diagnostics on standard error: bare text, each line one unbuffered write(2) where the
// kernel allows, so lines of concurrent requests never tear each other apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace leaseq {

// Writes lines to one descriptor without ever holding a caller up for long: a line that
// the descriptor does not take within `bound` (a pipe nobody drains, a stopped terminal) is
// dropped and counted, and once it takes writes again "N diagnostic lines dropped" goes out
// first. While it takes them, the bytes are exactly the lines written.
//
// Pipes, terminals and sockets are written without blocking, through a descriptor of its
// own where one is needed, so the flags that other holders of the file see stay as they
// are. Regular files (which do not fill up) and anything it cannot reopen are written as
// before, blocking.
class DiagnosticWriter {
 public:
  DiagnosticWriter(int fd, std::chrono::milliseconds bound);
  ~DiagnosticWriter();
  DiagnosticWriter(const DiagnosticWriter&) = delete;
  DiagnosticWriter& operator=(const DiagnosticWriter&) = delete;

  // False when the line was dropped.
  bool Write(std::string_view line);
  // Counts a line dropped without trying it (the rest of a claim whose first line was).
  void Drop();
  // Lines dropped since start.
  uint64_t Dropped() const;

 private:
  enum class Result { kWritten, kFull, kFailed };
  Result TryWrite(std::string_view text, std::chrono::steady_clock::time_point deadline);
  bool WaitWritable(std::chrono::steady_clock::time_point deadline) const;

  const int fd_;
  int nonblocking_fd_ = -1;  // -1: write fd_ blocking
  bool socket_ = false;
  const std::chrono::milliseconds bound_;

  mutable std::mutex mu_;
  bool stalled_ = false;     // a line already waited out the bound: drop without waiting
  uint64_t unreported_ = 0;  // dropped since the last notice
  uint64_t dropped_ = 0;
  char last_ = '\n';  // last byte that went out: a notice starts on a line of its own
};

// How long a claim's line may wait for standard error before it is dropped.
inline constexpr std::chrono::milliseconds kDiagnosticWait{100};

// The writer for standard error (kDiagnosticWait).
DiagnosticWriter& Diagnostics();

// A line through Diagnostics(); false when it was dropped.
inline bool WriteDiagnostic(std::string_view line) { return Diagnostics().Write(line); }

// Waits as long as standard error needs: start-up and fatal lines, which must not be lost.
void WriteDiagnosticBlocking(std::string_view text);

}  // namespace leaseq
