// Diagnostics into a pipe that stops being read: callers are held up at most once for the
// bound, the lines that cannot go out are counted, and the bytes that do go out are exactly
// the lines written plus one notice.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/utils/diag.h"

namespace leaseq {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    EXPECT_GT(fcntl(fds_[1], F_SETPIPE_SZ, 4 * 4096), 0);  // four pages fill soon
  }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }

  // Everything in the pipe now, without waiting for more.
  std::string Drain() {
    std::string out;
    char buf[4096];
    pollfd pfd{fds_[0], POLLIN, 0};
    while (poll(&pfd, 1, 0) > 0) {
      ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(DiagnosticWriter, PipeNeverReadDropsAndCountsThenReportsOnce) {
  Pipe pipe;
  DiagnosticWriter writer(pipe.write_end(), 100ms);
  // Claim-shaped lines, written as a claim does: an id line, then a count without a
  // newline only after an id that went out.
  std::string expected;
  int written = 0;
  int dropped = 0;
  int split = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string id = std::string(22, 'a') + std::to_string(10 + i % 90) + "\n";
    if (!writer.Write(id)) {
      writer.Drop("1");
      dropped += 2;
      continue;
    }
    expected += id;
    if (writer.Write("1")) {
      expected += "1";
      ++written;
    } else {
      ++dropped;  // the pipe filled between the two
      ++split;
    }
  }
  EXPECT_GT(written, 0);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(writer.Dropped(), static_cast<uint64_t>(dropped));

  EXPECT_EQ(pipe.Drain(), expected);
  ASSERT_TRUE(writer.Write("next\n"));
  // The notice starts a line of its own (after an empty one where a count is missing).
  EXPECT_LE(split, 1);
  EXPECT_EQ(pipe.Drain(), "\n" + std::to_string(dropped) + " diagnostic lines dropped\nnext\n");
  // Reported once; the total stays readable.
  ASSERT_TRUE(writer.Write("again\n"));
  EXPECT_EQ(pipe.Drain(), "again\n");
  EXPECT_EQ(writer.Dropped(), static_cast<uint64_t>(dropped));
}

TEST(DiagnosticWriter, ConcurrentWritersIntoAFullPipeAllReturn) {
  Pipe pipe;
  DiagnosticWriter writer(pipe.write_end(), 100ms);
  while (writer.Write(std::string(100, 'x') + "\n")) {
  }
  const uint64_t before = writer.Dropped();
  constexpr int kThreads = 8, kLines = 50;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) {
        if (!writer.Write("line\n")) refused++;
      }
    });
  }
  for (auto& t : threads) t.join();  // a writer that blocked for good would hang here
  EXPECT_EQ(refused.load(), kThreads * kLines);
  EXPECT_EQ(writer.Dropped(), before + kThreads * kLines);
}

TEST(DiagnosticWriter, RegularFileGetsEveryLine) {
  char path[] = "/tmp/leaseq-diag-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    DiagnosticWriter writer(fd, 100ms);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer.Write("0123456789\n"));  // 1000 lines
    EXPECT_EQ(writer.Dropped(), 0u);
  }
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 11000);
  close(fd);
  unlink(path);
}

}  // namespace
}  // namespace leaseq
