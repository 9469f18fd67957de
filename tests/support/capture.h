// Captures what this process writes to file descriptor 2 while the object lives.
#pragma once

#include <string>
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

 private:
  int saved_ = -1;
  int read_ = -1;
  std::thread reader_;
  std::string bytes_;
};

}  // namespace leaseq::test
