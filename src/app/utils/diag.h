// Diagnostics on standard error: bare text, each line one unbuffered write(2) where the
// kernel allows, so lines of concurrent requests never tear each other apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace leaseq {

// Writes lines to one descriptor without ever holding a caller up for long: a line that
// the descriptor does not take within `bound` (a pipe nobody drains, a stopped terminal) is
// dropped and counted, and once it takes writes again "\nN diagnostic lines dropped\n" goes
// out first: on a line of its own after a claim's count, and after an empty line where an
// id went out without its count. While it takes them, the bytes are exactly the lines
// written.
//
// It waits for room with poll(2) and then writes, one writer at a time: the descriptor's
// own flags stay as every other holder of the file expects them. Lines are short, so the
// room poll reports (a free pipe page) takes a whole line. Regular files are always ready.
class DiagnosticWriter {
 public:
  DiagnosticWriter(int fd, std::chrono::milliseconds bound) : fd_(fd), bound_(bound) {}
  DiagnosticWriter(const DiagnosticWriter&) = delete;
  DiagnosticWriter& operator=(const DiagnosticWriter&) = delete;

  // False when the text was dropped. It counts as its lines: each newline ends one, and
  // text after the last newline is one more ("<id>\n1" is two).
  bool Write(std::string_view text);
  // Counts `text` as dropped without trying it (the rest of a claim whose id was dropped).
  void Drop(std::string_view text) { Dropping(text); }
  // Lines dropped since start.
  uint64_t Dropped() const;

 private:
  bool WaitWritable(std::chrono::steady_clock::time_point deadline) const;
  bool Dropping(std::string_view text);

  const int fd_;
  const std::chrono::milliseconds bound_;

  mutable std::mutex mu_;
  // A line already waited out the bound: the others drop at once, without waiting for the
  // lock, until a write goes through again.
  std::atomic<bool> stalled_{false};
  std::atomic<uint64_t> unreported_{0};  // dropped since the last notice
  std::atomic<uint64_t> dropped_{0};
  bool wrote_ = false;  // under mu_; a notice before any line needs no line break
};

// How long a claim's line may wait for standard error before it is dropped.
inline constexpr std::chrono::milliseconds kDiagnosticWait{100};

// The writer for standard error (kDiagnosticWait).
DiagnosticWriter& Diagnostics();

// Lines through Diagnostics(), in one write; false when they were dropped.
inline bool WriteDiagnostic(std::string_view text) { return Diagnostics().Write(text); }

// Waits as long as standard error needs: start-up and fatal lines, which must not be lost.
void WriteDiagnosticBlocking(std::string_view text);

}  // namespace leaseq
