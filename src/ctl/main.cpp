// leaseqctl: the command-line client of leaseq.
#include <string>
#include <vector>

#include "ctl/cli.h"

int main(int argc, char** argv) {
  return leaseq::ctl::Run(std::vector<std::string>(argv + 1, argv + argc));
}
