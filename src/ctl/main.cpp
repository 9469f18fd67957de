// leaseqctl: the command-line client of leaseq.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ctl/cli.h"

int main(int argc, char** argv) {
  // Nothing is expected to throw but running out of memory; that still ends with a line.
  try {
    return leaseq::ctl::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "leaseqctl: %s\n", e.what());
    return leaseq::ctl::kFailed;
  }
}
